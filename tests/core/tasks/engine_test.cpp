/*
 * Checks the task state machine through engine calls: creation, queueing, guarded moves,
 * cancelling, listing and the data directory lock. A test brings a task from make() to the state
 * it needs, by real calls or by force(), then compares the returned Task, the stored row and the
 * event texts from details(). The engine and db work on the same rows, so a test can change a row
 * without the engine's checks. A refused move must leave both state and events as they were.
 */
#include <gtest/gtest.h>

#include "core/tasks/task_fixture.hpp"

namespace qz::core::tasks {
namespace {

using S = TaskState;
using testing::TaskTest;

TEST_F(TaskTest, CreateStoresATodoTaskWithItsCreatedEvent) {
  Task t = make();
  // The prefix takes 5 characters and the unique part 36, which is why other tests get the bare
  // part with substr(5).
  EXPECT_EQ(t.id.size(), 41u);
  EXPECT_TRUE(t.id.starts_with("task-"));
  EXPECT_EQ(t.state, S::todo);
  EXPECT_EQ(t.updated_at, t.created_at);
  EXPECT_EQ(details(t.id), std::vector<std::string>{"created workspace=" + repo.string()});
  auto row = db->get_task(t.id);
  EXPECT_EQ((*row)->spec, *spec_to_json(spec()));
}

TEST_F(TaskTest, UnknownIds) {
  // Reads of an unknown id succeed with nothing in them, while calls that would change the task
  // return an error.
  EXPECT_FALSE(engine->get("task-none")->has_value());
  EXPECT_TRUE(engine->events("task-none")->empty());
  EXPECT_EQ(engine->enqueue("task-none").error().to_string(), "no such task: task-none");
  EXPECT_EQ(engine->cancel("task-none").error().to_string(), "no such task: task-none");
  EXPECT_EQ(engine->prepare_execution("task-none", 0).error().to_string(), "no such task: task-none");
}

TEST_F(TaskTest, EnqueueOnlyFromTodo) {
  Task t = make();
  EXPECT_EQ(engine->enqueue(t.id)->state, S::queued);
  EXPECT_EQ(engine->enqueue(t.id).error().to_string(), "enqueue() requires task in Todo state, found Queued");
  // Still one event after two calls, so the refused one recorded nothing. Events use the stored
  // lower-case state names, errors the capitalised ones.
  EXPECT_EQ(details(t.id, "transition"), std::vector<std::string>{"transition todo -> queued"});
}

TEST_F(TaskTest, CompareAndSetRefusalsWriteNothing) {
  Task t = make();
  EXPECT_EQ(engine->advance_cas(t.id, S::queued, S::preparing, std::nullopt).error().to_string(),
            "task " + t.id + " changed underneath: expected Queued, found Todo");
  // The expected state matches this time, so it is the transition rules that refuse the move.
  EXPECT_EQ(engine->advance_cas(t.id, S::todo, S::review, std::nullopt).error().to_string(),
            "illegal task transition for " + t.id + ": Todo -> Review is not allowed by the task state machine");
  force(t.id, S::queued);
  // The state still matches, but the row is now at generation 1 and the caller claims 0. Only this
  // number tells a stale run from the current one.
  ASSERT_TRUE(db->increment_task_retries(t.id).ok());
  EXPECT_EQ(engine->advance_cas_execution(t.id, S::queued, 0, S::preparing, std::nullopt).error().to_string(),
            "task " + t.id + " execution changed underneath: expected retry generation 0, found 1");
  EXPECT_EQ(get(t.id).state, S::queued);
  // Empty although force() moved the task, so force() itself leaves no transition event.
  EXPECT_TRUE(details(t.id, "transition").empty());
}

TEST_F(TaskTest, MovesRecordTheirMessagesAndOnlyFailedKeepsOne) {
  Task t = make();
  force(t.id, S::preparing);
  auto again = engine->advance_cas(t.id, S::preparing, S::preparing, std::nullopt);
  ASSERT_TRUE(again.ok());
  EXPECT_GE(again->updated_at, t.updated_at);
  force(t.id, S::running);
  // A message for a state other than failed goes into the event only and leaves last_error empty.
  auto review = engine->advance_cas(t.id, S::running, S::review, "looks done");
  EXPECT_EQ(review->last_error, std::nullopt);
  // Passing no expected state skips that comparison, so the move starts from whatever state the
  // row holds, here review.
  auto failed = engine->advance_cas(t.id, std::nullopt, S::failed, "broke");
  EXPECT_EQ(failed->last_error, "broke");
  auto twice = engine->advance_cas(t.id, S::failed, S::failed, "broke again");
  EXPECT_EQ(twice->last_error, "broke again");
  EXPECT_EQ(
      details(t.id, "transition"),
      (std::vector<std::string>{"transition preparing -> preparing", "transition running -> review: looks done",
                                "transition review -> failed: broke", "transition failed -> failed: broke again"}));
}

TEST_F(TaskTest, CancelFailsEveryStateButDoneAndLanding) {
  // Failed is in the list too: cancelling such a task is a failed to failed move that sets its
  // error to cancelled.
  for (S s : {S::todo, S::queued, S::preparing, S::running, S::awaiting_input, S::review, S::failed}) {
    Task t = make();
    force(t.id, s);
    auto c = engine->cancel(t.id);
    ASSERT_TRUE(c.ok()) << stored_name(s);
    EXPECT_EQ(c->state, S::failed);
    EXPECT_EQ(c->last_error, "cancelled");
    EXPECT_EQ(details(t.id, "transition").back(),
              "transition " + std::string(stored_name(s)) + " -> failed: cancelled");
  }
  Task done = make();
  force(done.id, S::done);
  EXPECT_EQ(engine->cancel(done.id).error().to_string(), "cannot cancel task " + done.id + ": already Done");
  Task landing = make();
  force(landing.id, S::landing);
  EXPECT_EQ(engine->cancel(landing.id).error().to_string(),
            "cannot cancel task " + landing.id +
                ": it is landing; Landing is the one state a user can't safely cancel — it must be reconciled from "
                "git truth instead (TaskEngine::boot_reconcile)");
  EXPECT_EQ(get(landing.id).state, S::landing);
  EXPECT_TRUE(details(landing.id, "transition").empty());
}

TEST_F(TaskTest, ARowWithAnUnknownStateFailsReadsAndTheListButIsLeftAlone) {
  Task t = make();
  // Goes through db because the engine's states have no such name.
  ASSERT_TRUE(db->update_task_status(t.id, "cancelled", now_ms(), std::nullopt).ok());
  EXPECT_EQ(engine->get(t.id).error().to_string(), "unknown task state \"cancelled\"");
  // One unreadable row fails the whole list instead of being dropped from it without notice.
  EXPECT_EQ(engine->list().error().to_string(), "unknown task state \"cancelled\"");
  EXPECT_EQ((*db->get_task(t.id))->status, "cancelled");
}

TEST_F(TaskTest, ListIsOldestFirst) {
  Task a = make();
  Task b = make();
  auto all = engine->list();
  ASSERT_EQ(all->size(), 2u);
  EXPECT_EQ((*all)[0].id, a.id);
  EXPECT_EQ((*all)[1].id, b.id);
}

TEST_F(TaskTest, TheLockIsHeldOncePerDataDir) {
  // The fixture's engine already holds the lock, and a second attempt fails even from the same
  // process.
  auto second = acquire_lock(data);
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().to_string(), (data / "tasks.lock").string() +
                                            " is held by another gateway instance (try_lock failed because the "
                                            "operation would block)");
  engine.reset();
  // The file outlives the lock, so its presence does not show that an engine is running.
  EXPECT_TRUE(std::filesystem::exists(data / "tasks.lock"));
  EXPECT_TRUE(acquire_lock(data).ok());
}

}  // namespace
}  // namespace qz::core::tasks
