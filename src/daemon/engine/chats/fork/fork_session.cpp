// Forking a chat: the harness forks its own conversation, the daemon copies the transcript, and the fork
// becomes an ordinary live chat. Nothing of it is visible to clients until it is installed; every failure
// before that removes its folder.

#include <fmt/format.h>

#include "core/paths.hpp"
#include "daemon/engine/base/chat.hpp"
#include "daemon/engine/base/error.hpp"
#include "daemon/engine/base/log_targets.hpp"
#include "daemon/engine/chats/chats.hpp"
#include "daemon/engine/chats/fork/copy.hpp"
#include "daemon/engine/chats/unborn_token.hpp"
#include "support/log.hpp"
#include "support/rt/rt.hpp"
#include "support/text.hpp"

namespace qz::engine {

namespace fs = std::filesystem;
namespace ev = protocol::events;
using protocol::session::SessionMeta;

namespace {

constexpr std::string_view kForkSuffix = " (fork)";

Error busy(const std::string& id) {
  return invalid_params("session " + id + " is busy; wait for the turn to finish or stop it, then fork");
}

// Strips at most one suffix before adding one, so forking a fork doesn't pile them up: "Parser"
// gives "Parser (fork)", and so does "Parser (fork)".
std::string fork_title(const std::string& source_title) {
  std::string_view base = source_title;
  if (base.ends_with(kForkSuffix)) base.remove_suffix(kForkSuffix.size());
  return std::string(base) + std::string(kForkSuffix);
}

// Deletes on a blocking thread and drops the error code, so a failed removal never replaces the
// error the caller is about to return. A folder that was never created counts as removed.
rt::awaitable<void> remove_dir(fs::path dir) {
  auto remove = [dir] {
    std::error_code ec;
    fs::remove_all(dir, ec);
  };
  auto removing = rt::spawn_blocking(std::move(remove));
  co_await std::move(removing);
}

}  // namespace

rt::awaitable<Result<SessionMeta>> Chats::fork_session(std::string source_id) {
  auto self = shared_from_this();
  // Held until the coroutine returns, as in create_session, so the checkout resolved below stays
  // covered while the harness starts in it.
  auto lifecycle = co_await worktrees_->gate().read();

  SessionPtr source = get_daemon_session(source_id);
  if (!source) co_return not_found("unknown session " + source_id);
  SessionMeta first = source->meta_copy();
  // An early refusal that spares the lookups below. It is taken without the event lock, so a turn
  // may still start afterwards; the check is repeated under the lock before copying.
  if (first.state != protocol::ids::SessionState::idle) co_return busy(source_id);
  const bool own_title = !has_default_title(*source);

  // The result has two layers: an error means the lookup itself failed, while an empty optional
  // means it worked and found no conversation id. The two get different answers below.
  auto read_id = [self, first] { return self->table_->resume_id(first); };
  auto reading = rt::spawn_blocking(std::move(read_id));
  auto rid = co_await std::move(reading);
  if (!rid.ok()) co_return rid.error();
  const std::string hname(protocol::ids::debug_name(first.harness));
  if (!*rid)
    co_return Error(ErrorKind::unsupported,
                    fmt::format("cannot fork {} session {}: no harness session id was persisted for it (its adapter "
                                "never reported one, or the session predates recording it), so there is no "
                                "conversation to fork",
                                hname, source_id));
  const std::string harness_id = **rid;

  // The checkout the fork's harness runs in: the source's folder, or the worktree of its branch.
  auto resolve = [self, first] { return self->worktrees_->session_checkout(first); };
  auto resolving = rt::spawn_blocking(std::move(resolve));
  auto checkout = co_await std::move(resolving);
  if (!checkout.ok()) co_return checkout.error();
  const std::string cwd = checkout->cwd;
  // Only the copy gets the expanded path; the fork's own record keeps workspace_path as the source
  // has it.
  const std::string workspace = expand_tilde(first.workspace_path);

  const std::string id = "s-" + text::uuid_v4();
  const fs::path dir = session_dir(id);

  // The copy, under the source's event lock: the log cannot move between the state check and the copy.
  SessionMeta meta;
  // Declared outside the block because the transcript is needed long after the event lock is
  // released. The error is a placeholder that the copy's result replaces.
  Result<fork::CopiedTranscript> copied = Error("not copied");
  {
    auto events_held = co_await source->hold_events();
    // Read again under the lock: title, settings and last_seq may have changed since `first` was
    // taken, and last_seq must match the log being copied. The fork's record is built from this
    // one.
    meta = source->meta_copy();
    if (meta.state != protocol::ids::SessionState::idle) co_return busy(source_id);
    auto log = source->log;
    // last_seq is captured by value and marks where the copy ends.
    auto copy = [log, workspace, last = meta.last_seq, dir] {
      return fork::copy_transcript(*log, workspace, last, dir);
    };
    auto copying = rt::spawn_blocking(std::move(copy));
    copied = co_await std::move(copying);
    if (!copied.ok()) {
      auto removing = remove_dir(dir);
      co_await std::move(removing);
      co_return internal("copying the transcript of session " + source_id + " failed: " + copied.error().to_string());
    }
  }

  // Every return before token.keep() leaves the token unkept, so it is kept only once the chat is
  // installed.
  UnbornChatToken token(ports_.collab, id);
  adapters::SessionSpec spec = session_spec(id, cwd, meta);
  auto granting = adapter_for(spec.env, meta.harness);
  auto grant = co_await std::move(granting);
  if (!grant.ok()) {
    auto removing = remove_dir(dir);
    co_await std::move(removing);
    co_return internal(hname + " adapter construction failed: " + grant.error().to_string());
  }
  auto forking = grant->adapter->fork(spec, harness_id);
  auto forked = co_await std::move(forking);
  // No forked handle exists yet, so the copied folder is all there is to remove.
  if (!forked.ok()) {
    auto removing = remove_dir(dir);
    co_await std::move(removing);
    co_return adapter_err(forked.error());
  }
  // A harness runs from here on, so a later failure has to shut it down as well.
  LiveAdapter live{grant->adapter, std::move(*forked), cwd, checkout->repo_root,
                   grant->lease};

  // The fork's log with its first own line, the notice; either failing gives the fork up.
  const std::string quoted = own_title ? "\u201c" + meta.title + "\u201d" : std::string("an untitled chat");
  ev::EventPayload notice = ev::Notice{"info", "Forked from " + quoted};
  using Started = std::pair<std::shared_ptr<core::eventlog::EventLog>, ev::Event>;
  auto open = [dir, notice]() mutable -> Result<Started> {
    auto opened = core::eventlog::EventLog::open_inner(dir);
    if (!opened.ok()) return std::move(opened).error().context("opening the fork's event log failed");
    std::shared_ptr<core::eventlog::EventLog> log = std::move(*opened);
    // The appended event comes back with its seq, which becomes the fork's last_seq below.
    auto appended = log->append(std::move(notice));
    if (!appended.ok()) return std::move(appended).error().context("logging the fork's first event failed");
    return Started{std::move(log), std::move(*appended)};
  };
  auto opening = rt::spawn_blocking(std::move(open));
  auto started = co_await std::move(opening);
  if (!started.ok()) {
    // Done by hand rather than through discard_unborn, which also removes the process row:
    // install_session writes that row and has not run yet. The harness is stopped before its
    // folder goes, and the results are ignored because the log error is the answer.
    auto shut = live.adapter->shutdown(live.handle);
    auto shut_r = co_await std::move(shut);
    (void)shut_r;
    auto stop = live.stop_own();
    auto stop_r = co_await std::move(stop);
    (void)stop_r;
    auto removing = remove_dir(dir);
    co_await std::move(removing);
    co_return internal(started.error().to_string());
  }
  std::shared_ptr<core::eventlog::EventLog> log = std::move(started->first);
  const ev::Event noticed = std::move(started->second);
  fork::CopiedTranscript transcript = std::move(*copied);
  // The work summary came from the copied events alone; folding the notice in brings it level with
  // the log.
  transcript.work.fold(noticed);

  const std::uint64_t now = core::now_ms();
  SessionMeta made;
  made.id = id;
  made.host_id = meta.host_id;
  made.workspace_path = meta.workspace_path;
  made.approval_mode = meta.approval_mode;
  made.harness = meta.harness;
  made.agent = meta.agent;
  made.model = meta.model;
  made.branch = meta.branch;
  made.account = meta.account;
  made.issue = meta.issue;
  made.parent = meta.parent;
  // An untitled source gives an untitled fork, not one called just " (fork)".
  made.title = own_title ? fork_title(meta.title) : std::string();
  made.state = protocol::ids::SessionState::idle;
  made.last_seq = noticed.seq;
  // Equal to last_seq, so the fork starts with nothing unread: a notice at seq 41 sets both to 41.
  made.last_seen_seq = noticed.seq;
  made.created_at_ms = now;
  // Keeps the fork from looking older than its copied events when the clock has stepped back: with
  // now at 1000 and a last event at 1200, it records 1200.
  made.last_activity_ms = std::max(now, transcript.recovery.last_at_ms);
  made.last_prompt_ms = std::max(now, transcript.recovery.last_prompt_at_ms);
  made.attention_seq = transcript.recovery.attention_seq;
  made.pending_approvals = 0;

  // The log, work and message are moved in, but `live` and `made` are copied: discard_unborn needs
  // the first if installing fails, and the second is the answer.
  auto install = [self, made, log, live, work = std::move(transcript.work),
                  message = std::move(transcript.last_agent_message)]() mutable {
    return self->install_session(made, std::move(log), live, std::move(work), std::move(message));
  };
  auto installing = rt::spawn_blocking(std::move(install));
  auto installed = co_await std::move(installing);
  if (!installed.ok()) {
    // The row could not be stored: the fork's harness must not outlive it.
    auto discard = discard_unborn(id, live);
    co_await std::move(discard);
    co_return installed.error();
  }
  token.keep();

  auto database = db_;
  // The fork is already live, so a failed write here is only logged. The writes are independent:
  // losing the account does not stop last_seen_seq from being recorded.
  auto complete = [database, made] {
    if (made.account) {
      if (auto r = database->set_session_account(made.id, *made.account); !r.ok()) {
        auto error = r.error().to_string();
        log::warn(targets::kFork, "persisting the fork's account failed",
                  {log::kv("session", made.id), log::kv("error", error)});
      }
    }
    auto seen = static_cast<std::int64_t>(*made.last_seen_seq);
    if (auto r = database->set_session_column(core::db::SessionColumn::last_seen_seq, made.id, seen); !r.ok()) {
      auto error = r.error().to_string();
      log::warn(targets::kFork, "recording the fork's last_seen_seq failed",
                {log::kv("session", made.id), log::kv("error", error)});
    }
  };
  auto completing = rt::spawn_blocking(std::move(complete));
  co_await std::move(completing);
  co_return made;
}

}  // namespace qz::engine
