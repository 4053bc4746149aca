// Preparing one execution of a task (claim, worktree, setup commands, running) and retrying a failed one.

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "core/tasks/engine.hpp"
#include "core/worktree/git.hpp"
#include "support/text.hpp"
#include "sys/command.hpp"
#include "sys/marked_processes.hpp"

namespace qz::core::tasks {

namespace fsys = std::filesystem;

namespace {

std::string branch_for(const Task& task) {
  if (task.branch) return *task.branch;
  if (task.spec.branch) return *task.spec.branch;
  std::string_view id = task.id;
  if (id.starts_with("task-")) id.remove_prefix(5);
  return "task/" + std::string(id);
}

// Keeps the last `kSetupOutputKept` bytes of a stream, so a command that prints without end cannot fill the
// daemon's memory or the task's history.
struct Tail {
  std::string kept;
  bool cut = false;
  void add(std::string_view bytes) {
    kept.append(bytes);
    if (kept.size() > 2 * kSetupOutputKept) {
      kept.erase(0, kept.size() - kSetupOutputKept);
      cut = true;
    }
  }
  std::string text() {
    if (kept.size() > kSetupOutputKept) {
      kept.erase(0, kept.size() - kSetupOutputKept);
      cut = true;
    }
    std::string out = text::lossy_utf8(kept);
    if (cut) {
      // Start at a whole character.
      std::size_t i = 0;
      while (i < out.size() && (static_cast<unsigned char>(out[i]) & 0xC0) == 0x80) ++i;
      out.erase(0, i);
    }
    return out;
  }
};

}  // namespace

TaskEngine::SetupStop::SetupStop() : fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

void TaskEngine::SetupStop::signal() const {
  const std::uint64_t one = 1;
  (void)!::write(fd.get(), &one, sizeof one);
}

bool TaskEngine::SetupStop::signalled() const {
  pollfd p{fd.get(), POLLIN, 0};
  return ::poll(&p, 1, 0) > 0;
}

// Registered under the transition lock, so a cancel either comes after and signals it, or came before
// and is seen here.
std::shared_ptr<TaskEngine::SetupStop> TaskEngine::watch_for_cancel(const Task& task, std::uint32_t generation) {
  auto stop = std::make_shared<SetupStop>();
  std::lock_guard lk(transition_lock_);
  auto now = read(task.id);
  if (!now.ok() || now->state != TaskState::preparing || now->retries != generation) stop->signal();
  setup_stops_[task.id] = stop;
  return stop;
}

void TaskEngine::unwatch(const std::string& id, const std::shared_ptr<SetupStop>& stop) {
  std::lock_guard lk(transition_lock_);
  // A retry's preparation may have put its own there meanwhile.
  if (auto it = setup_stops_.find(id); it != setup_stops_.end() && it->second == stop) setup_stops_.erase(it);
}

Result<bool> TaskEngine::run_setup_command(const Task& task, const fsys::path& dir, const std::string& cmd,
                                           const SetupStop& stop) {
  sys::Command c;
  c.program = "sh";
  c.args = {"-c", cmd};
  c.cwd = dir;
  // Its own process group, so an overrun kills whatever it started too; marked, so a daemon killed meanwhile
  // leaves none of it running into the task's retry.
  c.new_session = true;
  if (auto mark = sys::daemon_mark()) c.env.emplace_back(sys::kDaemonMarkVar, std::move(*mark));
  Tail out, err;
  sys::RunLimits limits;
  limits.deadline = setup_time_limit_;
  limits.stop_fd = stop.fd.get();
  limits.on_output = [&](int stream, std::string_view bytes) { (stream == 1 ? out : err).add(bytes); };
  auto ran = sys::run_command(c, std::nullopt, limits);
  if (!ran.ok()) return std::move(ran).context("spawning setup command `" + cmd + "`").error();
  const std::string exit_text = ran->stopped ? "cancelled"
                                : ran->signal != 0 || ran->exit_code < 0 || ran->timed_out
                                    ? "signal"
                                    : std::to_string(ran->exit_code);
  const std::string detail = "cmd=`" + cmd + "` exit=" + exit_text +
                             " stdout=" + worktree::debug_quote(text::trim(out.text())) +
                             " stderr=" + worktree::debug_quote(text::trim(err.text()));
  QZ_TRY_VOID(record_event(task.id, "setup_command", detail));
  return ran->success();
}

Result<Task> TaskEngine::prepare_claimed(const Task& task, std::uint32_t generation) {
  const std::string branch = branch_for(task);
  std::string wt_id, wt_path;
  // A path recorded without an id was recorded before its worktree was made: the preparation that made it
  // may have been cut short at any point of git's work, and nothing has run in it yet (setup commands start
  // once the id is recorded).
  const bool unfinished = task.worktree_path && !task.worktree_id;
  if (task.worktree_path && !unfinished && path_present(*task.worktree_path)) {
    wt_id = task.worktree_id.value_or("");
    wt_path = *task.worktree_path;
  } else {
    auto planned = worktrees_.planned(task.spec.workspace, branch);
    if (!planned.ok()) return std::move(planned).context("creating task worktree").error();
    const std::string path = text::lossy_utf8(planned->second.string());
    // Made again from the start: the folder this task recorded as its own before making it, or, from a
    // daemon that recorded nothing first, what is left on the task's own branch. A branch the user named
    // may be another chat's, so a worktree the task never recorded is not taken.
    const bool own =
        unfinished ? *task.worktree_path == path : !task.worktree_path && !task.branch && !task.spec.branch;
    std::error_code ec;
    if (own) {
      // The listing's row of the folder goes with it (a listing names a folder by its canonical path).
      const fsys::path listed = fsys::canonical(planned->second, ec);
      if (auto cleared = worktrees_.clear_unfinished(task.spec.workspace, branch); !cleared.ok())
        return std::move(cleared).context("creating task worktree").error();
      if (!ec) (void)db_->delete_worktree(text::lossy_utf8(listed.string()));
    }
    // Recorded first, so a daemon killed while git makes it leaves a worktree its task knows.
    if (!fsys::exists(fsys::symlink_status(planned->second, ec)))
      if (auto put = db_->update_task_worktree(task.id, std::nullopt, path, branch); !put.ok())
        return std::move(put).context("recording task worktree").error();
    std::optional<std::string> base = task.spec.base_ref;
    auto made = worktrees_.create_tracked(task.spec.workspace, branch, base);
    if (!made.ok()) return std::move(made).context("creating task worktree").error();
    wt_id = made->info.id;
    wt_path = text::lossy_utf8(made->info.path.string());
  }
  if (auto put = db_->update_task_worktree(task.id, wt_id, wt_path, branch); !put.ok())
    return std::move(put).context("recording task worktree").error();
  QZ_TRY_VOID(record_event(task.id, "worktree", "id=" + wt_id + " path=" + wt_path));
  if (!task.spec.setup_commands.empty()) {
    const auto stop = watch_for_cancel(task, generation);
    struct Unwatch {
      TaskEngine* engine;
      const std::string& id;
      const std::shared_ptr<SetupStop>& stop;
      ~Unwatch() { engine->unwatch(id, stop); }
    } unwatch{this, task.id, stop};
    if (!stop->fd) return Error("could not make the eventfd that lets a cancel stop the setup commands");
    for (const auto& cmd : task.spec.setup_commands) {
      // Cancelled: the task is failed already and stays as the cancel left it.
      if (stop->signalled()) return read(task.id);
      QZ_TRY(bool passed, run_setup_command(task, wt_path, cmd, *stop));
      if (!passed && stop->signalled()) return read(task.id);
      if (!passed)
        return advance_cas_execution(task.id, TaskState::preparing, generation, TaskState::failed,
                                     "setup command failed: `" + cmd + "`");
    }
  }
  return advance_cas_execution(task.id, TaskState::preparing, generation, TaskState::running, std::nullopt);
}

Result<Task> TaskEngine::prepare_execution(std::string_view id, std::uint32_t generation) {
  QZ_TRY(auto task, read(id));
  if (task.retries != generation)
    return Error("prepare() execution changed underneath: expected retry generation " + std::to_string(generation) +
                 ", found " + std::to_string(task.retries));
  if (task.state != TaskState::queued && task.state != TaskState::preparing)
    return Error("prepare() requires task in Queued or Preparing state, found " +
                 std::string(message_name(task.state)));
  QZ_TRY(auto claimed, advance_cas_execution(id, task.state, generation, TaskState::preparing, std::nullopt));
  auto prepared = prepare_claimed(claimed, generation);
  if (prepared.ok()) return prepared;
  Error first = std::move(prepared).error();
  auto marked = advance_cas_execution(id, TaskState::preparing, generation, TaskState::failed,
                                      "preparation failed: " + chain_text(first));
  if (marked.ok()) return marked;
  return std::move(first).context("also failed to mark task as preparation failure: " + chain_text(marked.error()));
}

Result<Task> TaskEngine::retry(std::string_view id) {
  std::uint32_t generation = 0;
  {
    std::lock_guard lk(transition_lock_);
    QZ_TRY(auto task, read(id));
    if (task.state != TaskState::failed)
      return Error("retry() requires task in Failed state, found " + std::string(message_name(task.state)));
    if (auto bumped = db_->increment_task_retries(id); !bumped.ok())
      return std::move(bumped).context("bumping retry count").error();
    std::optional<std::string_view> previous;
    if (task.last_error) previous = *task.last_error;
    QZ_TRY_VOID(record_event(id, "retry", previous));
    QZ_TRY(auto queued, advance_locked(id, TaskState::failed, TaskState::queued, std::nullopt));
    generation = queued.retries;
  }
  return prepare_execution(id, generation);
}

}  // namespace qz::core::tasks
