#include "core/tasks/records.hpp"

#include <array>
#include <chrono>
#include <filesystem>

#include "core/worktree/git.hpp"
#include "support/json/json.hpp"
#include "support/text.hpp"

namespace qz::core::tasks {

namespace {

struct Names {
  TaskState state;
  std::string_view stored;
  std::string_view message;
};

constexpr std::array<Names, 9> kNames{{
    {TaskState::todo, "todo", "Todo"},
    {TaskState::queued, "queued", "Queued"},
    {TaskState::preparing, "preparing", "Preparing"},
    {TaskState::running, "running", "Running"},
    {TaskState::awaiting_input, "awaiting_input", "AwaitingInput"},
    {TaskState::review, "review", "Review"},
    {TaskState::landing, "landing", "Landing"},
    {TaskState::done, "done", "Done"},
    {TaskState::failed, "failed", "Failed"},
}};

}  // namespace

std::string_view stored_name(TaskState s) { return kNames[static_cast<std::size_t>(s)].stored; }
std::string_view message_name(TaskState s) { return kNames[static_cast<std::size_t>(s)].message; }

std::optional<TaskState> state_from_stored(std::string_view text) {
  for (const auto& n : kNames)
    if (n.stored == text) return n.state;
  return std::nullopt;
}

bool is_legal(TaskState from, TaskState to) {
  using S = TaskState;
  if (to == S::failed) return from != S::done;
  switch (from) {
    case S::todo: return to == S::queued;
    case S::queued: return to == S::preparing;
    case S::preparing: return to == S::preparing || to == S::running;
    case S::running: return to == S::awaiting_input || to == S::review;
    case S::awaiting_input: return to == S::running;
    case S::review: return to == S::landing;
    case S::landing: return to == S::review || to == S::done;
    case S::done: return false;
    case S::failed: return to == S::queued || to == S::preparing;
  }
  return false;
}

Result<std::string> spec_to_json(const TaskSpec& spec) {
  if (!text::is_valid_utf8(spec.workspace)) return Error("path contains invalid UTF-8 characters");
  return json::to_text(spec);
}

Result<TaskSpec> spec_from_json(std::string_view text) { return json::from_text<TaskSpec>(text); }

Result<Task> row_to_task(db::TaskRow row) {
  auto spec = spec_from_json(row.spec);
  if (!spec.ok()) return std::move(spec).context("parsing task spec json").error();
  auto state = state_from_stored(row.status);
  if (!state) return Error(ErrorKind::parse, "unknown task state " + worktree::debug_quote(row.status));
  Task t;
  t.id = std::move(row.id);
  t.spec = std::move(*spec);
  t.state = *state;
  t.worktree_id = std::move(row.worktree_id);
  t.worktree_path = std::move(row.worktree_path);
  t.branch = std::move(row.branch);
  t.last_error = std::move(row.last_error);
  t.created_at = row.created_at;
  t.updated_at = row.updated_at;
  t.retries = static_cast<std::uint32_t>(static_cast<std::uint64_t>(row.retries));
  return t;
}

std::int64_t now_ms() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  if (since.count() < 0) return 0;
  return std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
}

bool path_present(const std::string& path) {
  std::error_code ec;
  (void)std::filesystem::status(path, ec);
  return !ec;
}

std::string chain_text(const Error& e) { return e.to_string(); }

}  // namespace qz::core::tasks
