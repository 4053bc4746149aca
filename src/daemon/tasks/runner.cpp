#include "daemon/tasks/runner.hpp"

#include <filesystem>

#include "adapters/agents/def.hpp"
#include "adapters/family.hpp"
#include "adapters/harness.hpp"
#include "core/db/db.hpp"
#include "daemon/harness/registry/resolve.hpp"
#include "daemon/engine/base/error.hpp"
#include "daemon/switches/switches.hpp"
#include "support/log.hpp"
#include "support/rt/rt.hpp"
#include "support/rt/task.hpp"
#include "support/text.hpp"
#include "sys/fs.hpp"

namespace qz::tasks {

namespace fsys = std::filesystem;
using core::tasks::message_name;

namespace {

constexpr std::string_view target = "qz::tasks";

bool is_final(TaskState s) {
  return s == TaskState::review || s == TaskState::landing || s == TaskState::done || s == TaskState::failed;
}

// The summary's two lists in their debug form.
std::pair<std::string, std::string> summary_fields(const core::tasks::ReconcileSummary& s) {
  std::string interrupted = "[";
  for (const auto& id : s.interrupted) interrupted += (interrupted.size() > 1 ? ", \"" : "\"") + id + "\"";
  interrupted += "]";
  std::string landing = "[";
  for (const auto& [id, st] : s.landing_resolved)
    landing += std::string(landing.size() > 1 ? ", " : "") + "(\"" + id + "\", " + std::string(message_name(st)) + ")";
  landing += "]";
  return {interrupted, landing};
}

}  // namespace

// One driver's working state; nothing of it is kept: the task row and the chat's log are the durable state.
struct TaskRunner::Driver {
  std::string id;
  std::uint32_t execution = 0;
  Task task;
  std::string session_id;
  std::string turn_id;
  std::uint64_t since_seq = 0;
};

Result<std::shared_ptr<TaskRunner>> TaskRunner::create(rt::Executor ex, std::shared_ptr<TaskSessions> sessions,
                                                       const fsys::path& data_dir,
                                                       core::worktree::WorktreeManager worktrees, Options options,
                                                       std::shared_ptr<core::db::TaskStore> shared_db) {
  if (auto made = sys::create_private_dirs(data_dir); !made.ok())
    return std::move(made).context("creating data dir " + data_dir.string()).error();
  QZ_TRY(auto lock, core::tasks::acquire_lock(data_dir));
  // A second connection of the same process would take writes the daemon's connection then meets as a stale
  // snapshot; the daemon's own is shared instead.
  if (!shared_db) {
    auto db = core::db::Db::open(data_dir / "qz.sqlite3");
    if (!db.ok()) return std::move(db).context("opening task db").error();
    shared_db = std::make_shared<core::db::TaskStore>(std::move(*db));
  }
  auto engine = std::make_shared<TaskEngine>(data_dir, std::move(lock), std::move(shared_db), std::move(worktrees));
  return std::make_shared<TaskRunner>(std::move(ex), std::move(sessions), std::move(engine), options);
}

void TaskRunner::boot() {
  auto summary = engine_->boot_reconcile();
  if (!summary.ok()) {
    log::error(target, "task boot_reconcile failed: " + summary.error().to_string());
  } else if (!summary->interrupted.empty() || !summary->landing_resolved.empty()) {
    const auto [interrupted, landing] = summary_fields(*summary);
    log::info(target, "task boot_reconcile swept interrupted/landing tasks",
              {log::kv("interrupted", interrupted), log::kv("landing_resolved", landing)});
  }
  auto tasks = engine_->list();
  if (!tasks.ok()) {
    log::error(target, "task list on boot failed: " + tasks.error().to_string());
    return;
  }
  for (const auto& t : *tasks) {
    if (t.state != TaskState::queued) continue;
    log::info(target, "boot first-tick: resuming Queued task", {log::kv("task", t.id)});
    spawn_driver(t.id, t.retries);
  }
}

rt::awaitable<void> TaskRunner::stop() {
  auto stopping = drivers_.stop();
  co_await std::move(stopping);
}

std::optional<std::string> TaskRunner::session_of(const Task& t) {
  std::lock_guard lk(active_mu_);
  if (auto it = active_sessions_.find(t.id); it != active_sessions_.end() && it->second.second == t.retries)
    return it->second.first;
  return std::nullopt;
}

bool TaskRunner::session_into(std::string_view id, std::uint32_t execution, std::string& key, std::string& out) {
  std::lock_guard lk(active_mu_);
  // Most tasks run in no chat: no key is made for them.
  if (active_sessions_.empty()) return false;
  key.assign(id);
  auto it = active_sessions_.find(key);
  if (it == active_sessions_.end() || it->second.second != execution) return false;
  out.assign(it->second.first);
  return true;
}

TaskView TaskRunner::view(Task task) {
  TaskView v{std::move(task), {}, {}};
  fill_view(v);
  return v;
}

void TaskRunner::fill_view(TaskView& v) {
  v.session_id = session_of(v.task);
  v.agent_id = adapters::harness::agent_id(v.task.spec.harness, v.task.spec.agent);
}

Result<void> TaskRunner::require_setup_allowed(const Task& task) {
  if (!task.spec.setup_commands.empty() && pty::DISABLED.load())
    return engine::invalid_params("task " + task.id +
                                  " has setup_commands, which is turned off on this gateway (--no-terminal)");
  return ok();
}

std::shared_ptr<rt::Mutex> TaskRunner::startup_gate(const std::string& id) {
  std::lock_guard lk(gates_mu_);
  auto& gate = startup_gates_[id];
  if (!gate) gate = std::make_shared<rt::Mutex>();
  return gate;
}

// ---- client operations

rt::awaitable<Result<std::vector<TaskView>>> TaskRunner::list() {
  auto out = std::make_shared<std::vector<TaskView>>();
  auto listing = each([out](const TaskView& v) { out->push_back(v); });
  auto done = co_await std::move(listing);
  if (!done.ok()) co_return std::move(done).error();
  co_return std::move(*out);
}

rt::awaitable<Result<void>> TaskRunner::each(std::function<void(const TaskView&)> visit) {
  auto self = shared_from_this();
  auto listing = rt::spawn_blocking([self, visit = std::move(visit)]() -> Result<void> {
    TaskView v;
    // Each row's record is swapped into the view, whose previous contents the next row is read into.
    auto walked = self->engine_->each([&](Task& t) {
      std::swap(v.task, t);
      self->fill_view(v);
      visit(v);
    });
    if (!walked.ok()) return engine::adapter_err(walked.error());
    return ok();
  });
  auto out = co_await std::move(listing);
  co_return out;
}

rt::awaitable<Result<void>> TaskRunner::each_stored(std::function<void(const StoredTaskView&)> visit) {
  auto self = shared_from_this();
  auto listing = rt::spawn_blocking([self, visit = std::move(visit)]() -> Result<void> {
    // The agent id of the last harness and agent seen: a list's tasks mostly share a few.
    std::optional<std::pair<protocol::ids::Harness, std::optional<std::string>>> agent_of;
    std::string agent_id, key, session;
    auto walked = self->engine_->each_stored([&](const core::tasks::StoredTask& t) {
      if (!agent_of || agent_of->first != t.spec.harness || agent_of->second != t.spec.agent) {
        agent_of.emplace(t.spec.harness, t.spec.agent);
        agent_id = adapters::harness::agent_id(t.spec.harness, t.spec.agent);
      }
      // The execution a chat belongs to is the row's retry generation, as the record holds it.
      const auto execution = static_cast<std::uint32_t>(static_cast<std::uint64_t>(t.row.retries));
      std::optional<std::string_view> in_chat;
      if (self->session_into(t.row.id, execution, key, session)) in_chat = session;
      visit(StoredTaskView{t, agent_id, in_chat});
    });
    if (!walked.ok()) return engine::adapter_err(walked.error());
    return ok();
  });
  auto out = co_await std::move(listing);
  co_return out;
}

rt::awaitable<Result<TaskDetail>> TaskRunner::get(std::string id) {
  auto self = shared_from_this();
  auto reading = rt::spawn_blocking([self, id]() -> Result<TaskDetail> {
    auto task = self->engine_->get(id);
    if (!task.ok()) return engine::adapter_err(task.error());
    if (!*task) return engine::not_found("no such task: " + id);
    auto events = self->engine_->events(id);
    if (!events.ok()) return engine::adapter_err(events.error());
    return TaskDetail{self->view(std::move(**task)), std::move(*events)};
  });
  auto out = co_await std::move(reading);
  co_return out;
}

rt::awaitable<Result<TaskView>> TaskRunner::create_task(protocol::params::TaskCreateParams p) {
  auto resolved = agent_registry::resolve(p.agent_id ? *p.agent_id : agent_registry::default_agent_id());
  if (!resolved.ok()) co_return engine::invalid_params(resolved.error().message());
  std::vector<std::string> setup = p.setup_command_list();
  const protocol::ids::Harness harness = resolved->harness;
  const bool acp = harness == protocol::ids::Harness::acp;
  if (acp && resolved->agent && pty::DISABLED.load()) {
    const auto* row = adapters::agents::find(*resolved->agent);
    if (row == nullptr || row->registry() == nullptr)
      co_return engine::invalid_params("an unlisted ACP agent command is turned off on this gateway (--no-terminal)");
  }
  if (!setup.empty() && pty::DISABLED.load())
    co_return engine::invalid_params("task.create with setup_commands is turned off on this gateway (--no-terminal)");
  core::tasks::TaskSpec spec;
  spec.workspace = p.workspace_path;
  spec.branch = p.branch;
  spec.base_ref = p.base_ref.value_or("HEAD");
  spec.prompt = p.prompt;
  spec.setup_commands = std::move(setup);
  spec.harness = harness;
  if (acp) spec.agent = resolved->agent;
  auto self = shared_from_this();
  auto creating = rt::spawn_blocking([self, spec = std::move(spec)]() mutable -> Result<TaskView> {
    std::error_code ec;
    // A NUL byte would make the system see a shorter path than the one named.
    if (sys::has_nul(spec.workspace) || !fsys::is_directory(spec.workspace, ec))
      return engine::invalid_params("workspace_path `" + spec.workspace + "` is not a directory");
    auto made = self->engine_->create(std::move(spec));
    if (!made.ok()) return engine::adapter_err(made.error());
    return self->view(std::move(*made));
  });
  auto out = co_await std::move(creating);
  co_return out;
}

rt::awaitable<Result<TaskView>> TaskRunner::start(std::string id) {
  auto self = shared_from_this();
  auto starting = rt::spawn_blocking([self, id]() -> Result<std::uint32_t> {
    auto task = self->engine_->get(id);
    if (!task.ok()) return engine::internal(task.error().to_string());
    if (!*task) return engine::not_found("no such task: " + id);
    QZ_TRY_VOID(self->require_setup_allowed(**task));
    if ((*task)->state == TaskState::todo) {
      auto queued = self->engine_->enqueue(id);
      if (!queued.ok()) return engine::internal(queued.error().to_string());
      return queued->retries;
    }
    if ((*task)->state == TaskState::queued) return (*task)->retries;
    return engine::invalid_params("cannot start task " + id + " in state " + std::string(message_name((*task)->state)) +
                                  " (only Todo/Queued)");
  });
  auto execution = co_await std::move(starting);
  if (!execution.ok()) co_return std::move(execution).error();
  spawn_driver(id, *execution);
  auto reading = rt::spawn_blocking([self, id]() -> Result<TaskView> {
    auto task = self->engine_->get(id);
    if (!task.ok()) return engine::internal(task.error().to_string());
    if (!*task) return engine::not_found("no such task: " + id);
    return self->view(std::move(**task));
  });
  auto out = co_await std::move(reading);
  co_return out;
}

rt::awaitable<Result<TaskView>> TaskRunner::retry(std::string id) {
  auto self = shared_from_this();
  auto retrying = rt::spawn_blocking([self, id]() -> Result<Task> {
    auto task = self->engine_->get(id);
    if (!task.ok()) return engine::internal(task.error().to_string());
    if (*task) QZ_TRY_VOID(self->require_setup_allowed(**task));
    SetupRunningGuard busy = self->sessions_->setup_running();
    auto retried = self->engine_->retry(id);
    if (!retried.ok()) return engine::adapter_err(retried.error());
    return std::move(*retried);
  });
  auto retried = co_await std::move(retrying);
  if (!retried.ok()) co_return std::move(retried).error();
  // The answer is of the retried task before its driver runs: on another worker the driver may already have
  // made the new execution's chat, which is not this answer's.
  const std::uint32_t execution = retried->retries;
  TaskView out = view(std::move(*retried));
  spawn_driver(id, execution);
  co_return out;
}

rt::awaitable<Result<TaskView>> TaskRunner::cancel(std::string id) {
  auto self = shared_from_this();
  auto gate = startup_gate(id);
  auto locking = gate->lock();
  rt::MutexGuard held = co_await std::move(locking);
  auto cancelling = rt::spawn_blocking([self, id]() -> Result<Task> {
    auto c = self->engine_->cancel(id);
    if (!c.ok()) return engine::adapter_err(c.error());
    return std::move(*c);
  });
  auto cancelled = co_await std::move(cancelling);
  if (!cancelled.ok()) co_return std::move(cancelled).error();
  std::optional<std::string> session;
  {
    std::lock_guard lk(active_mu_);
    if (auto it = active_sessions_.find(id); it != active_sessions_.end()) {
      session = it->second.first;
      active_sessions_.erase(it);
    }
  }
  if (session) {
    // A failed archive does not fail the cancel: the task is failed either way.
    auto archiving = sessions_->archive(*session);
    auto archived = co_await std::move(archiving);
    (void)archived;
  }
  co_return view(std::move(*cancelled));
}

// ---- drivers

void TaskRunner::spawn_driver(std::string id, std::uint32_t execution) {
  const std::string key = id + "/" + std::to_string(execution);
  {
    std::lock_guard lk(drivers_mu_);
    if (!live_drivers_.insert(key).second) return;
  }
  auto self = shared_from_this();
  auto handle = drivers_.spawn(
      ex_, [self, id = std::move(id), execution]() -> rt::awaitable<void> { co_await self->drive(id, execution); });
  if (!handle) driver_ended(key.substr(0, key.rfind('/')), execution);
}

void TaskRunner::driver_ended(const std::string& id, std::uint32_t execution) {
  std::lock_guard lk(drivers_mu_);
  live_drivers_.erase(id + "/" + std::to_string(execution));
}

rt::awaitable<Result<std::optional<Task>>> TaskRunner::read(std::string id) {
  auto engine = engine_;
  auto reading = rt::spawn_blocking([engine, id] { return engine->get(id); });
  auto task = co_await std::move(reading);
  co_return task;
}

rt::awaitable<bool> TaskRunner::try_advance(std::string id, std::uint32_t execution, TaskState from, TaskState to,
                                            std::string detail) {
  auto engine = engine_;
  auto moving = rt::spawn_blocking([engine, id, execution, from, to, detail] {
    return engine->advance_cas_execution(id, from, execution, to, detail);
  });
  auto moved = co_await std::move(moving);
  if (moved.ok()) co_return false;
  const std::string to_name(message_name(to));
  log::info(target, "driver stopping: advance rejected (" + moved.error().to_string() + ")",
            {log::kv("task", id), log::kv("execution", execution), log::kv("to", to_name)});
  co_return true;
}

rt::awaitable<void> TaskRunner::advance_ignored(std::string id, std::uint32_t execution, TaskState from, TaskState to,
                                                std::string detail) {
  auto engine = engine_;
  auto moving = rt::spawn_blocking([engine, id, execution, from, to, detail] {
    return engine->advance_cas_execution(id, from, execution, to, detail);
  });
  auto moved = co_await std::move(moving);
  (void)moved;
}

rt::awaitable<void> TaskRunner::drive(std::string id, std::uint32_t execution) {
  // Leaves the live set however the driver ends, an abort at shutdown included.
  struct Ended {
    TaskRunner* runner;
    std::string id;
    std::uint32_t execution;
    ~Ended() { runner->driver_ended(id, execution); }
  } ended{this, id, execution};

  Driver d;
  d.id = id;
  d.execution = execution;
  auto reading = read(id);
  auto read_back = co_await std::move(reading);
  if (!read_back.ok()) {
    log::error(target, "driver: get failed: " + read_back.error().to_string(), {log::kv("task", id)});
    co_return;
  }
  if (!*read_back || (*read_back)->retries != execution) co_return;
  d.task = std::move(**read_back);

  if (d.task.state == TaskState::queued || d.task.state == TaskState::preparing) {
    auto engine = engine_;
    auto sessions = sessions_;
    auto preparing = rt::spawn_blocking([engine, sessions, id, execution] {
      SetupRunningGuard busy = sessions->setup_running();
      return engine->prepare_execution(id, execution);
    });
    auto prepared = co_await std::move(preparing);
    if (!prepared.ok()) {
      log::error(target, "driver: prepare failed: " + prepared.error().to_string(), {log::kv("task", id)});
      co_return;
    }
    if (prepared->state != TaskState::running || prepared->retries != execution) {
      const std::string state(message_name(prepared->state));
      log::info(target, "task not Running after prepare; driver stops", {log::kv("task", id), log::kv("state", state)});
      co_return;
    }
    d.task = std::move(*prepared);
  } else if (d.task.state != TaskState::running) {
    const std::string other(message_name(d.task.state));
    log::warn(target, "driver started on unexpected state; stopping", {log::kv("task", id), log::kv("other", other)});
    co_return;
  }
  co_await run_phase(d);
}

rt::awaitable<void> TaskRunner::run_phase(Driver& d) {
  if (!d.task.worktree_path) {
    co_await advance_ignored(d.id, d.execution, TaskState::running, TaskState::failed,
                             "no worktree path after prepare");
    co_return;
  }
  engine::CreateSessionParams params;
  params.workspace_path = text::lossy_utf8(*d.task.worktree_path);
  // The family as clients name it first.
  params.harness = std::string(adapters::family::of(d.task.spec.harness).names().front());
  if (d.task.spec.harness == protocol::ids::Harness::codex) params.mode = "untrusted";
  params.approval_mode = "auto";
  params.agent_id = d.task.spec.agent;
  auto creating = sessions_->create(std::move(params));
  auto created = co_await std::move(creating);
  if (!created.ok()) {
    co_await advance_ignored(d.id, d.execution, TaskState::running, TaskState::failed,
                             "session create failed: " + created.error().to_string());
    co_return;
  }
  d.session_id = created->id;
  d.since_seq = created->last_seq;

  auto gate = startup_gate(d.id);
  auto locking = gate->lock();
  rt::MutexGuard held = co_await std::move(locking);
  auto reading = read(d.id);
  auto again = co_await std::move(reading);
  if (!again.ok() || !*again || (*again)->state != TaskState::running || (*again)->retries != d.execution) {
    // The task moved on while its chat was being made: the chat has no one to serve.
    auto archiving = sessions_->archive(d.session_id);
    auto archived = co_await std::move(archiving);
    (void)archived;
    co_return;
  }
  {
    std::lock_guard lk(active_mu_);
    active_sessions_[d.id] = {d.session_id, d.execution};
  }
  log::info(target, "task Running: session created in worktree",
            {log::kv("task", d.id), log::kv("session", d.session_id)});

  adapters::ContentBlocks content{protocol::items::TextBlock{d.task.spec.prompt}};
  auto prompting = sessions_->prompt(d.session_id, std::move(content));
  auto turn = co_await std::move(prompting);
  if (!turn.ok()) {
    co_await advance_ignored(d.id, d.execution, TaskState::running, TaskState::failed,
                             "prompt failed: " + turn.error().to_string());
    auto archiving = sessions_->archive(d.session_id);
    auto archived = co_await std::move(archiving);
    (void)archived;
    std::lock_guard lk(active_mu_);
    if (auto it = active_sessions_.find(d.id);
        it != active_sessions_.end() && it->second == std::pair{d.session_id, d.execution})
      active_sessions_.erase(it);
    co_return;
  }
  d.turn_id = std::move(*turn);
  held.unlock();
  co_await wait_loop(d);
}

rt::awaitable<void> TaskRunner::wait_loop(Driver& d) {
  for (;;) {
    co_await rt::sleep_for(options_.tick);
    auto reading = read(d.id);
    auto now = co_await std::move(reading);
    if (!now.ok() || !*now || (*now)->retries != d.execution || is_final((*now)->state)) co_return;
    TaskState current = (*now)->state;
    auto meta = sessions_->get(d.session_id);
    if (!meta) {
      co_await advance_ignored(d.id, d.execution, current, TaskState::failed, "underlying session disappeared");
      co_return;
    }
    auto sessions = sessions_;
    auto looking = rt::spawn_blocking([sessions, sid = d.session_id, turn = d.turn_id, since = d.since_seq] {
      return sessions->turn_outcome_since(sid, turn, since);
    });
    auto [cursor, outcome] = co_await std::move(looking);
    d.since_seq = cursor;
    if (!outcome) {
      if (meta->state == protocol::ids::SessionState::requires_action && current != TaskState::awaiting_input) {
        auto moving = try_advance(d.id, d.execution, current, TaskState::awaiting_input, "harness requested approval");
        if (co_await std::move(moving)) co_return;
      } else if (meta->state == protocol::ids::SessionState::running && current == TaskState::awaiting_input) {
        auto moving = try_advance(d.id, d.execution, current, TaskState::running, "approval answered, resuming");
        if (co_await std::move(moving)) co_return;
      }
      continue;
    }
    auto gate = startup_gate(d.id);
    auto locking = gate->lock();
    rt::MutexGuard held = co_await std::move(locking);
    auto rereading = read(d.id);
    auto fresh = co_await std::move(rereading);
    if (!fresh.ok() || !*fresh || (*fresh)->retries != d.execution || is_final((*fresh)->state)) co_return;
    current = (*fresh)->state;
    if (!outcome->completed) {
      auto moving = try_advance(d.id, d.execution, current, TaskState::failed, "turn failed: " + outcome->error);
      co_await std::move(moving);
      co_return;
    }
    if (current == TaskState::awaiting_input) {
      auto resuming = try_advance(d.id, d.execution, current, TaskState::running, "approval answered, resuming");
      if (co_await std::move(resuming)) co_return;
      current = TaskState::running;
    }
    auto finishing =
        try_advance(d.id, d.execution, current, TaskState::review, "submitted turn completed, ready for review");
    co_await std::move(finishing);
    co_return;
  }
}

}  // namespace qz::tasks
