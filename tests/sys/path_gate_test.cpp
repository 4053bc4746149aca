// While the daemon still adopts its login shell's PATH, programs it starts wait for it; they start once it
// is released, and at once in a process that never held it.

#include <gtest/gtest.h>
#include <sys/syscall.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

#include "common/blocked_thread.hpp"
#include "common/proc_helpers.hpp"
#include "common/temp_dir.hpp"
#include "sys/command.hpp"
#include "sys/path_gate.hpp"
#include "sys/program_path.hpp"
#include "sys/run.hpp"

namespace qz::sys {
namespace {

// Whether thread `tid` of this process sleeps in a futex wait (a condition variable, a mutex).
bool in_futex_wait(pid_t tid) {
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/syscall");
  long call = -1;
  return (in >> call) && call == SYS_futex;
}

TEST(PathGate, ProgramsStartOnlyOnceThePathIsReleased) {
  struct Case {
    const char* name;
    std::function<bool()> start;  // true when the program ran and succeeded
  };
  const Case cases[] = {
      {"run_captured",
       [] {
         auto r = run_captured("true", {});
         return r.ok() && r->success();
       }},
      {"run_command",
       [] {
         Command c;
         c.program = "true";
         auto r = run_command(c);
         return r.ok() && r->success();
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Never held: at once.
    EXPECT_TRUE(c.start());

    hold_path();
    std::atomic<pid_t> tid{0};
    std::atomic<bool> ran{false};
    std::thread starter([&] {
      tid = testing::thread_id();
      ran = c.start();
    });
    ASSERT_TRUE(testing::eventually([&] { return tid.load() != 0 && in_futex_wait(tid.load()); }));
    EXPECT_FALSE(ran.load());
    release_path();
    starter.join();
    EXPECT_TRUE(ran.load());
  }
}

// The holder may put its work off until PATH is wanted; a program about to start wants it, so nothing waits
// on a holder that is itself waiting.
TEST(PathGate, AProgramAboutToStartWakesAHolderWaitingToBeWanted) {
  hold_path();
  std::atomic<pid_t> tid{0};
  std::atomic<bool> began{false};
  std::thread holder([&] {
    tid = testing::thread_id();
    wait_until_path_wanted();
    began = true;
    release_path();
  });
  ASSERT_TRUE(testing::eventually([&] { return tid.load() != 0 && in_futex_wait(tid.load()); }));
  EXPECT_FALSE(began.load());
  auto r = run_captured("true", {});
  EXPECT_TRUE(r.ok() && r->success());
  EXPECT_TRUE(began.load());
  holder.join();

  // Wanted before the holder asks: it goes on at once.
  hold_path();
  want_path();
  wait_until_path_wanted();
  release_path();
}

// A released PATH stands in for the environment's wherever a program is found or given the daemon's
// environment, while the environment itself stays as it was.
TEST(PathGate, AReleasedPathIsWhereProgramsAreFoundAndWhatTheyGet) {
  testing::TempDir dir;
  std::ofstream(dir / "qz-gate-only") << "#!/bin/sh\nprintf '%s' \"$PATH\"\n";
  std::filesystem::permissions(dir / "qz-gate-only", std::filesystem::perms::owner_all);
  const std::string inherited = std::getenv("PATH");
  const std::string adopted = dir.path().string() + ":" + inherited;
  struct Case {
    const char* name;
    std::function<std::optional<std::string>()> start;  // what the program printed, when it ran and succeeded
  };
  const Case cases[] = {
      {"run_captured",
       []() -> std::optional<std::string> {
         auto r = run_captured("qz-gate-only", {});
         if (!r.ok() || !r->success()) return std::nullopt;
         return r->out;
       }},
      {"run_command",
       []() -> std::optional<std::string> {
         Command c;
         c.program = "qz-gate-only";
         auto r = run_command(c);
         if (!r.ok() || !r->success()) return std::nullopt;
         return r->out;
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.start(), std::nullopt);  // not on the environment's PATH
    hold_path();
    release_path(adopted);
    EXPECT_EQ(program_path(), adopted);
    EXPECT_EQ(program_on_path("qz-gate-only"), (dir / "qz-gate-only").string());
    EXPECT_EQ(program_on_path("qz-gate-none"), std::nullopt);
    EXPECT_EQ(c.start(), adopted);
    EXPECT_EQ(std::getenv("PATH"), inherited);
    hold_path();
    release_path();
    EXPECT_EQ(program_path(), inherited);
  }
}

}  // namespace
}  // namespace qz::sys
