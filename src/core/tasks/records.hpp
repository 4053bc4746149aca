#pragma once
// What a background task is and how it is stored: its nine states and the one table of legal moves, its
// spec (kept as JSON in `task.spec`), the record read back from a row, and its history entries. Nothing here
// blocks or locks.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/db/rows.hpp"
#include "protocol/ids.hpp"
#include "support/error.hpp"
#include "support/json/record.hpp"

namespace qz::core::tasks {

enum class TaskState { todo, queued, preparing, running, awaiting_input, review, landing, done, failed };

// "awaiting_input": the `status` column and the details of "transition" events.
std::string_view stored_name(TaskState s);
// "AwaitingInput": the name error messages use.
std::string_view message_name(TaskState s);
std::optional<TaskState> state_from_stored(std::string_view text);
// Whether `from -> to` is a move the state machine allows. A move to failed is legal from every state but done.
bool is_legal(TaskState from, TaskState to);

struct TaskSpec {
  std::string workspace;  // the repository's main checkout
  std::optional<std::string> branch;
  std::string base_ref;
  std::string prompt;
  std::vector<std::string> setup_commands;
  protocol::ids::Harness harness = protocol::ids::Harness::codex;
  std::optional<std::string> agent;
};
QZ_JSON_RECORD(TaskSpec, (workspace, branch, base_ref, prompt, setup_commands, harness, agent),
               .defaulted("setup_commands"))

// Compact, all seven keys in their fixed order, null for an absent branch or agent.
Result<std::string> spec_to_json(const TaskSpec& spec);
// Unknown keys are ignored; "workspace", "base_ref", "prompt" and "harness" are required.
Result<TaskSpec> spec_from_json(std::string_view text);
// The same reading into `into`, whose storage is reused: a spec laid out as spec_to_json writes it is read
// with no tree and nothing allocated that `into` already holds room for; any other text as spec_from_json
// reads it, with its failures.
Result<void> read_spec(std::string_view text, TaskSpec& into);

struct Task {
  std::string id;
  TaskSpec spec;
  TaskState state = TaskState::todo;
  std::optional<std::string> worktree_id;
  std::optional<std::string> worktree_path;
  std::optional<std::string> branch;
  std::optional<std::string> last_error;
  std::int64_t created_at = 0;
  std::int64_t updated_at = 0;
  std::uint32_t retries = 0;  // also the retry generation one execution compares
};

struct TaskEvent {
  std::string kind;
  std::optional<std::string> detail;
  std::int64_t at = 0;
};

struct ReconcileSummary {
  std::vector<std::string> interrupted;
  std::vector<std::pair<std::string, TaskState>> landing_resolved;
};

// The only way a stored row becomes a record: an unreadable spec fails with the context "parsing task spec
// json", an unknown status with `unknown task state "..."`.
Result<Task> row_to_task(db::TaskRow row);
// The same conversion of a row read in place into `into`, every member overwritten and its storage reused:
// a list reads its rows one after another into one record.
Result<void> read_task(const db::TaskRowView& row, Task& into);

// A spec's members as JSON text in the writer's own form (support/json/written.hpp), for a caller that passes
// them on as they stand: `branch` a string or null, `setup_commands` an array of strings. The harness and the
// agent are decoded.
struct SpecText {
  std::string_view workspace, branch, base_ref, prompt, setup_commands;
  protocol::ids::Harness harness = protocol::ids::Harness::codex;
  std::optional<std::string> agent;
};

// A row read in place as it is stored: its texts, its state and its spec's members as text.
struct StoredTask {
  const db::TaskRowView& row;
  TaskState state;
  const SpecText& spec;
};

// read_task's conversion, failing where it fails, with the task definition's members left as text in `spec`:
// a definition laid out as spec_to_json writes it, its strings in the writer's own form, is viewed where it is
// stored; any other is read and written again into `scratch`, which `spec` then views. The same texts either way as
// writing the members of read_task's record gives.
Result<TaskState> read_stored_task(const db::TaskRowView& row, SpecText& spec, std::string& scratch);

// Wall-clock milliseconds since the epoch; 0 for a clock before it.
std::int64_t now_ms();

// Whether the path's metadata can be read; any error counts as absent.
bool path_present(const std::string& path);

// The error with every context phrase, outermost first, joined by ": ".
std::string chain_text(const Error& e);

}  // namespace qz::core::tasks
