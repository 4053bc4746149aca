/*
 * Checks how task records move between stored text and memory: state names, legal state changes,
 * the JSON of a task's spec, and whole database rows. Specs and rows are read by two routes, one
 * returning a fresh value (spec_from_json, row_to_task) and one filling an object the caller keeps
 * (read_spec, read_task); the second must match the first in values and error text.
 * read_stored_task, which yields JSON texts instead of a record, is in turn held to read_task. The
 * reuse tests pass one target through all their inputs, so the order of the cases is part of the
 * check.
 */
#include <gtest/gtest.h>

#include "core/tasks/records.hpp"
#include "support/json/json.hpp"

namespace qz::core::tasks {
namespace {

using S = TaskState;

TEST(TaskRecords, StateNamesRoundTripAndUnknownNamesDoNot) {
  // Walks the states by number, 0 to 8, so a state numbered 9 or higher goes untested until this
  // bound grows.
  for (int i = 0; i < 9; ++i) {
    auto s = static_cast<S>(i);
    EXPECT_EQ(state_from_stored(stored_name(s)), s);
  }
  // The message name is a second spelling, apart from the stored one, which for this state is
  // awaiting_input.
  EXPECT_EQ(message_name(S::awaiting_input), "AwaitingInput");
  EXPECT_EQ(state_from_stored("cancelled"), std::nullopt);
}

TEST(TaskRecords, TheTransitionTable) {
  const S all[] = {S::todo,   S::queued,  S::preparing, S::running, S::awaiting_input,
                   S::review, S::landing, S::done,      S::failed};
  // Leaves out the moves into failed, which the loop below decides by a rule. No pair starts from
  // done, and that rule excludes it too, so done is final.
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
  // Compared as exact text because the layout itself matters: the readers tested below treat a
  // spec laid out this way differently from others. An unset branch or agent is written as null
  // and an empty command list as [], not left out.
  EXPECT_EQ(
      *spec_to_json(s),
      R"({"workspace":"/r","branch":null,"base_ref":"HEAD","prompt":"p","setup_commands":[],"harness":"claude_code","agent":null})");
  // The byte FF never occurs in valid UTF-8, so writing gives an error instead of JSON.
  s.workspace = "/r\xff";
  EXPECT_EQ(spec_to_json(s).error().message(), "path contains invalid UTF-8 characters");
}

TEST(TaskRecords, SpecReading) {
  struct Case {
    const char* json;
    bool readable;
  };
  // Workspace, base_ref, prompt and harness are required: four of the refused cases each leave out
  // one of them, and the last has all four but an unknown harness name. A member the reader does
  // not know is ignored.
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
      // The readable cases name none of these three members, so leaving them out must read as
      // empty, not as an error.
      EXPECT_TRUE(r->setup_commands.empty());
      EXPECT_EQ(r->branch, std::nullopt);
      EXPECT_EQ(r->agent, std::nullopt);
    }
  }
}

// Specs read one after another into one record give what a fresh reading gives, whether they are laid
// out as the writer lays them out (read without a tree) or otherwise, and fail as it fails.
TEST(TaskRecords, SpecsReadIntoOneRecordAreTheFreshReadings) {
  // Starts with long values and four commands so that the shorter spec after it meets a full
  // record: the branch must go back to null and the commands to none.
  const std::string written_long = R"({"workspace":"/home/user/src/a long folder name here","branch":"feature/x",)"
                                   R"("base_ref":"main","prompt":"Fix the \"flaky\" test\nin caf\u00e9 \\ now",)"
                                   R"("setup_commands":["npm ci","make \"all\"","",""],"harness":"acp",)"
                                   R"("agent":"goose"})";
  const char* const cases[] = {
      written_long.c_str(),
      R"({"workspace":"/r","branch":null,"base_ref":"HEAD","prompt":"p","setup_commands":[],"harness":"claude_code","agent":null})",
      R"({"workspace":"/r\u00ff","branch":"b","base_ref":"HEAD","prompt":"caf)"
      "\xC3\xA9"
      R"(","setup_commands":["one"],"harness":"codex","agent":null})",
      // Laid out otherwise: white space, other member orders, members left out or added.
      R"({"workspace": "/r","branch":null,"base_ref":"HEAD","prompt":"p","setup_commands":[],"harness":"codex","agent":null})",
      R"({"branch":"b","workspace":"/r","base_ref":"HEAD","prompt":"p","setup_commands":["x"],"harness":"codex","agent":"a"})",
      R"({"workspace":"/r","base_ref":"HEAD","prompt":"p","harness":"codex"})",
      R"({"workspace":"/r","branch":null,"base_ref":"HEAD","prompt":"p","setup_commands":[],"harness":"codex","agent":null,"x":1})",
      R"({"workspace":"/r","branch":null,"base_ref":"HEAD","prompt":"p","setup_commands":[],"harness":"codex","agent":null} )",
      // Refused.
      R"({"workspace":"/r","branch":null,"base_ref":"HEAD","prompt":"p","setup_commands":[],"harness":"claude","agent":null})",
      R"({"workspace":"/r","branch":null,"base_ref":"HEAD","prompt":"p","setup_commands":["a",],"harness":"codex","agent":null})",
      R"({"workspace":"/r","branch":7,"base_ref":"HEAD","prompt":"p","setup_commands":[],"harness":"codex","agent":null})",
      R"({"workspace":"/r","branch":null,"base_ref":"HEAD","prompt":"p","setup_commands":[1],"harness":"codex","agent":null})",
      R"({"workspace":"/r","branch":null,"base_ref":"HEAD","prompt":"p","setup_commands":[],"harness":"codex","agent":null}x)",
      R"({"workspace":"/r","branch":null,"base_ref":"HEAD","prompt":"p\x","setup_commands":[],"harness":"codex","agent":null})",
      "{",
  };
  // Kept over both rounds. A refused reading may leave it partly filled, and the next case must
  // still come out right; in the second round the long first spec follows the refused "{".
  TaskSpec reused;
  // Each case after each other, so every one meets a record left by a different one.
  for (int round = 0; round < 2; ++round)
    for (const char* text : cases) {
      auto fresh = spec_from_json(text);
      auto read = read_spec(text, reused);
      ASSERT_EQ(read.ok(), fresh.ok()) << text;
      if (!fresh.ok()) {
        EXPECT_EQ(read.error().to_string(), fresh.error().to_string()) << text;
        continue;
      }
      EXPECT_EQ(json::to_text(reused), json::to_text(*fresh)) << text;
    }
}

// Rows read one after another into one task, each member null in one row and set in the next, give what
// converting each row alone gives; a row that does not convert fails as it does.
TEST(TaskRecords, RowsReadIntoOneTaskAreTheRowsConvertedAlone) {
  const std::string spec =
      R"({"workspace":"/r","branch":null,"base_ref":"HEAD","prompt":"p","setup_commands":["a","b"],"harness":"codex","agent":null})";
  const std::string other =
      R"({"workspace":"/s","branch":"b","base_ref":"main","prompt":"q","setup_commands":[],"harness":"acp","agent":"goose"})";
  auto row = [](std::string id, std::string status, std::string spec, std::optional<std::string> worktree,
                std::optional<std::string> branch, std::optional<std::string> error, std::int64_t retries) {
    db::TaskRow r;
    r.id = std::move(id);
    r.workspace_id = "w";
    r.worktree_id = worktree;
    r.worktree_path = worktree;
    r.branch = std::move(branch);
    r.status = std::move(status);
    r.spec = std::move(spec);
    // The retry count also shifts both times, so retries 2 gives 12 and 22. Rows that convert one
    // after another have different counts, and a time left over from the row before would show.
    r.created_at = 10 + retries;
    r.updated_at = 20 + retries;
    r.last_error = std::move(error);
    r.retries = retries;
    return r;
  };
  // The first three rows switch the optional members between set and null, and long strings give
  // way to short ones. Row 4 fails on its state and row 5 on its spec; row 6 then checks that
  // nothing of them stays behind.
  const db::TaskRow rows[] = {
      row("task-1", "running", spec, "/wt/a-very-long-worktree-path", "qz/task-1-branch", std::nullopt, 0),
      row("task-2", "todo", other, std::nullopt, std::nullopt, "cancelled by the user, a long reason", 2),
      row("task-3", "failed", spec, "/wt/c", "b", std::nullopt, 1),
      row("task-4", "cancelled", spec, std::nullopt, std::nullopt, std::nullopt, 0),
      row("task-5", "review", "{", std::nullopt, std::nullopt, std::nullopt, 0),
      row("task-6", "awaiting_input", other, std::nullopt, std::nullopt, std::nullopt, 3),
  };
  // Flattens a task into one text so that a single comparison covers these members. A null shows
  // as "-", which no row holds as a value, so null and an empty string stay apart.
  auto shown = [](const Task& t) {
    return t.id + "|" + std::string(stored_name(t.state)) + "|" + json::to_text(t.spec) + "|" +
           t.worktree_id.value_or("-") + "|" + t.worktree_path.value_or("-") + "|" + t.branch.value_or("-") + "|" +
           t.last_error.value_or("-") + "|" + std::to_string(t.created_at) + "|" + std::to_string(t.updated_at) + "|" +
           std::to_string(t.retries);
  };
  Task reused;
  for (const auto& r : rows) {
    // Filled by position: neighbours of one type, such as created_at and updated_at, could be
    // swapped without a compile error.
    const db::TaskRowView view{r.id,   r.workspace_id, r.worktree_id, r.worktree_path, r.branch, r.status,
                               r.spec, r.created_at,   r.updated_at,  r.last_error,    r.retries};
    auto alone = row_to_task(r);
    auto read = read_task(view, reused);
    ASSERT_EQ(read.ok(), alone.ok()) << r.id;
    if (!alone.ok()) {
      EXPECT_EQ(read.error().to_string(), alone.error().to_string()) << r.id;
      continue;
    }
    EXPECT_EQ(shown(reused), shown(*alone));
  }
}

TEST(TaskRecords, RowConversion) {
  db::TaskRow row;
  row.id = "task-1";
  row.status = "review";
  row.spec = R"({"workspace":"/r","base_ref":"HEAD","prompt":"p","harness":"codex"})";
  row.created_at = 5;
  row.updated_at = 5;
  // The stored count has 64 bits and the conversion keeps the low 32: 4294967299 becomes 3, with
  // no error and no clamping to the maximum.
  row.retries = (std::int64_t{1} << 32) + 3;
  auto t = row_to_task(row);
  ASSERT_TRUE(t.ok());
  EXPECT_EQ(t->state, S::review);
  EXPECT_EQ(t->retries, 3u);

  row.status = "cancelled";
  EXPECT_EQ(row_to_task(row).error().to_string(), "unknown task state \"cancelled\"");
  // Back to a known state, so that the broken spec is the only cause left for the error.
  row.status = "todo";
  row.spec = "{";
  EXPECT_EQ(row_to_task(row).error().contexts().front(), "parsing task spec json");
}

}  // namespace
// A row read as stored gives, for every task definition that reads, the texts that writing its record's members gives,
// viewed where they are stored when the definition is in the writer's own layout and form; it fails where reading
// the row into a record fails, with the same error. Rows meet texts left by the row before.
TEST(TaskRecords, RowsReadAsStoredGiveTheTextsTheirRecordsWrite) {
  struct Case {
    std::string status;
    std::string spec;
    // Whether the prompt should be a view into the row's own spec text; not looked at for rows
    // that fail to convert.
    bool in_place;
  };
  // clang-format off
  const Case cases[] = {
      {"todo", R"({"workspace":"/r","branch":null,"base_ref":"HEAD","prompt":"p","setup_commands":[],"harness":"codex","agent":null})", true},
      {"running", R"({"workspace":"/home/u/caf)" "\xc3\xa9" R"(","branch":"feature/x","base_ref":"main","prompt":"Fix the \"flaky\" test\n\tnow \\ \u0001","setup_commands":["npm ci","make \"all\"",""],"harness":"acp","agent":"goose"})", true},
      {"awaiting_input", R"({"workspace":"/r","branch":null,"base_ref":"HEAD","prompt":"q","setup_commands":["a"],"harness":"claude_code","agent":null})", true},
      // Escapes the writer does not write, other layouts, members left out or added: written again.
      {"review", R"({"workspace":"/r","branch":null,"base_ref":"HEAD","prompt":"caf\u00e9 \/ \u000a","setup_commands":[],"harness":"codex","agent":null})", false},
      {"failed", R"({"workspace":"/r","branch":"b","base_ref":"HEAD","prompt":"p","setup_commands":["\u001F"],"harness":"codex","agent":null})", false},
      {"done", R"({"branch":"b","workspace":"/s","base_ref":"HEAD","prompt":"p","setup_commands":["x"],"harness":"acp","agent":"goo\u0073e"})", false},
      {"todo", R"({"workspace":"/r","base_ref":"HEAD","prompt":"p","harness":"codex"})", false},
      {"queued", R"({"workspace": "/r","branch":null,"base_ref":"HEAD","prompt":"p","setup_commands":[],"harness":"codex","agent":null,"x":1})", false},
      {"landing", R"({"workspace":"/r)" "\xff" R"(","branch":null,"base_ref":"HEAD","prompt":"p","setup_commands":[],"harness":"codex","agent":null})", false},
      // Rows that do not convert.
      {"cancelled", R"({"workspace":"/r","branch":null,"base_ref":"HEAD","prompt":"p","setup_commands":[],"harness":"codex","agent":null})", false},
      {"todo", R"({"workspace":"/r","branch":null,"base_ref":"HEAD","prompt":"p","setup_commands":[],"harness":"claude","agent":null})", false},
      {"todo", R"({"workspace":"/r","branch":null,"base_ref":"HEAD","prompt":"p","setup_commands":[1],"harness":"codex","agent":null})", false},
      {"cancelled", "{", false},
  };
  // clang-format on
  SpecText stored;
  // Kept across all rows together with stored and task, so that each reading meets what the row
  // before left in them.
  std::string scratch;
  Task task;
  for (int round = 0; round < 2; ++round)
    for (const auto& c : cases) {
      const db::TaskRowView row{"task-1",     "w", std::nullopt, std::nullopt, std::nullopt, c.status, c.spec, 1, 2,
                                std::nullopt, 0};
      // Has to run before the checks below: it fills task, whose members, written as JSON, are the
      // expected texts. want itself only tells whether and how the reading failed.
      auto want = read_task(row, task);
      auto got = read_stored_task(row, stored, scratch);
      ASSERT_EQ(got.ok(), want.ok()) << c.spec;
      if (!want.ok()) {
        EXPECT_EQ(got.error().to_string(), want.error().to_string()) << c.spec;
        continue;
      }
      EXPECT_EQ(*got, task.state) << c.spec;
      // These members hold JSON text, not plain values: the prompt p is stored with its quotes, a
      // null branch as the word null, and an empty command list as [].
      EXPECT_EQ(stored.workspace, json::to_text(task.spec.workspace)) << c.spec;
      EXPECT_EQ(stored.branch, json::to_text(task.spec.branch)) << c.spec;
      EXPECT_EQ(stored.base_ref, json::to_text(task.spec.base_ref)) << c.spec;
      EXPECT_EQ(stored.prompt, json::to_text(task.spec.prompt)) << c.spec;
      EXPECT_EQ(stored.setup_commands, json::to_text(task.spec.setup_commands)) << c.spec;
      // harness and agent come decoded, so they are compared with the record's members directly.
      EXPECT_EQ(stored.harness, task.spec.harness) << c.spec;
      EXPECT_EQ(stored.agent, task.spec.agent) << c.spec;
      const bool in_place =
          stored.prompt.data() >= row.spec.data() && stored.prompt.data() < row.spec.data() + row.spec.size();
      EXPECT_EQ(in_place, c.in_place) << c.spec;
    }
}

}  // namespace qz::core::tasks
