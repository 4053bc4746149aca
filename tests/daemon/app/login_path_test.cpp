// Login-shell PATH adoption against real `sh -l` runs with throw-away profiles.

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "common/temp_dir.hpp"
#include "daemon/app/login_path.hpp"
#include "sys/run.hpp"

namespace qz::login_path {
namespace {

using qz::testing::DeathTestDir;
using qz::testing::TempDir;

ProbeOptions with_profile(const TempDir& home, const std::string& profile, std::chrono::milliseconds limit) {
  // The system profile may set PATH itself: ours sets it after that.
  std::ofstream(home / ".profile") << "PATH=/opt/login/bin:/usr/bin:/bin\n" << profile;
  ProbeOptions o;
  o.limit = limit;
  o.env = std::vector<std::string>{"HOME=" + home.path().string(), "PATH=/opt/login/bin:/usr/bin:/bin"};
  return o;
}

TEST(LoginPath, ProbeReadsTheMarkerLine) {
  struct Case {
    const char* name;
    std::string profile;
    std::optional<std::string> want;
  };
  std::string big(100 * 1024, 'x');
  const Case cases[] = {
      {"plain", "", "/opt/login/bin:/usr/bin:/bin"},
      {"banner without newline", "printf 'Welcome!'\n", "/opt/login/bin:/usr/bin:/bin"},
      {"profile sets PATH", "PATH=/first:$PATH\n", "/first:/opt/login/bin:/usr/bin:/bin"},
      {"100 KiB of output", "printf '%s\\n' '" + big + "'\nprintf '%s' '" + big + "'\n",
       "/opt/login/bin:/usr/bin:/bin"},
      {"fake marker earlier wins", "printf '__QZ_LOGIN_PATH__=/early\\n'\n", "/early"},
      {"empty marker value", "printf '__QZ_LOGIN_PATH__=\\n'\n", std::nullopt},
      {"not UTF-8", "printf '\\377\\n'\n", std::nullopt},
      {"profile exits early", "exit 3\n", std::nullopt},
  };
  for (const auto& c : cases) {
    TempDir home;
    EXPECT_EQ(probe(with_profile(home, c.profile, std::chrono::seconds(20))), c.want) << c.name;
  }
}

TEST(LoginPath, NonZeroExitAfterTheMarkerStillCounts) {
  ProbeOptions o;
  o.args = {"-c", "printf '\\n__QZ_LOGIN_PATH__=/a:/b\\n'; exit 4"};
  EXPECT_EQ(probe(o), "/a:/b");
}

TEST(LoginPath, SleepingProfileIsKilledWithItsGroup) {
  TempDir home;
  auto o = with_profile(home, "sleep 30 &\necho $! > \"$HOME/pid\"\nwait\n", std::chrono::milliseconds(500));
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(probe(o), std::nullopt);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  // The shell's group went with it: the sleep it started is gone (or a zombie waiting for its new parent).
  auto pid = qz::testing::read_file(home / "pid");
  pid.erase(pid.find_last_not_of('\n') + 1);
  // A SIGKILL is delivered asynchronously: give the kernel a moment to finish the process off.
  char state = '?';
  for (int i = 0; i < 500; ++i) {
    auto stat = qz::testing::read_file("/proc/" + pid + "/stat");
    state = stat.empty() ? 'X' : stat[stat.rfind(')') + 2];
    if (state == 'X' || state == 'Z') break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(state == 'X' || state == 'Z') << state;
}

TEST(LoginPath, BackgroundProcessHoldingThePipeDoesNotHoldTheProbe) {
  TempDir home;
  auto o = with_profile(home, "sleep 30 &\necho $! > \"$HOME/bg\"\n", std::chrono::seconds(20));
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(probe(o), "/opt/login/bin:/usr/bin:/bin");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  ::kill(std::stoi(qz::testing::read_file(home / "bg")), SIGKILL);
}

TEST(LoginPath, MergeKeepsTheFirstOfEachDirectory) {
  TempDir home;
  std::filesystem::create_directories(home / ".local/bin");
  std::filesystem::create_directories(home / ".kimi-code/bin");
  auto local = (home / ".local/bin").string();
  auto kimi = (home / ".kimi-code/bin").string();
  struct Case {
    std::optional<std::string> login;
    std::string inherited;
    bool with_home;
    std::string want;
  };
  const Case cases[] = {
      {"/opt/homebrew/bin:/usr/bin", "/usr/bin:/bin", false, "/opt/homebrew/bin:/usr/bin:/bin"},
      {std::nullopt, "/usr/bin/:/usr/bin::/bin", false, "/usr/bin/:/bin"},
      {std::nullopt, "/usr//bin:/usr/./bin:/usr/bin", false, "/usr//bin"},
      {"/a", "", true, "/a:" + local + ":" + kimi},
      {std::nullopt, local + "/:/b", true, local + "/:/b:" + kimi},
  };
  for (const auto& c : cases) {
    std::optional<std::filesystem::path> h;
    if (c.with_home) h = home.path();
    auto merged = merge(c.login, c.inherited, h);
    ASSERT_TRUE(merged.ok());
    EXPECT_EQ(*merged, c.want) << c.inherited;
  }
  EXPECT_TRUE(merge(std::nullopt, "/x", std::filesystem::path("/no:such")).ok());  // missing: never a candidate
  auto odd = home / "we:ird";
  std::filesystem::create_directories(odd / ".local/bin");
  EXPECT_FALSE(merge(std::nullopt, "/x", odd).ok());
}

// With no PATH inherited and none learnt, PATH stays unset: an empty one would make every later spawn search
// only the current folder instead of the C library's default list.
TEST(LoginPath, AdoptLeavesAnUnsetPathUnsetWhenItLearnsNothing) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  DeathTestDir tmp("QZ_TEST_LOGIN_UNSET_HOME", "home");
  const auto& home = tmp.dir;
  std::filesystem::create_directories(home);
  std::ofstream(home / ".profile") << "exit 3\n";
  EXPECT_EXIT(
      {
        ::setenv("HOME", home.c_str(), 1);
        ::unsetenv("PATH");
        adopt();
        std::_Exit(std::getenv("PATH") == nullptr ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

// Adopted beside other threads, the login shell's PATH never enters the process environment (setenv beside
// any thread that reads it is a data race): programs started are found on it and get it all the same.
TEST(LoginPath, AnAdoptionOnItsThreadLeavesTheEnvironmentAndHandsItsPathToPrograms) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  DeathTestDir tmp("QZ_TEST_LOGIN_THREAD_HOME", "home");
  const auto& home = tmp.dir;
  const auto bin = home / "login-bin";
  std::filesystem::create_directories(bin);
  std::ofstream(bin / "qz-login-only") << "#!/bin/sh\nprintf '%s' \"$PATH\"\n";
  std::filesystem::permissions(bin / "qz-login-only", std::filesystem::perms::owner_all);
  std::ofstream(home / ".profile") << "PATH=" << bin.string() << ":$PATH\nexport PATH\n";
  EXPECT_EXIT(
      {
        ::setenv("HOME", home.c_str(), 1);
        const std::string inherited = std::getenv("PATH");
        Adoption adoption;
        auto ran = sys::run_captured("qz-login-only", {});
        if (!ran.ok() || !ran->success()) std::_Exit(1);
        if (!ran->out.starts_with(bin.string() + ":")) std::_Exit(2);
        std::_Exit(std::getenv("PATH") == inherited ? 0 : 3);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace qz::login_path
