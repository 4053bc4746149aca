/*
 * Runs prepare_execution with a real git repository and real shell commands. A queued task is
 * claimed for one retry generation, gets a worktree on its branch, runs its setup commands in
 * order and ends running or failed. A refused claim is returned as an error, but a failure during
 * the work is an ok result holding a failed task with last_error set. retry() raises the
 * generation and takes the same path again, and cancel() may come from another thread while a
 * command runs.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <thread>

#include "common/proc_helpers.hpp"
#include "core/tasks/task_fixture.hpp"

namespace qz::core::tasks {
namespace {

using S = TaskState;
using qz::testing::sh;
using testing::TaskTest;

TEST_F(TaskTest, PreparationMakesABranchWorktreeAndRuns) {
  Task t = make();
  ASSERT_EQ(engine->enqueue(t.id)->state, S::queued);
  auto p = engine->prepare_execution(t.id, 0);
  ASSERT_TRUE(p.ok()) << p.error().to_string();
  EXPECT_EQ(p->state, S::running);
  // The task- prefix is cut off, so an id task-abc gives the branch task/abc.
  EXPECT_EQ(p->branch, "task/" + t.id.substr(5));
  ASSERT_TRUE(p->worktree_path);
  EXPECT_TRUE(std::filesystem::exists(*p->worktree_path + "/a.txt"));
  // With a detached checkout git would print HEAD here, so this also shows that the branch itself
  // is checked out.
  EXPECT_EQ(sh(*p->worktree_path, "git rev-parse --abbrev-ref HEAD"), *p->branch + "\n");
  // The worktree is recorded while the task is still preparing, so a task that fails in setup
  // already knows its path and a retry can reuse it.
  EXPECT_EQ(details(t.id),
            (std::vector<std::string>{
                "created workspace=" + repo.string(), "transition todo -> queued", "transition queued -> preparing",
                "worktree id=" + *p->worktree_id + " path=" + *p->worktree_path, "transition preparing -> running"}));
}

TEST_F(TaskTest, SetupCommandsRunInOrderAndTheFirstFailureEndsThem) {
  Task t = make({"printf '  hi\\n'; pwd > where", "false", "touch never"});
  ASSERT_TRUE(engine->enqueue(t.id).ok());
  auto p = engine->prepare_execution(t.id, 0);
  ASSERT_TRUE(p.ok()) << p.error().to_string();
  EXPECT_EQ(p->state, S::failed);
  EXPECT_EQ(p->last_error, "setup command failed: `false`");
  // Output is stored trimmed: two spaces, hi and a newline become hi. The third command has no
  // event because it never ran.
  EXPECT_EQ(
      details(t.id, "setup_command"),
      (std::vector<std::string>{"setup_command cmd=`printf '  hi\\n'; pwd > where` exit=0 stdout=\"hi\" stderr=\"\"",
                                "setup_command cmd=`false` exit=1 stdout=\"\" stderr=\"\""}));
  // The first command wrote to a relative path, so finding the file here shows that commands run
  // inside the worktree.
  EXPECT_TRUE(std::filesystem::exists(*p->worktree_path + "/where"));
  EXPECT_FALSE(std::filesystem::exists(*p->worktree_path + "/never"));
}

TEST_F(TaskTest, ACommandEndedByASignalFailsTheTask) {
  // Here $$ is the shell's own process id, so the shell kills itself and leaves no exit code to
  // record.
  Task t = make({"kill -9 $$"});
  ASSERT_TRUE(engine->enqueue(t.id).ok());
  auto p = engine->prepare_execution(t.id, 0);
  EXPECT_EQ(p->state, S::failed);
  EXPECT_NE(details(t.id, "setup_command").front().find("exit=signal"), std::string::npos);
}

TEST_F(TaskTest, ASetupCommandThatNeverEndsIsKilledWithWhatItStarted) {
  engine->set_setup_time_limit(std::chrono::milliseconds(300));
  // The background sleep would survive if only the shell were killed, so its id is saved for the
  // check below. The second sleep keeps the shell busy past the limit.
  Task t = make({"sleep 600 & echo $! > bg.pid; sleep 600"});
  ASSERT_TRUE(engine->enqueue(t.id).ok());
  auto p = engine->prepare_execution(t.id, 0);
  ASSERT_TRUE(p.ok()) << p.error().to_string();
  EXPECT_EQ(p->state, S::failed);
  EXPECT_EQ(p->last_error, "setup command failed: `sleep 600 & echo $! > bg.pid; sleep 600`");
  EXPECT_NE(details(t.id, "setup_command").front().find("exit=signal"), std::string::npos);
  const std::string pid = qz::testing::sh_trim(*p->worktree_path, "cat bg.pid");
  // Reaped by whoever adopts it, shortly.
  EXPECT_EQ(qz::testing::sh_trim("/", "for i in $(seq 200); do kill -0 " + pid +
                                          " 2>/dev/null || { echo gone; exit 0; }; sleep 0.05; done; echo alive"),
            "gone");
}

TEST_F(TaskTest, AFloodOfOutputIsKeptToItsEnd) {
  Task t = make({"head -c 100000000 /dev/zero | tr '\\0' x; echo END"});
  ASSERT_TRUE(engine->enqueue(t.id).ok());
  auto p = engine->prepare_execution(t.id, 0);
  ASSERT_EQ(p->state, S::running);
  const std::string d = details(t.id, "setup_command").front();
  // The bound is twice the kept size to leave room for the command text and the other parts of the
  // event.
  EXPECT_LT(d.size(), 2 * kSetupOutputKept);
  // The end marker must follow the last x directly and stand right before the closing quote, so it
  // is the tail of the output that is kept.
  EXPECT_NE(d.find("xEND\""), std::string::npos);
}

TEST_F(TaskTest, PreparationFailuresAreRecordedOnTheTask) {
  const std::filesystem::path plain = tmp.path() / "plain";
  std::filesystem::create_directories(plain);
  struct Case {
    std::string workspace;
    std::string base;
  };
  // One workspace is a folder that is no git repository, the other a good repository with a base
  // that does not exist. Both have to fail in the worktree step, before any setup command.
  const Case cases[] = {{plain.string(), "HEAD"}, {repo.string(), "no-such-base"}};
  for (const auto& c : cases) {
    TaskSpec s = spec();
    s.workspace = c.workspace;
    s.base_ref = c.base;
    Task t = *engine->create(s);
    EXPECT_TRUE(engine->enqueue(t.id).ok());
    auto p = engine->prepare_execution(t.id, 0);
    ASSERT_TRUE(p.ok()) << p.error().to_string();
    EXPECT_EQ(p->state, S::failed);
    ASSERT_TRUE(p->last_error);
    EXPECT_TRUE(p->last_error->starts_with("preparation failed: creating task worktree: ")) << *p->last_error;
  }
}

TEST_F(TaskTest, ClaimRefusals) {
  Task t = make();
  EXPECT_EQ(engine->prepare_execution(t.id, 0).error().to_string(),
            "prepare() requires task in Queued or Preparing state, found Todo");
  ASSERT_TRUE(engine->enqueue(t.id).ok());
  ASSERT_TRUE(db->increment_task_retries(t.id).ok());
  EXPECT_EQ(engine->prepare_execution(t.id, 0).error().to_string(),
            "prepare() execution changed underneath: expected retry generation 0, found 1");
  // The one transition is from enqueue, so the refused claim did not move the task to preparing.
  EXPECT_EQ(details(t.id, "transition").size(), 1u);
  force(t.id, S::running);
  // The generation given is the current one, so only the state can be the reason for this refusal.
  EXPECT_EQ(engine->prepare_execution(t.id, 1).error().to_string(),
            "prepare() requires task in Queued or Preparing state, found Running");
}

TEST_F(TaskTest, RetryRaisesTheGenerationAndReusesTheWorktree) {
  // The command fails on its first run but leaves a marker, and passes once the marker is there.
  // The retry can thus succeed only in the same worktree.
  Task t = make({"test -f marker || { touch marker; false; }"});
  ASSERT_TRUE(engine->enqueue(t.id).ok());
  auto first = engine->prepare_execution(t.id, 0);
  ASSERT_EQ(first->state, S::failed);
  auto again = engine->retry(t.id);
  ASSERT_TRUE(again.ok()) << again.error().to_string();
  EXPECT_EQ(again->state, S::running);
  EXPECT_EQ(again->retries, 1u);
  EXPECT_EQ(again->worktree_path, first->worktree_path);
  EXPECT_EQ(again->last_error, std::nullopt);
  auto ev = details(t.id);
  // The old error is copied into the retry event, because last_error is empty again once the retry
  // succeeds.
  auto at = std::find(ev.begin(), ev.end(), "retry setup command failed: `test -f marker || { touch marker; false; }`");
  ASSERT_NE(at, ev.end());
  EXPECT_EQ(*(at + 1), "transition failed -> queued");
  EXPECT_EQ(engine->retry(t.id).error().to_string(), "retry() requires task in Failed state, found Running");
  EXPECT_EQ(get(t.id).retries, 1u);
}

TEST_F(TaskTest, AWorktreeDeletedByHandIsMadeAgainOnTheRecordedBranch) {
  // The command fails on each run, so the retry ends failed as well; what counts here is the
  // branch and the new worktree.
  TaskSpec s = spec({"false"});
  s.branch = "feature/x";
  Task t = *engine->create(s);
  ASSERT_TRUE(engine->enqueue(t.id).ok());
  auto first = engine->prepare_execution(t.id, 0);
  ASSERT_EQ(first->state, S::failed);
  // Removing a worktree leaves its branch in the repository, so the retry has to check out
  // feature/x again instead of creating it.
  sh(repo, "git worktree remove --force " + *first->worktree_path);
  auto again = engine->retry(t.id);
  ASSERT_TRUE(again.ok()) << again.error().to_string();
  EXPECT_EQ(again->branch, "feature/x");
  EXPECT_TRUE(std::filesystem::exists(*again->worktree_path));
  EXPECT_EQ(again->last_error, "setup command failed: `false`");
}

// The daemon stopped while it made a task's worktree, before recording it: what git left at the task's
// own path is made again, whatever state the cut left it in; a user's branch taken elsewhere is not.
TEST_F(TaskTest, AWorktreeLeftUnrecordedByAStoppedPreparationIsMadeAgain) {
  // Works on the directory where the engine puts its worktrees, to leave there what a stopped
  // preparation would have left.
  worktree::WorktreeManager wm(data / "worktrees");
  struct Case {
    const char* name;
    std::function<void(const std::string& branch, const std::filesystem::path& path)> leave;
  };
  const Case cases[] = {
      {"whole, with its metadata",
       [&](const std::string& branch, const std::filesystem::path&) {
         ASSERT_TRUE(wm.create_tracked(repo, branch, std::string("main")).ok());
       }},
      {"registered and still locked by git",
       [&](const std::string& branch, const std::filesystem::path& path) {
         sh(repo, "git worktree add -q -b " + branch + " " + path.string() + " main");
         // Git refuses to remove a locked worktree with a single --force, so this leftover takes
         // more than the usual forced removal.
         sh(repo, "git worktree lock --reason initializing " + path.string());
       }},
      {"a folder git never registered",
       [&](const std::string&, const std::filesystem::path& path) { std::filesystem::create_directories(path); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Task t = make();
    ASSERT_TRUE(engine->enqueue(t.id).ok());
    const std::string branch = "task/" + t.id.substr(5);
    // The path is the repository's folder name and then the branch with its slash turned into a
    // dash: task/abc becomes repo/task-abc.
    const auto path = data / "worktrees" / "repo" / ("task-" + t.id.substr(5));
    c.leave(branch, path);
    // If this file is gone afterwards, the folder was really made again and not just taken over.
    std::ofstream(path / "stray") << "left";
    auto p = engine->prepare_execution(t.id, 0);
    ASSERT_TRUE(p.ok()) << p.error().to_string();
    EXPECT_EQ(p->state, S::running) << p->last_error.value_or("");
    ASSERT_TRUE(p->worktree_path);
    EXPECT_EQ(std::filesystem::path(*p->worktree_path), path);
    EXPECT_FALSE(std::filesystem::exists(path / "stray"));
    EXPECT_TRUE(std::filesystem::exists(path / "a.txt"));
    EXPECT_EQ(sh(path, "git rev-parse --abbrev-ref HEAD"), branch + "\n");
    // grep -c prints 0 but exits with a failure when nothing matches, hence the added true.
    EXPECT_EQ(sh(repo, "git worktree list --porcelain | grep -c '^locked' || true"), "0\n");
  }
  // A branch the user named, already checked out at its path by something else, stays theirs.
  ASSERT_TRUE(wm.create_tracked(repo, "feature/y", std::string("main")).ok());
  const auto theirs = data / "worktrees" / "repo" / "feature-y";
  std::ofstream(theirs / "work") << "theirs";
  TaskSpec s = spec();
  s.branch = "feature/y";
  Task named = *engine->create(s);
  ASSERT_TRUE(engine->enqueue(named.id).ok());
  auto p = engine->prepare_execution(named.id, 0);
  ASSERT_TRUE(p.ok()) << p.error().to_string();
  EXPECT_EQ(p->state, S::failed);
  // The difference from the cases above is who chose the branch: this one comes from the spec, so
  // a folder in the way is a failure and its contents stay.
  EXPECT_EQ(p->last_error,
            "preparation failed: creating task worktree: worktree path already exists: " + theirs.string());
  EXPECT_TRUE(std::filesystem::exists(theirs / "work"));
}

TEST_F(TaskTest, ACancelDuringPreparationWinsAndTheOverrunIsReported) {
  // The setup cancels the task under the preparation's feet.
  Task t = make();
  ASSERT_TRUE(engine->enqueue(t.id).ok());
  // Claims the task by hand, which stops it in preparing, where the cancel can reach it before
  // prepare_execution is called.
  auto claimed = engine->advance_cas_execution(t.id, S::queued, 0, S::preparing, std::nullopt);
  ASSERT_TRUE(claimed.ok());
  ASSERT_TRUE(engine->cancel(t.id).ok());
  EXPECT_EQ(engine->prepare_execution(t.id, 0).error().to_string(),
            "prepare() requires task in Queued or Preparing state, found Failed");
  EXPECT_EQ(get(t.id).last_error, "cancelled");
}

TEST_F(TaskTest, ACancelKillsTheRunningSetupCommandWithWhatItStartedAndRunsNoMore) {
  // A day-long command with a child of its own; the next command must never start.
  const auto pid_file = tmp.path() / "group.pid";
  // The shell writes its own id, which is used below as the process group id, so each setup
  // command must lead a group of its own. The wait keeps the shell alive beside its child.
  Task t = make({"sleep 86400 & echo $$ > '" + pid_file.native() + "'; wait", "touch never"});
  ASSERT_TRUE(engine->enqueue(t.id).ok());
  // Written by the thread and read only after join(), so it needs no lock.
  Result<Task> prepared = Error("not run");
  std::thread preparing([&] { prepared = engine->prepare_execution(t.id, 0); });
  int group = 0;
  ASSERT_TRUE(qz::testing::eventually(
      [&] {
        std::ifstream in(pid_file);
        // The read fails while the file is missing or still empty, and the poll then tries again.
        return static_cast<bool>(in >> group);
      },
      std::chrono::seconds(60)));
  // The two are the shell and its sleep.
  ASSERT_EQ(qz::testing::group_members(group), 2);

  auto cancelled = engine->cancel(t.id);
  preparing.join();
  ASSERT_TRUE(cancelled.ok()) << cancelled.error().to_string();
  ASSERT_TRUE(prepared.ok()) << prepared.error().to_string();
  EXPECT_EQ(prepared->state, S::failed);
  // The killed command must not be reported as a setup failure that replaces the cancel's own
  // message.
  EXPECT_EQ(prepared->last_error, "cancelled");
  EXPECT_EQ(get(t.id).last_error, "cancelled");
  const auto ran = details(t.id, "setup_command");
  // The killed command is still recorded, and the single entry shows that the second one was not
  // started.
  ASSERT_EQ(ran.size(), 1u);
  EXPECT_NE(ran.front().find("exit=cancelled"), std::string::npos) << ran.front();
  ASSERT_TRUE(prepared->worktree_path);
  EXPECT_FALSE(std::filesystem::exists(*prepared->worktree_path + "/never"));
  // The shell is reaped by the preparation; its orphaned child by whoever adopts it.
  EXPECT_TRUE(qz::testing::eventually([&] { return qz::testing::group_members(group) == 0; }));
}

}  // namespace
}  // namespace qz::core::tasks
