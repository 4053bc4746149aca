// The owned reaper: exited children are collected while it runs, and stop() joins its thread without
// waiting for children that still run.

#include "sys/reaper.hpp"

#include <signal.h>
#include <sys/wait.h>

#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "common/proc_helpers.hpp"
#include "common/temp_dir.hpp"
#include "sys/process.hpp"

namespace {

using qz::testing::eventually;
using qz::testing::TempDir;

using ::qz::testing::live_threads_named;

// 'Z' for a zombie; empty once the process is gone.
std::string state_of(int pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(stat, line);
  auto close = line.rfind(')');
  return close == std::string::npos || close + 2 >= line.size() ? "" : line.substr(close + 2, 1);
}

TEST(Reaper, ExitedChildrenLeaveNoZombie) {
  TempDir dir;
  qz::sys::Reaper reaper;
  auto quick = qz::sys::spawn_in_new_session(reaper, "true", {}, {}, dir / "q.log");
  auto slow = qz::sys::spawn_in_new_session(reaper, "sleep", {"1000"}, {}, dir / "s.log");
  ASSERT_TRUE(quick.ok() && slow.ok());
  const int quick_pid = static_cast<int>(quick->pid), slow_pid = static_cast<int>(slow->pid);
  EXPECT_TRUE(eventually([&] { return state_of(quick_pid).empty(); })) << state_of(quick_pid);
  EXPECT_TRUE(eventually([&] { return reaper.watching() == 1; }));
  ::kill(slow_pid, SIGKILL);
  EXPECT_TRUE(eventually([&] { return state_of(slow_pid).empty(); })) << state_of(slow_pid);
  EXPECT_TRUE(eventually([&] { return reaper.watching() == 0; }));
}

TEST(Reaper, StopJoinsTheThreadAndLeavesRunningChildrenAlone) {
  TempDir dir;
  const int before = live_threads_named("reaper");
  int pid = 0;
  {
    qz::sys::Reaper reaper;
    auto s = qz::sys::spawn_in_new_session(reaper, "sleep", {"1000"}, {}, dir / "s.log");
    ASSERT_TRUE(s.ok());
    pid = static_cast<int>(s->pid);
    // The thread names itself once it runs.
    EXPECT_TRUE(eventually([&] { return live_threads_named("reaper") == before + 1; }));
    reaper.stop();
    // A joined thread's entry may outlast the join for a moment in /proc.
    EXPECT_TRUE(eventually([&] { return live_threads_named("reaper") == before; }));
    auto late = reaper.adopt(pid);
    ASSERT_FALSE(late.ok());
    EXPECT_EQ(late.error().kind(), qz::ErrorKind::closed);
    reaper.stop();  // idempotent; the destructor stops once more
  }
  EXPECT_TRUE(eventually([&] { return live_threads_named("reaper") == before; }));
  // Still running, and still ours to reap.
  EXPECT_TRUE(qz::testing::alive(pid));
  ::kill(pid, SIGKILL);
  int status = 0;
  EXPECT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFSIGNALED(status));
}

}  // namespace
