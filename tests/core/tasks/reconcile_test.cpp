/*
 * Checks boot_reconcile, which settles tasks left unfinished by a stopped engine. Tasks in
 * preparing, running or awaiting_input are failed as interrupted and keep their worktree for a
 * retry, while landing tasks are judged by what git shows and end in done or review. The summary
 * lists both groups by task id, and tasks in other states stay as they are.
 */
#include <gtest/gtest.h>

#include "core/tasks/task_fixture.hpp"

namespace qz::core::tasks {
namespace {

using S = TaskState;
using qz::testing::sh;
using testing::TaskTest;

TEST_F(TaskTest, InterruptedExecutionsAreFailedAndTheRestLeftAlone) {
  std::vector<std::pair<std::string, S>> made;
  for (S s : {S::todo, S::queued, S::preparing, S::running, S::awaiting_input, S::review, S::done, S::failed}) {
    Task t = make();
    force(t.id, s);
    made.emplace_back(t.id, s);
  }
  auto sum = engine->boot_reconcile();
  ASSERT_TRUE(sum.ok()) << sum.error().to_string();
  // Indexes 2, 3 and 4 are preparing, running and awaiting_input in the list above, reported in
  // the order they were made.
  EXPECT_EQ(sum->interrupted, (std::vector<std::string>{made[2].first, made[3].first, made[4].first}));
  EXPECT_TRUE(sum->landing_resolved.empty());
  for (auto& [id, s] : made) {
    Task now = get(id);
    if (s == S::preparing || s == S::running || s == S::awaiting_input) {
      EXPECT_EQ(now.state, S::failed);
      EXPECT_EQ(now.last_error, "interrupted");
      auto ev = details(id);
      EXPECT_EQ(ev[ev.size() - 2], "transition " + std::string(stored_name(s)) + " -> failed: interrupted");
      EXPECT_EQ(ev.back(), "reconcile swept on boot: interrupted, retryable, worktree preserved");
    } else {
      EXPECT_EQ(now.state, s);
    }
  }
  // The swept tasks are now failed, so a second pass finds nothing to do.
  auto second = engine->boot_reconcile();
  EXPECT_TRUE(second->interrupted.empty());
}

TEST_F(TaskTest, ASweptTaskKeepsItsWorktreeForTheRetry) {
  Task t = make();
  ASSERT_TRUE(engine->enqueue(t.id).ok());
  Task running = *engine->prepare_execution(t.id, 0);
  ASSERT_TRUE(engine->boot_reconcile().ok());
  Task swept = get(t.id);
  // The sweep leaves the generation alone; it is retry() that raises it.
  EXPECT_EQ(swept.retries, running.retries);
  EXPECT_EQ(swept.worktree_path, running.worktree_path);
  EXPECT_EQ(swept.worktree_id, running.worktree_id);
  EXPECT_EQ(swept.branch, running.branch);
  EXPECT_EQ(engine->retry(t.id)->worktree_path, running.worktree_path);
}

TEST_F(TaskTest, LandingTasksAreSettledFromGit) {
  // A task prepared on its branch, then left landing.
  auto landing = [&](const std::string& work) {
    Task t = make();
    // EXPECT is used because ASSERT needs a function returning void, and this lambda returns a
    // Task.
    EXPECT_TRUE(engine->enqueue(t.id).ok());
    Task r = *engine->prepare_execution(t.id, 0);
    if (!work.empty()) sh(*r.worktree_path, work);
    force(t.id, S::landing);
    // This copy was taken before force(), so its state still reads running; the callers use only
    // its id and path.
    return r;
  };
  // Nothing was committed, so the branch holds nothing its base lacks and counts as merged. A
  // removed worktree then counts as clean.
  Task merged_removed = landing("");
  sh(repo, "git worktree remove --force " + *merged_removed.worktree_path);
  // The edit is not committed, so the branch is still merged and only the worktree check fails.
  Task merged_dirty = landing("echo dirty > a.txt");
  Task unmerged = landing("echo new > b.txt && git add b.txt && git commit -qm work");
  // Never prepared, so there is no worktree to check and the task goes to review, not to done.
  Task no_branch = make();
  force(no_branch.id, S::landing);

  auto sum = engine->boot_reconcile();
  ASSERT_TRUE(sum.ok()) << sum.error().to_string();
  EXPECT_EQ(sum->landing_resolved, (std::vector<std::pair<std::string, S>>{{merged_removed.id, S::done},
                                                                           {merged_dirty.id, S::review},
                                                                           {unmerged.id, S::review},
                                                                           {no_branch.id, S::review}}));
  EXPECT_EQ(details(merged_removed.id).back(),
            "transition landing -> done: reconcile: git truth confirms branch merged and worktree clean");
  EXPECT_EQ(details(merged_dirty.id).back(),
            "transition landing -> review: reconcile: branch merged but worktree not clean, needs redo");
  EXPECT_EQ(details(unmerged.id).back(),
            "transition landing -> review: reconcile: git truth shows branch not merged into base, needs redo");
  EXPECT_EQ(details(no_branch.id).back(),
            "transition landing -> review: reconcile: no worktree recorded, cannot verify git truth");
  // The reason for the redo is kept in the event alone, as review is not a failure.
  EXPECT_EQ(get(unmerged.id).last_error, std::nullopt);
}

TEST_F(TaskTest, NoTasksNothingToDo) {
  auto sum = engine->boot_reconcile();
  EXPECT_TRUE(sum->interrupted.empty());
  EXPECT_TRUE(sum->landing_resolved.empty());
}

}  // namespace
}  // namespace qz::core::tasks
