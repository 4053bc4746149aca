/*
 * Scans small hand-made event logs for the end of one turn and compares the result with a cursor
 * and an optional outcome, the helper below stamping each event with its sequence number.
 */
#include <gtest/gtest.h>

#include "daemon/tasks/sessions.hpp"

namespace qz::tasks {
namespace {

namespace ev = protocol::events;

ev::Event at(std::uint64_t seq, ev::EventPayload p) {
  ev::Event e;
  e.seq = seq;
  e.payload = std::move(p);
  return e;
}

TEST(TaskSessionsScan, TheFirstEndOfTheTurnDecidesAndTheCursorCoversEverythingRead) {
  const std::vector<ev::Event> log = {
      at(4, ev::TurnCompleted{"other", std::nullopt}),
      at(5, ev::TurnFailed{"t1", "broke", std::nullopt}),
      at(6, ev::TurnCompleted{"t1", std::nullopt}),
  };
  // Event 5 settles t1 as failed, so the completion at 6 changes nothing, but the cursor still
  // moves to 6.
  EXPECT_EQ(outcome_in(log, "t1", 3),
            (std::pair<std::uint64_t, std::optional<TurnOutcome>>{6, TurnOutcome{false, "broke"}}));
  EXPECT_EQ(outcome_in({log[0], log[2]}, "t1", 3).second, (TurnOutcome{true, {}}));
  // An event of another turn moves the cursor without giving an outcome.
  EXPECT_EQ(outcome_in({log[0]}, "t1", 3), (std::pair<std::uint64_t, std::optional<TurnOutcome>>{4, std::nullopt}));
  // With nothing to read, the cursor stays at the 9 passed in.
  EXPECT_EQ(outcome_in({}, "t1", 9), (std::pair<std::uint64_t, std::optional<TurnOutcome>>{9, std::nullopt}));
}

}  // namespace
}  // namespace qz::tasks
