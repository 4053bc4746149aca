// The SSH server's plain decisions: which forwarding targets are dialled and in what order, how a session's
// launch description is built, how a process's end is told to the client, and terminal sizes.

#include <signal.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <map>

#include "common/temp_dir.hpp"
#include "daemon/ssh/forward.hpp"
#include "daemon/ssh/session.hpp"
#include "daemon/switches/switches.hpp"

namespace qz::ssh {
namespace {

using session::ExitReport;

std::string targets(const forward::Checked& c) {
  if (auto* why = std::get_if<std::string>(&c)) return "refused: " + *why;
  std::string out;
  for (const auto& a : std::get<std::vector<boost::asio::ip::address>>(c))
    out += (out.empty() ? "" : " ") + a.to_string();
  return out;
}

TEST(SshForward, OnlyLoopbackTargetsAreDialled) {
  struct Case {
    const char* host;
    std::uint32_t port;
    const char* expected;
  };
  const Case cases[] = {
      {"localhost", 8080, "::1 127.0.0.1"},
      {"LocalHost", 8080, "::1 127.0.0.1"},
      {"[[localhost]]", 8080, "::1 127.0.0.1"},
      {"127.0.0.1", 8080, "127.0.0.1"},
      {"[127.0.0.1]", 65535, "127.0.0.1"},
      {"::1", 22, "::1"},
      {"[::1]", 22, "::1"},
      {"0:0:0:0:0:0:0:1", 22, "::1"},
      {"localhost.", 80, "refused: not a loopback address"},
      {"localhost:80", 80, "refused: not a loopback address"},
      {"127.0.0.2", 80, "refused: not a loopback address"},
      {"0.0.0.0", 80, "refused: not a loopback address"},
      {"::ffff:127.0.0.1", 80, "refused: not a loopback address"},
      {"::1%lo", 80, "refused: not a loopback address"},
      {"203.0.113.5", 80, "refused: not a loopback address"},
      {"example.com", 80, "refused: not a loopback address"},
      {"", 80, "refused: not a loopback address"},
      {"localhost", 0, "refused: not a port"},
      {"localhost", 65536, "refused: not a port"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(targets(forward::check_direct_tcpip(c.host, c.port, nullptr)), c.expected) << c.host;

  net::DISABLED = true;
  EXPECT_EQ(targets(forward::check_direct_tcpip("127.0.0.1", 80, nullptr)),
            "refused: net is disabled on this gateway (--no-net)");
  net::DISABLED = false;
}

TEST(SshSession, TheLaunchDescriptionFollowsTheRequestsAndTheDaemonsEnvironment) {
  testing::TempDir home;
  const std::string file = (home.path() / "file").string();
  { std::ofstream(file) << "x"; }
  using Env = std::map<std::string, std::string>;
  using Pairs = std::vector<std::pair<std::string, std::string>>;
  struct Case {
    const char* name;
    Env env;
    session::Record record;
    bool pty;
    std::string program;
    std::vector<std::string> args;
    Pairs pairs;
    bool in_home;
  };
  session::Record shell;
  shell.command = session::Record::Command::shell;
  session::Record exec_on_pty;
  exec_on_pty.command = session::Record::Command::exec;
  exec_on_pty.exec = "ls \xff";
  exec_on_pty.pty = session::PtyRequest{"", 0, 0};
  session::Record with_env = shell;
  with_env.pty = session::PtyRequest{"vt100", 80, 24};
  with_env.env = {{"TERM", "dumb"}, {"LC_ALL", "C"}, {"X", "1"}, {"X", "2"}};
  session::Record sftp;
  sftp.command = session::Record::Command::sftp;
  sftp.sftp = "/usr/lib/openssh/sftp-server";
  const std::string h = home.path().string();
  // clang-format off
  const Case cases[] = {
      {"shell from SHELL, LANG added", {{"SHELL", "/bin/zsh"}, {"HOME", h}}, shell, false, "/bin/zsh", {"-l"},
       {{"LANG", "en_US.UTF-8"}}, true},
      {"blank SHELL falls back to the account", {{"SHELL", "   "}, {"HOME", h}}, shell, false, "/bin/acct", {"-l"},
       {{"LANG", "en_US.UTF-8"}}, true},
      {"exec on a pty, empty type", {{"LANG", "C"}, {"HOME", file}}, exec_on_pty, true, "/bin/acct", {"-c", "ls \xff"},
       {{"TERM", "xterm-256color"}}, false},
      {"client pairs come last and win", {{"HOME", h}}, with_env, true, "/bin/acct", {"-l"},
       {{"TERM", "vt100"}, {"TERM", "dumb"}, {"LC_ALL", "C"}, {"X", "1"}, {"X", "2"}}, true},
      {"sftp has no arguments", {{"LC_ALL", "C"}}, sftp, false, "/usr/lib/openssh/sftp-server", {}, {}, false},
  };
  // clang-format on
  sys::Account account;
  account.shell = "/bin/acct";
  for (const auto& c : cases) {
    session::EnvLookup lookup = [&](std::string_view n) -> std::optional<std::string> {
      auto it = c.env.find(std::string(n));
      if (it == c.env.end()) return std::nullopt;
      return it->second;
    };
    auto spec = session::build_spec(c.record, c.pty, lookup, account);
    EXPECT_EQ(spec.program, c.program) << c.name;
    EXPECT_EQ(spec.args, c.args) << c.name;
    EXPECT_EQ(spec.env, c.pairs) << c.name;
    EXPECT_EQ(spec.cwd.has_value(), c.in_home) << c.name;
  }
  sys::Account none;
  auto plain = session::build_spec(
      shell, false, [](std::string_view) { return std::optional<std::string>(); }, none);
  EXPECT_EQ(plain.program, "/bin/sh");
}

TEST(SshSession, EndsAreToldAsStatusesOrSignalNames) {
  EXPECT_EQ(session::pipes_exit(0, false), ExitReport(0u));
  EXPECT_EQ(session::pipes_exit(7 << 8, false), ExitReport(7u));
  EXPECT_EQ(session::pipes_exit(SIGKILL, false), ExitReport(std::string("KILL")));
  EXPECT_EQ(session::pipes_exit(SIGTERM, false), ExitReport(std::string("TERM")));
  EXPECT_EQ(session::pipes_exit(10, false), ExitReport(255u));  // numbered as the client family numbers it
  EXPECT_EQ(session::pipes_exit(0, true), ExitReport(255u));

  EXPECT_EQ(session::pty_exit(3, std::nullopt), ExitReport(3u));
  EXPECT_EQ(session::pty_exit(1, std::string("TERMINATED")), ExitReport(std::string("TERM")));
  EXPECT_EQ(session::pty_exit(1, std::string(strsignal(SIGINT))), ExitReport(std::string("INT")));
  EXPECT_EQ(session::pty_exit(1, std::string(strsignal(SIGUSR2))), ExitReport(std::string("USR2")));
  EXPECT_EQ(session::pty_exit(0, std::string("Power failure")), ExitReport(1u));
  EXPECT_EQ(session::pty_exit(9, std::string("Power failure")), ExitReport(9u));
}

TEST(SshSession, TerminalSizesAreKeptWithinBounds) {
  EXPECT_EQ(session::pty_size(0, 0), (std::pair<std::uint16_t, std::uint16_t>{80, 24}));
  EXPECT_EQ(session::pty_size(5000, 1), (std::pair<std::uint16_t, std::uint16_t>{1000, 2}));
  EXPECT_EQ(session::pty_size(132, 43), (std::pair<std::uint16_t, std::uint16_t>{132, 43}));
}

TEST(SshSession, TheFirstExistingSftpServerIsUsed) {
  testing::TempDir dir;
  const auto dirpath = dir.path() / "a-dir";
  std::filesystem::create_directory(dirpath);
  const auto file = dir.path() / "server";
  { std::ofstream(file) << "#!/bin/sh\n"; }
  const auto link = dir.path() / "link";
  std::filesystem::create_symlink(file, link);
  EXPECT_EQ(session::sftp_server_of(std::vector<std::filesystem::path>{dir.path() / "missing", dirpath, link, file}),
            link);
  EXPECT_EQ(session::sftp_server_of(std::vector<std::filesystem::path>{dir.path() / "missing", dirpath}), std::nullopt);
}

}  // namespace
}  // namespace qz::ssh
