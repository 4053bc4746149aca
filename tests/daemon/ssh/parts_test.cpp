// The SSH server's plain decisions: which forwarding targets are dialled and in what order, how a session's
// launch description is built, how a process's end is told to the client, and terminal sizes.

#include <signal.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <map>
#include <optional>
#include <thread>

#include "common/temp_dir.hpp"
#include "daemon/ssh/channel.hpp"
#include "daemon/ssh/forward.hpp"
#include "daemon/ssh/groups.hpp"
#include "daemon/ssh/session.hpp"
#include "daemon/ssh/session_run.hpp"
#include "daemon/switches/switches.hpp"
#include "support/rt/rt.hpp"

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

// Takes every operation as sent.
struct TakingSink : ChannelSink {
  void post(std::uint64_t, Op, std::string, std::uint32_t, std::function<void(bool)> done) override {
    if (done) done(true);
  }
};

// A terminal's process that ended while the daemon was stopping: the join of its three threads, queued on
// the blocking pool, is dropped with the stopped pool. The threads are joined all the same, rather than
// ending the process in std::terminate.
TEST(SshSession, ATerminalsThreadsAreJoinedWhenTheStoppedRuntimeDropsTheirJoin) {
  std::optional<rt::Runtime> runtime(std::in_place, rt::RuntimeOptions{1, 1, std::chrono::milliseconds(0)});
  const rt::Executor ex = runtime->executor();
  // The one blocking thread is held until the runtime stops: the join queued behind it never runs.
  auto& worker = static_cast<boost::asio::io_context&>(boost::asio::query(ex, boost::asio::execution::context));
  rt::post_blocking(ex, [&worker] {
    while (!worker.stopped()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // past the blocking pool's own stop
  });
  auto groups = std::make_shared<Groups>(ex);
  auto channel = std::make_shared<Channel>(1, std::make_shared<TakingSink>());
  session::Spec spec{"/bin/sh", {"-c", "exec sleep 1000"}, {}, std::nullopt};
  rt::TaskGroup tasks;
  auto run = [&]() -> rt::awaitable<session::RunOutcome> {
    auto running = tasks.spawn(ex, session::run_pty(spec, 80, 24, channel, groups, 1));
    while (groups->snapshot().empty()) co_await rt::sleep_for(std::chrono::milliseconds(5));
    ::kill(-groups->snapshot().front(), SIGKILL);
    auto outcome = co_await running.join();
    co_return outcome;
  };
  const auto outcome = rt::block_on(*runtime, run());
  ASSERT_TRUE(std::holds_alternative<ExitReport>(outcome));
  EXPECT_EQ(std::get<ExitReport>(outcome), ExitReport(std::string("KILL")));
  tasks.stop_blocking();
  runtime.reset();  // before the mend, this ended the test program
}

}  // namespace
}  // namespace qz::ssh
