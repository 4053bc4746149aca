// The command line: parse rules, exit statuses and where help, version and errors go.

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <regex>
#include <sstream>

#include "common/temp_dir.hpp"

#include "daemon/cli/command.hpp"
#include "daemon/version/version.hpp"
#include "daemon/run_qz.hpp"

namespace qz {
namespace {

struct ParseCase {
  std::vector<std::string> args;
  int status;  // 0 with a command, else the parser's exit status
};

ParseOutcome parse(const std::vector<std::string>& args) {
  std::vector<const char*> argv{"qz"};
  for (const auto& a : args) argv.push_back(a.c_str());
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  auto out = parse_command_line(static_cast<int>(argv.size()), argv.data());
  ::testing::internal::GetCapturedStdout();
  ::testing::internal::GetCapturedStderr();
  return out;
}

TEST(CommandLine, AcceptsAndRefusesAsTheTreeSays) {
  const ParseCase cases[] = {
      {{"login", "--label", "laptop"}, 0},
      {{"login", "laptop"}, 2},
      {{"self-update", "--version", "1.2.3"}, 0},
      {{"self-update", "1.2.3"}, 2},
      {{"self-update", "--version", "1.2.3", "--check"}, 2},
      {{"self-update", "--artifact", "./qz", "--from-self"}, 2},
      {{"self-update", "--from-self", "--artifact", "./qz"}, 2},
      {{"self-update", "--when-idle", "--from-self"}, 0},
      {{"self-update", "--check", "--from-self"}, 2},
      {{"p2p", "--enable", "--disable"}, 2},
      {{"p2p", "--relay-url", "x", "--disable"}, 2},
      {{"p2p", "--enable", "--relay-url", "x,y"}, 0},
      {{"token", "--yes"}, 2},
      {{"token", "--rotate", "--yes"}, 0},
      {{"token", "--rotate"}, 0},
      {{"ssh-proxy", "HOST"}, 2},
      {{"ssh-proxy", "--socket", "/tmp/s"}, 2},
      {{"ssh-proxy", "--socket", "/tmp/s", "m-1"}, 0},
      {{"serve", "--version"}, 2},
      {{"serve", "--data-dir", "a", "--data-dir", "b"}, 2},
      // A value option never takes the option after it as its value.
      {{"serve", "--data-dir", "--no-net"}, 2},
      {{"serve", "--data-dir=", "--no-net"}, 2},
      {{"serve", "--relay-url=", "--no-terminal"}, 2},
      {{"serve", "--relay-url", "a,--no-net"}, 2},
      {{"p2p", "--relay-url", "--enable"}, 2},
      {{"login", "--label", "-h"}, 2},
      {{"serve", "--data-dir", "./-odd"}, 0},
      {{"serve", "--p2p", "--p2p"}, 2},
      {{"serve", "--bogus"}, 2},
      {{"bogus"}, 2},
      {{"service"}, 2},
      {{"service", "status"}, 0},
      {{"service", "restart"}, 2},
      {{"mcp", "--title", "T"}, 0},
      {{"login", "--label", "\xff"}, 2},
      {{"pipe", "--data-dir", "/tmp/\xff"}, 0},  // paths need not be text
      {{"--version"}, 0},
      {{"help", "serve"}, 0},
      {{"serve", "--help"}, 0},
      {{"service", "help", "install"}, 0},
  };
  for (const auto& c : cases) {
    std::string joined;
    for (const auto& a : c.args) joined += a + " ";
    auto out = parse(c.args);
    EXPECT_EQ(out.exit_status, c.status) << joined;
  }
}

TEST(CommandLine, FillsTheCommandsFields) {
  auto serve = parse({"serve", "--relay-url", "a,b", "--relay-url", "c", "--no-net"});
  ASSERT_TRUE(serve.cli);
  auto& s = std::get<cmd::Serve>(serve.cli->command);
  EXPECT_EQ(s.relay_url, (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_TRUE(s.no_net);
  EXPECT_FALSE(s.p2p);
  EXPECT_FALSE(s.no_terminal);
  EXPECT_FALSE(s.data_dir);

  auto bare = parse({"serve"});
  ASSERT_TRUE(bare.cli);
  EXPECT_TRUE(std::get<cmd::Serve>(bare.cli->command).relay_url.empty());

  auto update = parse({"self-update", "--version", "1.2.3"});
  ASSERT_TRUE(update.cli);
  EXPECT_EQ(std::get<cmd::SelfUpdate>(update.cli->command).version, "1.2.3");

  auto ssh = parse({"ssh-proxy", "--socket", "/tmp/s", "m-1"});
  ASSERT_TRUE(ssh.cli);
  EXPECT_EQ(std::get<cmd::SshProxy>(ssh.cli->command).socket, "/tmp/s");
  EXPECT_EQ(std::get<cmd::SshProxy>(ssh.cli->command).host_id, "m-1");

  auto service = parse({"service", "uninstall"});
  ASSERT_TRUE(service.cli);
  EXPECT_EQ(std::get<cmd::Service>(service.cli->command).action, cmd::ServiceAction::uninstall);
}

TEST(CommandLine, StreamsAndStatusesOfTheExecutable) {
  using testing::run_qz;
  auto bare = run_qz({});
  EXPECT_EQ(bare.status, 2);
  EXPECT_TRUE(bare.out.empty());
  EXPECT_NE(bare.err.find("serve"), std::string::npos);

  auto version = run_qz({"--version"});
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out, "qz " + std::string(version::program) + "\n");

  auto help = run_qz({"help", "serve"});
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.out.find("--no-terminal"), std::string::npos);
  EXPECT_TRUE(help.err.empty());

  auto wrong = run_qz({"serve", "--version"});
  EXPECT_EQ(wrong.status, 2);
  EXPECT_TRUE(wrong.out.empty());
  EXPECT_NE(wrong.err.find("Usage: qz serve"), std::string::npos);

  auto service = run_qz({"service"});
  EXPECT_EQ(service.status, 2);
  EXPECT_NE(service.err.find("install"), std::string::npos);
}

TEST(Version, ProgramVersionComesFromTheBuild) {
  EXPECT_TRUE(std::regex_match(std::string(version::program), std::regex(R"(0\.1\.1(\+b[0-9]+\.[0-9a-f]{7,})?)")))
      << version::program;
  EXPECT_EQ(version::package, "0.1.1");
  EXPECT_EQ(version::release(version::program), (version::Release{0, 1, 1}));
}

TEST(Version, ReleaseAndBuildNumberReaders) {
  using R = version::Release;
  // clang-format off
  const std::pair<std::string, std::optional<R>> releases[] = {
      {"0.1.1+b1137.78e1449", R{0, 1, 1}}, {"2", R{2, 0, 0}},         {"1.2", R{1, 2, 0}},
      {"1.2.3.4", R{1, 2, 3}},             {"  1.2.3  ", R{1, 2, 3}}, {"1.2.3-rc.1", R{1, 2, 3}},
      {"1.2.3+b9", R{1, 2, 3}},            {"", std::nullopt},
      {"v1.2.3", std::nullopt},            {"1..3", std::nullopt},    {"1.2.", std::nullopt},
      {"1.x.3", std::nullopt},             {"-1.2.3", std::nullopt},  {"18446744073709551616", std::nullopt},
      {"1.18446744073709551616", std::nullopt},
      {"18446744073709551615.0.0", R{18446744073709551615ull, 0, 0}},
  };
  // clang-format on
  for (const auto& [text, want] : releases) EXPECT_EQ(version::release(text), want) << text;

  const std::pair<std::string, std::optional<std::uint64_t>> builds[] = {
      {"0.1.1+b1137.78e1449", 1137},
      {"0.1.1", std::nullopt},
      {"1.0.0+b", std::nullopt},
      {"1.0.0+x.b12.b13", 12},
      {"1.0.0+bx12.b7", 7},
      {"1.0.0-b5", std::nullopt},
      {"1.0.0+b18446744073709551616", std::nullopt},
  };
  for (const auto& [text, want] : builds) EXPECT_EQ(version::build_number(text), want) << text;
}

TEST(Version, IsNewer) {
  const std::string program = "0.1.1+b1137.78e1449";
  const std::tuple<std::string, std::string, bool> cases[] = {
      {"0.1.2", "0.1.1+b9999", true}, {"0.1.1+b1140.abc", program, true}, {"0.1.1+b1", "0.1.1", true},
      {"0.1.1", program, false},      {"0.1.1+b1137", program, false},    {"0.1.0+b9999", "0.1.1", false},
      {"garbage", "0.1.1", false},    {"0.1.2", "garbage", false},
  };
  for (const auto& [candidate, current, want] : cases) {
    EXPECT_EQ(version::is_newer(candidate, current), want) << candidate << " vs " << current;
  }
}

}  // namespace
}  // namespace qz

namespace qz {
namespace {

// `serve` warns about an unreadable P2P setting through the logging pipeline; a live socket on its data dir
// then stops it with its fatal-error line.
TEST(CommandLine, LogLineFormatAndColour) {
  testing::TempDir dir;
  std::ofstream(dir / "p2p.json") << "{not json";
  int live = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, (dir / "qz.sock").c_str(), sizeof addr.sun_path - 1);
  ASSERT_EQ(::bind(live, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(live, 4), 0);
  auto plain = testing::run_qz({"serve", "--data-dir", dir.path().string()},
                               {{"NO_COLOR", "1"}, {"SPDLOG_LEVEL", "not a filter"}});
  EXPECT_EQ(plain.status, 1);
  EXPECT_TRUE(plain.err.starts_with("qz serve: fatal error: ")) << plain.err;
  std::smatch m;
  std::regex line(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z  WARN qz: ignoring the P2P setting: .+$)");
  std::istringstream lines(plain.out);
  bool found = false;
  for (std::string l; std::getline(lines, l);) {
    EXPECT_EQ(l.find('\x1b'), std::string::npos) << l;
    if (std::regex_match(l, m, line)) found = true;
  }
  EXPECT_TRUE(found) << plain.out;

  auto coloured = testing::run_qz({"serve", "--data-dir", dir.path().string()}, {{"NO_COLOR", ""}});
  EXPECT_NE(coloured.out.find('\x1b'), std::string::npos) << coloured.out;
  ::close(live);
}

}  // namespace
}  // namespace qz
