#include <gtest/gtest.h>

#include "core/tasks/records.hpp"

namespace qz::core::tasks {
namespace {

using S = TaskState;

TEST(TaskRecords, StateNamesRoundTripAndUnknownNamesDoNot) {
  for (int i = 0; i < 9; ++i) {
    auto s = static_cast<S>(i);
    EXPECT_EQ(state_from_stored(stored_name(s)), s);
  }
  EXPECT_EQ(message_name(S::awaiting_input), "AwaitingInput");
  EXPECT_EQ(state_from_stored("cancelled"), std::nullopt);
}

TEST(TaskRecords, TheTransitionTable) {
  const S all[] = {S::todo,   S::queued,  S::preparing, S::running, S::awaiting_input,
                   S::review, S::landing, S::done,      S::failed};
  const std::vector<std::pair<S, S>> legal = {{S::todo, S::queued},
                                              {S::queued, S::preparing},
                                              {S::preparing, S::preparing},
                                              {S::preparing, S::running},
                                              {S::running, S::awaiting_input},
                                              {S::running, S::review},
                                              {S::awaiting_input, S::running},
                                              {S::review, S::landing},
                                              {S::landing, S::review},
                                              {S::landing, S::done},
                                              {S::failed, S::queued},
                                              {S::failed, S::preparing}};
  for (S from : all)
    for (S to : all) {
      bool expect =
          to == S::failed ? from != S::done : std::find(legal.begin(), legal.end(), std::pair{from, to}) != legal.end();
      EXPECT_EQ(is_legal(from, to), expect) << stored_name(from) << " -> " << stored_name(to);
    }
}

TEST(TaskRecords, SpecIsWrittenWithAllKeysInOrder) {
  TaskSpec s;
  s.workspace = "/r";
  s.base_ref = "HEAD";
  s.prompt = "p";
  s.harness = protocol::ids::Harness::claude_code;
  EXPECT_EQ(
      *spec_to_json(s),
      R"({"workspace":"/r","branch":null,"base_ref":"HEAD","prompt":"p","setup_commands":[],"harness":"claude_code","agent":null})");
  s.workspace = "/r\xff";
  EXPECT_EQ(spec_to_json(s).error().message(), "path contains invalid UTF-8 characters");
}

TEST(TaskRecords, SpecReading) {
  struct Case {
    const char* json;
    bool readable;
  };
  const Case cases[] = {
      {R"({"workspace":"/r","base_ref":"HEAD","prompt":"p","harness":"codex"})", true},
      {R"({"workspace":"/r","base_ref":"HEAD","prompt":"p","harness":"acp","extra":1})", true},
      {R"({"base_ref":"HEAD","prompt":"p","harness":"codex"})", false},
      {R"({"workspace":"/r","prompt":"p","harness":"codex"})", false},
      {R"({"workspace":"/r","base_ref":"HEAD","harness":"codex"})", false},
      {R"({"workspace":"/r","base_ref":"HEAD","prompt":"p"})", false},
      {R"({"workspace":"/r","base_ref":"HEAD","prompt":"p","harness":"claude"})", false},
  };
  for (const auto& c : cases) {
    auto r = spec_from_json(c.json);
    EXPECT_EQ(r.ok(), c.readable) << c.json;
    if (r.ok()) {
      EXPECT_TRUE(r->setup_commands.empty());
      EXPECT_EQ(r->branch, std::nullopt);
      EXPECT_EQ(r->agent, std::nullopt);
    }
  }
}

TEST(TaskRecords, RowConversion) {
  db::TaskRow row;
  row.id = "task-1";
  row.status = "review";
  row.spec = R"({"workspace":"/r","base_ref":"HEAD","prompt":"p","harness":"codex"})";
  row.created_at = 5;
  row.updated_at = 5;
  row.retries = (std::int64_t{1} << 32) + 3;
  auto t = row_to_task(row);
  ASSERT_TRUE(t.ok());
  EXPECT_EQ(t->state, S::review);
  EXPECT_EQ(t->retries, 3u);

  row.status = "cancelled";
  EXPECT_EQ(row_to_task(row).error().to_string(), "unknown task state \"cancelled\"");
  row.status = "todo";
  row.spec = "{";
  EXPECT_EQ(row_to_task(row).error().contexts().front(), "parsing task spec json");
}

}  // namespace
}  // namespace qz::core::tasks
