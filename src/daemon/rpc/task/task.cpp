#include "daemon/rpc/task/task.hpp"

#include <atomic>

#include "daemon/tasks/runner.hpp"
#include "support/json/writer.hpp"
#include "support/text.hpp"

namespace qz::rpc::task {

namespace {

using core::tasks::TaskState;

// A task object written to either target of the one writer (text for a list, a tree for the answers that
// add to it), so both forms hold the same members in the same order. The method's list writes the same
// members from the stored texts (ListText::add of a StoredTaskView).
template <class Writer>
void write_task(Writer& w, const tasks::TaskView& v) {
  const core::tasks::Task& t = v.task;
  auto opt = [&w](const std::optional<std::string>& s) {
    if (s) w.string(*s);
    else w.null();
  };
  w.begin_object(17);
  w.key("id");
  w.string(t.id);
  w.key("state");
  w.string(core::tasks::stored_name(t.state));
  w.key("attention");
  w.boolean(t.state == TaskState::awaiting_input);
  w.key("workspace_path");
  // Decoded only when it is not UTF-8: most paths are, and need no copy.
  if (text::is_valid_utf8(t.spec.workspace)) w.string(t.spec.workspace);
  else w.string(text::lossy_utf8(t.spec.workspace));
  w.key("agent_id");
  w.string(v.agent_id);
  w.key("prompt");
  w.string(t.spec.prompt);
  w.key("branch");
  opt(t.branch ? t.branch : t.spec.branch);
  w.key("base_ref");
  w.string(t.spec.base_ref);
  w.key("setup_commands");
  w.begin_array(t.spec.setup_commands.size());
  for (const auto& c : t.spec.setup_commands) w.string(c);
  w.end_array();
  w.key("worktree_path");
  opt(t.worktree_path);
  w.key("session_id");
  opt(v.session_id);
  w.key("last_error");
  opt(t.last_error);
  w.key("retries");
  w.u64(t.retries);
  w.key("created_at_ms");
  w.i64(t.created_at);
  w.key("updated_at_ms");
  w.i64(t.updated_at);
  w.end_object();
}

json::Value task_tree(const tasks::TaskView& v) {
  json::TreeWriter w;
  write_task(w, v);
  return w.take();
}

json::Value wrapped(json::Value task) {
  json::Value out = json::Value::object();
  out["task"] = std::move(task);
  return out;
}

// `runner` is kept until its operation is done.
rt::awaitable<Outcome> answered(RunnerPtr runner, rt::awaitable<Result<tasks::TaskView>> op) {
  auto done = co_await std::move(op);
  (void)runner;
  if (!done.ok()) co_return engine_failure(done.error());
  co_return task_answer(*done);
}

// The list's text as its tasks come, each written where it stays: {"tasks":[...]}.
class ListText {
 public:
  ListText() {
    // Room for a list as long as the last one, so a long list is not copied as it grows.
    out_.reserve(last_size_.load(std::memory_order_relaxed));
    w_.verbatim(R"({"tasks":[)");
  }
  ListText(const ListText&) = delete;
  ListText& operator=(const ListText&) = delete;

  void add(const tasks::TaskView& v) {
    separate();
    write_task(w_, v);
  }
  // The members write_task writes, in its order, from the stored texts: the keys with their punctuation
  // written as constant pieces, the task definition's members copied as stored.
  void add(const tasks::StoredTaskView& v) {
    const core::db::TaskRowView& row = v.task.row;
    auto opt = [this](std::optional<std::string_view> s) {
      if (s) w_.string(*s);
      else w_.verbatim("null");
    };
    separate();
    w_.verbatim(R"({"id":)");
    w_.string(row.id);
    w_.verbatim(R"(,"state":")");
    w_.verbatim(core::tasks::stored_name(v.task.state));
    w_.verbatim(v.task.state == TaskState::awaiting_input ? R"(","attention":true,"workspace_path":)"
                                                          : R"(","attention":false,"workspace_path":)");
    w_.verbatim(v.task.spec.workspace);
    w_.verbatim(R"(,"agent_id":)");
    w_.string(v.agent_id);
    w_.verbatim(R"(,"prompt":)");
    w_.verbatim(v.task.spec.prompt);
    w_.verbatim(R"(,"branch":)");
    if (row.branch) w_.string(*row.branch);
    else w_.verbatim(v.task.spec.branch);
    w_.verbatim(R"(,"base_ref":)");
    w_.verbatim(v.task.spec.base_ref);
    w_.verbatim(R"(,"setup_commands":)");
    w_.verbatim(v.task.spec.setup_commands);
    w_.verbatim(R"(,"worktree_path":)");
    opt(row.worktree_path);
    w_.verbatim(R"(,"session_id":)");
    opt(v.session_id);
    w_.verbatim(R"(,"last_error":)");
    opt(row.last_error);
    w_.verbatim(R"(,"retries":)");
    w_.u64(static_cast<std::uint32_t>(static_cast<std::uint64_t>(row.retries)));
    w_.verbatim(R"(,"created_at_ms":)");
    w_.i64(row.created_at);
    w_.verbatim(R"(,"updated_at_ms":)");
    w_.i64(row.updated_at);
    w_.verbatim("}");
  }
  std::string finish() && {
    w_.verbatim("]}");
    w_.flush();
    last_size_.store(out_.size() + out_.size() / 8, std::memory_order_relaxed);
    return std::move(out_);
  }

 private:
  void separate() {
    if (!first_) w_.verbatim(",");
    first_ = false;
  }

  bool first_ = true;
  static inline std::atomic<std::size_t> last_size_{0};
  std::string out_;
  json::TextWriter w_{out_, json::Layout::compact};
};

}  // namespace

std::string list_text(const std::vector<tasks::TaskView>& tasks) {
  ListText text;
  for (const auto& t : tasks) text.add(t);
  return std::move(text).finish();
}

json::Value task_answer(const tasks::TaskView& task) { return wrapped(task_tree(task)); }

json::Value task_answer(const tasks::TaskDetail& task) {
  json::Value t = task_tree(task.view);
  json::Value evs = json::Value::array();
  for (const auto& e : task.events) {
    json::Value o = json::Value::object();
    o["at_ms"] = e.at < 0 ? 0 : e.at;
    o["kind"] = e.kind;
    o["detail"] = e.detail ? json::Value(*e.detail) : json::Value(nullptr);
    evs.push_back(std::move(o));
  }
  t["events"] = std::move(evs);
  return wrapped(std::move(t));
}

rt::awaitable<Outcome> list(RunnerPtr runner, NoParams) {
  // Written as the rows are read, on the blocking pool: no task is kept.
  auto text = std::make_shared<ListText>();
  auto listing = runner->each_stored([text](const tasks::StoredTaskView& v) { text->add(v); });
  auto done = co_await std::move(listing);
  if (!done.ok()) co_return engine_failure(done.error());
  co_return Outcome::text(std::move(*text).finish());
}

rt::awaitable<Outcome> get(RunnerPtr runner, pp::TaskGetParams p) {
  auto reading = runner->get(std::move(p.task_id));
  auto got = co_await std::move(reading);
  if (!got.ok()) co_return engine_failure(got.error());
  co_return task_answer(*got);
}

rt::awaitable<Outcome> create(RunnerPtr runner, pp::TaskCreateParams p) {
  auto op = runner->create_task(std::move(p));
  return answered(std::move(runner), std::move(op));
}

rt::awaitable<Outcome> start(RunnerPtr runner, pp::TaskStartParams p) {
  auto op = runner->start(std::move(p.task_id));
  return answered(std::move(runner), std::move(op));
}

rt::awaitable<Outcome> retry(RunnerPtr runner, pp::TaskRetryParams p) {
  auto op = runner->retry(std::move(p.task_id));
  return answered(std::move(runner), std::move(op));
}

rt::awaitable<Outcome> cancel(RunnerPtr runner, pp::TaskCancelParams p) {
  auto op = runner->cancel(std::move(p.task_id));
  return answered(std::move(runner), std::move(op));
}

}  // namespace qz::rpc::task
