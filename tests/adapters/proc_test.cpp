/*
 * Runs real child processes to check how a shutdown ends a process group: SIGTERM first, SIGKILL
 * once the grace is over, with the child reaped under a lock. Each process test writes a script
 * for a fake program, reads "ready" to know that the script has got past its signal set-up, runs
 * the shutdown on a runtime with one worker, and then looks at the exit status and at /proc. The
 * remaining tests start no process: they lay out scratch folders and check which PATH puts a
 * program together with the node beside it.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <thread>

#include "adapters/child.hpp"
#include "common/proc_helpers.hpp"
#include "adapters/proc/proc.hpp"
#include "support/rt/rt.hpp"

namespace qz::adapters::proc {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::Child;
using testing::ScratchDir;
using testing::write_file;

// Starts the fake program on a script and hands its pid to a GuardedChild, while the Child object
// stays in use for reading the output.
struct Harness {
  ScratchDir dir;
  std::unique_ptr<Child> child;
  std::shared_ptr<GuardedChild> guarded;
  ProcGuard guard;

  explicit Harness(const std::string& script) {
    write_file(dir / "script", script);
    child = std::make_unique<Child>(
        Child::Options{{QZ_FAKE_HARNESS}, {{"QZ_FAKE_SCRIPT", dir / "script"}}, /*new_session=*/true, ""});
    // Comes before the pid is handed over, because a process can be reaped only once and two
    // owners would compete for its status.
    child->release();
    guarded = std::make_shared<GuardedChild>(child->pid());
    // A new session makes the child the leader of a process group whose id is its own pid, so the
    // guard gets that pid for both numbers.
    guard = {static_cast<std::uint32_t>(child->pid()), static_cast<std::uint32_t>(child->pid())};
  }
  // Empty until the child has been reaped, so a test can tell a zombie from a child that was
  // waited for.
  std::optional<int> status() const { return guarded->process.status(); }
};

// The state letter stands two characters after the command name, which is in parentheses and may
// itself contain ')'. Searching for the last one handles "12 (a) b) S 1", where the answer is 'S'.
// Text without a state gives '?'.
char state_of(pid_t pid) {
  const std::string text = qz::testing::proc_file("/proc/" + std::to_string(pid) + "/stat");
  auto close = text.rfind(')');
  return close == std::string::npos || close + 2 >= text.size() ? '?' : text[close + 2];
}

// A zombie counts as gone: it has ended, and a grandchild is not reaped by the test, so it may
// stay in that state for a while.
bool gone(pid_t pid) {
  char s = state_of(pid);
  return s == '?' || s == 'Z';
}

std::chrono::milliseconds time_of(const std::function<void()>& f) {
  auto t0 = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0);
}

// One worker: a shutdown that blocked its thread while waiting would hold up every other task.
struct ProcGuardTest : ::testing::Test {
  rt::TaskGroup tasks;  // the test's own tasks: ends after the runtime, which stops them
  rt::Runtime runtime{rt::RuntimeOptions{.workers = 1}};

  // Blocks the test's thread, not the runtime's worker, until the shutdown has finished.
  void shutdown(const Harness& h, std::chrono::milliseconds grace = ProcGuard::default_grace) {
    rt::block_on(runtime, h.guard.shutdown(h.guarded, grace));
  }
};

TEST_F(ProcGuardTest, ChildEndingOnSigtermNeedsNoKill) {
  Harness h("send ready\nhang\n");
  ASSERT_EQ(h.child->read_line(5s), "ready\n");
  auto took = time_of([&] { shutdown(h); });
  EXPECT_LT(took, 2000ms);
  ASSERT_TRUE(h.status());
  // Checked first, since WTERMSIG has a meaning only for a process ended by a signal.
  EXPECT_TRUE(WIFSIGNALED(*h.status()));
  EXPECT_EQ(WTERMSIG(*h.status()), SIGTERM);
}

TEST_F(ProcGuardTest, AMemberIgnoringSigtermDoesNotOutliveALeaderThatEnded) {
  ScratchDir pids;
  // The order of the script's lines matters. An ignored signal stays ignored in a forked child, so
  // the grandchild started in between ignores SIGTERM, while the leader goes back to the default
  // and ends on it.
  Harness h("ignore_sigterm\ngrandchild " + pids / "gc" + "\ndefault_sigterm\nsend ready\nhang\n");
  ASSERT_EQ(h.child->read_line(5s), "ready\n");
  // The script starts the grandchild before it sends "ready", so its pid can be read by now.
  pid_t gc = std::stoi(testing::read_file(pids / "gc"));
  auto took = time_of([&] { shutdown(h); });
  EXPECT_LT(took, 2000ms) << "the leader ended on SIGTERM: no grace is waited out";
  ASSERT_TRUE(h.status());
  EXPECT_EQ(WTERMSIG(*h.status()), SIGTERM);
  // The shutdown does not wait for the grandchild's end, so it is polled for, up to 500 * 10 ms =
  // 5 s.
  for (int i = 0; i < 500 && !gone(gc); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(gone(gc)) << "the rest of the group is killed too";
  // Keeps a failed test from leaving the process running.
  if (!gone(gc)) ::kill(gc, SIGKILL);
}

TEST_F(ProcGuardTest, ChildIgnoringSigtermIsKilledAfterTheGrace) {
  ScratchDir pids;
  // Without default_sigterm the leader ignores the signal as well, so only the SIGKILL after the
  // grace can end the group.
  Harness h("ignore_sigterm\ngrandchild " + pids / "gc" + "\nsend ready\nhang\n");
  ASSERT_EQ(h.child->read_line(5s), "ready\n");
  pid_t gc = std::stoi(testing::read_file(pids / "gc"));
  const auto grace = 600ms;
  auto t0 = std::chrono::steady_clock::now();
  // The guard is gone long before the shutdown ends.
  auto task = tasks.spawn(runtime.executor(), ProcGuard(h.guard).shutdown(h.guarded, grace));
  // Meanwhile the only worker still runs other tasks.
  auto other = time_of([&] { EXPECT_EQ(rt::block_on(runtime, []() -> rt::awaitable<int> { co_return 7; }), 7); });
  // A shutdown that blocked the only worker would delay this task by about the full 600 ms, well
  // above the limit of 300.
  EXPECT_LT(other, grace / 2);
  rt::block_on(runtime, task.join());
  auto took = std::chrono::steady_clock::now() - t0;
  // t0 was taken before the task was spawned, so a full grace can never measure as less than 600
  // ms.
  EXPECT_GE(took, grace);
  EXPECT_LT(took, grace + 3000ms);
  ASSERT_TRUE(h.status());
  EXPECT_EQ(WTERMSIG(*h.status()), SIGKILL);
  for (int i = 0; i < 500 && !gone(gc); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(gone(gc)) << "the rest of the group is killed too";
}

TEST_F(ProcGuardTest, ChildThatAlreadyExitedCompletesAtOnce) {
  Harness h("exit 4\n");
  EXPECT_EQ(h.child->read_some(5s), "");  // output ended: it has exited
  // The end of the output can be seen slightly before the process becomes a zombie, so its state
  // is awaited too. Nobody has reaped it yet, so it stays a zombie until the shutdown.
  for (int i = 0; i < 500 && state_of(h.child->pid()) != 'Z'; ++i) std::this_thread::sleep_for(2ms);
  auto took = time_of([&] { shutdown(h); });
  EXPECT_LT(took, 1000ms);
  ASSERT_TRUE(h.status());
  // A signal has no effect on a zombie, so the exit code 4 survives the shutdown.
  EXPECT_EQ(WEXITSTATUS(*h.status()), 4);
  // A second shutdown finds the child reaped.
  EXPECT_LT(time_of([&] { shutdown(h); }), 1000ms);
  EXPECT_EQ(WEXITSTATUS(*h.status()), 4);
}

TEST_F(ProcGuardTest, SigtermGoesOutBeforeTheLockIsTaken) {
  Harness h("send ready\nhang\n");
  ASSERT_EQ(h.child->read_line(5s), "ready\n");
  // Holding the lock keeps the shutdown from reaping the child, which makes the zombie state
  // observable below.
  auto held = h.guarded->lock.try_lock();
  ASSERT_TRUE(held);
  auto task = tasks.spawn(runtime.executor(), h.guard.shutdown(h.guarded, 5s));
  // Polls for at most 500 * 5 ms = 2.5 s, half of the 5 s grace, so an end seen here comes from
  // SIGTERM and not from the later kill.
  for (int i = 0; i < 500 && state_of(h.child->pid()) != 'Z'; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(state_of(h.child->pid()), 'Z') << "terminated while another holder had the child";
  EXPECT_FALSE(task.is_finished());
  EXPECT_FALSE(h.status().has_value()) << "reaped only under the lock";
  // Releases the lock, so that the shutdown can reap the child and finish.
  held.reset();
  rt::block_on(runtime, task.join());
  ASSERT_TRUE(h.status());
  EXPECT_EQ(WTERMSIG(*h.status()), SIGTERM);
}

TEST_F(ProcGuardTest, WaitingForTheChildToEnd) {
  Harness h("send ready\nsleep 150\nexit 3\n");
  ASSERT_EQ(h.child->read_line(5s), "ready\n");
  auto c = h.guarded;
  auto first = rt::block_on(runtime, [c]() -> rt::awaitable<Result<bool>> {
    auto hold = co_await c->lock.lock();
    // 10 ms is far less than the script's sleep of 150. Running out of time is not an error: the
    // result is ok and holds false, and the child can be waited for again.
    auto r = co_await c->process.wait_for(10ms);
    co_return r;
  });
  ASSERT_TRUE(first);
  EXPECT_FALSE(*first) << "still running";
  auto second = rt::block_on(runtime, [c]() -> rt::awaitable<Result<void>> {
    // The first coroutine's hold ended with it, so the lock can be taken again here.
    auto hold = co_await c->lock.lock();
    auto r = co_await c->process.wait();
    co_return r;
  });
  EXPECT_TRUE(second);
  ASSERT_TRUE(h.status());
  EXPECT_EQ(WEXITSTATUS(*h.status()), 3);
}

// Makes a file that passes for a program: the execute bits matter, not the content, which is never
// run here.
void touch_exec(const std::string& path) {
  write_file(path, "#!/bin/sh\n");
  ::chmod(path.c_str(), 0755);
}

TEST(NodeRuntime, PathPairingCases) {
  ScratchDir t;
  const std::string a = t / "a", b = t / "b", c = t / "c:d", n = t / "npm/bin";
  touch_exec(a + "/claude");  // a: claude without node
  touch_exec(b + "/claude");  // b: claude with node
  touch_exec(b + "/node");
  touch_exec(c + "/claude");  // a folder with ':' in its name
  touch_exec(c + "/node");
  touch_exec(t / "npm/lib/node_modules/pkg/cli.js");  // npm's bin folder: a link beside node
  // Nothing has been written to this folder yet, and the link needs it to exist.
  fs::create_directories(n);
  // The relative target is resolved from the link's own folder, so it leads to
  // npm/lib/node_modules/pkg/cli.js, where there is no node beside it.
  fs::create_symlink("../lib/node_modules/pkg/cli.js", n + "/codex");
  touch_exec(n + "/node");
  fs::create_directories(t / "dir/claude");  // a folder is not the program
  struct Case {
    std::string program;
    std::optional<std::string> path;
    std::optional<std::string> want;
  };
  // A match gives the program's folder, a ':' and the old PATH unchanged, so an unset or empty
  // PATH leaves a trailing ':'. A folder with ':' in its name cannot be written as one PATH entry:
  // given directly it yields nothing, and inside PATH it falls apart into two entries.
  const Case cases[] = {
      {"claude", b + ":" + a, b + ":" + b + ":" + a},  // already first, listed twice
      {"claude", a + ":" + b, std::nullopt},           // the first match has no node
      {"claude", t / "dir" + ":" + b, b + ":" + t / "dir" + ":" + b},
      {"claude", t / "none" + "::" + b, b + ":" + t / "none" + "::" + b},  // empty entries kept
      {"claude", t / "none", std::nullopt},
      {"claude", std::nullopt, std::nullopt},
      {"codex", n, n + ":" + n},        // the link's own folder, not its target's
      {b + "/claude", a, b + ":" + a},  // given with a '/': PATH not searched
      {a + "/claude", b, std::nullopt},
      {b + "/claude", std::nullopt, b + ":"},
      {b + "/claude", std::string(), b + ":"},
      {c + "/claude", std::nullopt, std::nullopt},
      {"claude", c, std::nullopt},
  };
  for (const Case& k : cases) {
    auto got = node_paired_path(k.program, k.path ? std::optional<std::string_view>(*k.path) : std::nullopt);
    EXPECT_EQ(got, k.want) << k.program << " with PATH " << k.path.value_or("(unset)");
  }
}

TEST(NodeRuntime, SetsPathOnlyInTheChildsEnvironment) {
  ScratchDir t;
  touch_exec(t / "bin/claude");
  touch_exec(t / "bin/node");
  // Copied into a string, because the pointer from getenv may no longer be valid after setenv.
  std::string old = std::getenv("PATH") ? std::getenv("PATH") : "";
  ::setenv("PATH", (t / "bin:/usr/bin").c_str(), 1);
  // This list has a PATH of its own, "/x". The result expected below is built from the process's
  // PATH instead, and "/x" is replaced rather than joined to it.
  EnvList env{{"A", "1"}, {"PATH", "/x"}};
  pair_node_runtime(env, "claude");
  // Without a PATH entry one is appended; for a program that is not found the list stays as it is.
  EnvList bare{{"A", "1"}};
  pair_node_runtime(bare, "claude");
  EnvList missing{{"A", "1"}};
  pair_node_runtime(missing, "no-such-program");
  // Read before the old PATH is put back, to show that pairing left the process's own environment
  // alone. The checks come after the restoring, so a failure does not pass a changed PATH on to
  // later tests.
  std::string now = std::getenv("PATH");
  ::setenv("PATH", old.c_str(), 1);
  EXPECT_EQ(env, (EnvList{{"A", "1"}, {"PATH", t / "bin:" + t / "bin:/usr/bin"}}));
  EXPECT_EQ(bare, (EnvList{{"A", "1"}, {"PATH", t / "bin:" + t / "bin:/usr/bin"}}));
  EXPECT_EQ(missing, (EnvList{{"A", "1"}}));
  EXPECT_EQ(now, t / "bin:/usr/bin");
}

}  // namespace
}  // namespace qz::adapters::proc
