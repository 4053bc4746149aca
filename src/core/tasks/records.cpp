/*
 * Converts task rows and their JSON specs into records, and holds the state names and the table of
 * legal moves. A spec is first matched byte for byte against the layout the writer produces, which
 * avoids building a JSON tree; any mismatch falls back to the general parser, which also supplies
 * the error. Two such matchers exist: one decodes into a reusable TaskSpec, the other only takes
 * views of the text. Both spell out the writer's key order, so a change to the spec's members has
 * to reach both, or every row takes the slow path or fails.
 */
#include "core/tasks/records.hpp"

#include <array>
#include <chrono>
#include <filesystem>

#include "core/worktree/git.hpp"
#include "support/json/exact.hpp"
#include "support/json/json.hpp"
#include "support/text.hpp"

namespace qz::core::tasks {

namespace {

struct Names {
  TaskState state;
  std::string_view stored;
  std::string_view message;
};

// Indexed by the enum's numeric value in stored_name and message_name, so the rows must keep the
// order in which TaskState declares its states.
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

// Matches the stored spelling exactly: "queued" is found, "Queued" gives nullopt.
std::optional<TaskState> state_from_stored(std::string_view text) {
  for (const auto& n : kNames)
    if (n.stored == text) return n.state;
  return std::nullopt;
}

bool is_legal(TaskState from, TaskState to) {
  using S = TaskState;
  // Comes before the switch, so failed to failed is legal too, and the cases below list only the
  // other targets.
  if (to == S::failed) return from != S::done;
  switch (from) {
    case S::todo: return to == S::queued;
    case S::queued: return to == S::preparing;
    // Preparing to itself is legal because prepare_execution claims a task that is already
    // preparing by the same move as a queued one.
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
  // A path can hold arbitrary bytes, while JSON text has to be UTF-8, so such a workspace is
  // refused instead of being stored altered.
  if (!text::is_valid_utf8(spec.workspace)) return Error("path contains invalid UTF-8 characters");
  return json::to_text(spec);
}

Result<TaskSpec> spec_from_json(std::string_view text) { return json::from_text<TaskSpec>(text); }

namespace {

// null, or the rest of a string after its opening quote.
bool optional_text(json::ExactReader& r, std::optional<std::string>& out) {
  // Only the bare word means absent; a quoted "null" is read as a four-letter string.
  if (r.lit("null")) {
    out.reset();
    return true;
  }
  if (!r.lit("\"")) return false;
  if (!out) out.emplace();
  return r.text(*out);
}

// The rest of an array of strings after its opening bracket, each read into the room `out` has.
bool texts(json::ExactReader& r, std::vector<std::string>& out) {
  std::size_t n = 0;
  if (!r.lit("]")) {
    do {
      if (!r.lit("\"")) return false;
      if (n == out.size()) out.emplace_back();
      if (!r.text(out[n++])) return false;
    } while (r.lit(","));
    if (!r.lit("]")) return false;
  }
  // Drops strings left from the previous record: with three in `out` and an array of one, the
  // first is overwritten and the other two go.
  out.resize(n);
  return true;
}

bool harness_named(std::string_view name, protocol::ids::Harness& out) {
  auto h = json::enum_from_name<protocol::ids::Harness>(name);
  if (h) out = *h;
  return h.has_value();
}

// `into` read from a spec laid out exactly as spec_to_json writes it; false for any other layout, which
// spec_from_json then reads (or refuses).
bool read_written_spec(std::string_view text, TaskSpec& into) {
  // The chain stops at the first mismatch with the earlier members already overwritten, so after
  // false `into` is a mix of old and new until read_spec replaces it whole.
  json::ExactReader r(text);
  std::string_view harness;
  return r.lit(R"({"workspace":")") && r.text(into.workspace) && r.lit(R"(,"branch":)") &&
         optional_text(r, into.branch) && r.lit(R"(,"base_ref":")") && r.text(into.base_ref) &&
         r.lit(R"(,"prompt":")") && r.text(into.prompt) && r.lit(R"(,"setup_commands":[)") &&
         texts(r, into.setup_commands) && r.lit(R"(,"harness":")") && r.plain(harness) &&
         harness_named(harness, into.harness) && r.lit(R"(,"agent":)") && optional_text(r, into.agent) && r.lit("}") &&
         r.end();
}

// The rest of an array of strings after its opening bracket, each in the writer's own form.
bool written_strings(json::ExactReader& r) {
  std::string_view s;
  if (r.lit("]")) return true;
  do {
    if (!r.written_string(s)) return false;
  } while (r.lit(","));
  return r.lit("]");
}

// The members of a spec laid out exactly as spec_to_json writes it, viewed in `text`; false for any other.
bool view_written_spec(std::string_view text, SpecText& into) {
  json::ExactReader r(text);
  if (!r.lit(R"({"workspace":)") || !r.written_string(into.workspace) || !r.lit(R"(,"branch":)")) return false;
  // Views a literal, not `text`, and stands for JSON null; a branch really named null keeps its
  // quotes and so stays distinct.
  if (r.lit("null")) into.branch = "null";
  else if (!r.written_string(into.branch)) return false;
  if (!r.lit(R"(,"base_ref":)") || !r.written_string(into.base_ref) || !r.lit(R"(,"prompt":)") ||
      !r.written_string(into.prompt) || !r.lit(R"(,"setup_commands":)"))
    return false;
  // Taken before the opening bracket, so the view is the whole array: for
  // `"setup_commands":["a","b"]` it is `["a","b"]`, and for an empty one `[]`.
  const std::size_t commands = r.offset();
  if (!r.lit("[") || !written_strings(r)) return false;
  into.setup_commands = text.substr(commands, r.offset() - commands);
  std::string_view harness;
  return r.lit(R"(,"harness":")") && r.plain(harness) && harness_named(harness, into.harness) &&
         r.lit(R"(,"agent":)") && optional_text(r, into.agent) && r.lit("}") && r.end();
}

// Assigning into an existing string keeps its buffer for the next row; an absent value gives the
// buffer up.
void assign(std::optional<std::string>& out, std::optional<std::string_view> v) {
  if (!v) out.reset();
  else if (out) out->assign(*v);
  else out.emplace(*v);
}

}  // namespace

Result<void> read_spec(std::string_view text, TaskSpec& into) {
  if (read_written_spec(text, into)) return ok();
  auto spec = spec_from_json(text);
  if (!spec.ok()) return std::move(spec).error();
  into = std::move(*spec);
  return ok();
}

// The spec is read before the status is checked, so on failure `into` may hold the new spec beside
// the previous row's id and state. Use it only after success.
Result<void> read_task(const db::TaskRowView& row, Task& into) {
  if (auto spec = read_spec(row.spec, into.spec); !spec.ok())
    return std::move(spec).context("parsing task spec json").error();
  auto state = state_from_stored(row.status);
  if (!state) return Error(ErrorKind::parse, "unknown task state " + worktree::debug_quote(row.status));
  into.id.assign(row.id);
  into.state = *state;
  assign(into.worktree_id, row.worktree_id);
  assign(into.worktree_path, row.worktree_path);
  assign(into.branch, row.branch);
  assign(into.last_error, row.last_error);
  into.created_at = row.created_at;
  into.updated_at = row.updated_at;
  into.retries = static_cast<std::uint32_t>(static_cast<std::uint64_t>(row.retries));
  return ok();
}

// On success the views in `spec` point into `row.spec` or into `scratch`, so they last only while
// that text is alive and unchanged; reusing `scratch` for another row ends them.
Result<TaskState> read_stored_task(const db::TaskRowView& row, SpecText& spec, std::string& scratch) {
  if (!view_written_spec(row.spec, spec)) {
    // Laid out another way, or with escapes the writer does not write: its members as the writer writes them.
    TaskSpec decoded;
    if (auto read = read_spec(row.spec, decoded); !read.ok())
      return std::move(read).context("parsing task spec json").error();
    // Writing the decoded spec again normalises key order, spacing and escapes and fills in a
    // missing `setup_commands` as `[]`, so the second match should succeed.
    scratch = json::to_text(decoded);
    if (!view_written_spec(scratch, spec))
      return Error("the task's definition does not read back in its own layout").context("parsing task spec json");
  }
  auto state = state_from_stored(row.status);
  if (!state) return Error(ErrorKind::parse, "unknown task state " + worktree::debug_quote(row.status));
  return *state;
}

Result<Task> row_to_task(db::TaskRow row) {
  // Filled by position, so the order must follow TaskRowView's members. The view borrows from
  // `row`, which lives until read_task has copied the texts into `t`.
  db::TaskRowView view{row.id,   row.workspace_id, row.worktree_id, row.worktree_path, row.branch, row.status,
                       row.spec, row.created_at,   row.updated_at,  row.last_error,    row.retries};
  Task t;
  QZ_TRY_VOID(read_task(view, t));
  return t;
}

std::int64_t now_ms() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  if (since.count() < 0) return 0;
  return std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
}

bool path_present(const std::string& path) {
  // Follows symbolic links, so a link whose target is gone counts as absent. The error code form
  // reports failure without throwing.
  std::error_code ec;
  (void)std::filesystem::status(path, ec);
  return !ec;
}

std::string chain_text(const Error& e) { return e.to_string(); }

}  // namespace qz::core::tasks
