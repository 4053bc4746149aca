// Forking a chat, as its steps: source, harness session id, checkout, transcript copy, start, log, install;
// then what follows a made fork (its account and last seen event stored). The harness forks its own
// conversation, the daemon copies the transcript, and the fork becomes an ordinary live chat. Nothing of it
// is visible to clients until it is installed; every failure before that removes its folder.

#include <fmt/format.h>

#include "core/paths.hpp"
#include "daemon/engine/base/chat.hpp"
#include "daemon/engine/base/error.hpp"
#include "daemon/engine/base/log_targets.hpp"
#include "daemon/engine/chats/launch/launcher.hpp"
#include "daemon/engine/chats/launch/steps.hpp"
#include "daemon/engine/chats/launch/fork_copy.hpp"
#include "daemon/engine/chats/launch/unborn_token.hpp"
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

std::string fork_title(const std::string& source_title) {
  std::string_view base = source_title;
  if (base.ends_with(kForkSuffix)) base.remove_suffix(kForkSuffix.size());
  return std::string(base) + std::string(kForkSuffix);
}

}  // namespace

// One fork: what its steps settled so far. The collaboration token is revoked when it ends unless kept.
struct Launcher::Forking {
  Forking(std::shared_ptr<Launcher> l, std::string source) : launcher(std::move(l)), source_id(std::move(source)) {}

  rt::awaitable<Result<void>> check_source();
  rt::awaitable<Result<void>> find_harness_id();
  rt::awaitable<Result<void>> find_checkout();
  rt::awaitable<Result<void>> copy_transcript();
  rt::awaitable<Result<void>> start();
  rt::awaitable<Result<void>> open_log();
  rt::awaitable<Result<void>> install();
  // The fork is made: its token is its own, its account and last seen event are stored.
  rt::awaitable<void> complete();
  // The fork's record: the source's settings, its own id, title, times and the copied transcript's marks.
  SessionMeta record() const;

  const std::shared_ptr<Launcher> launcher;
  const std::string source_id;
  launch::UndoList undo;

  SessionPtr source;
  SessionMeta first;  // the source's record when the fork was asked for
  bool own_title = false;
  std::string hname;
  std::string harness_id;
  std::string cwd;
  std::optional<std::string> repo_root;
  std::string workspace;
  std::string id;
  fs::path dir;
  SessionMeta meta;  // the source's record when its transcript was copied
  std::optional<fork::CopiedTranscript> transcript;
  std::optional<UnbornChatToken> token;
  std::optional<LiveAdapter> live;
  std::shared_ptr<core::eventlog::EventLog> log;
  std::optional<ev::Event> noticed;
  SessionMeta made;
};

namespace {

constexpr launch::Step<Launcher::Forking> kForking[] = {
    {"source", &Launcher::Forking::check_source},
    {"harness session", &Launcher::Forking::find_harness_id},
    {"checkout", &Launcher::Forking::find_checkout},
    {"transcript", &Launcher::Forking::copy_transcript},
    {"start", &Launcher::Forking::start},
    {"log", &Launcher::Forking::open_log},
    {"install", &Launcher::Forking::install},
};

}  // namespace

rt::awaitable<Result<void>> Launcher::Forking::check_source() {
  source = launcher->table_->get_daemon_session(source_id);
  if (!source) co_return not_found("unknown session " + source_id);
  first = source->meta_copy();
  if (first.state != protocol::ids::SessionState::idle) co_return busy(source_id);
  if (auto allowed = require_launchable(first); !allowed.ok()) co_return std::move(allowed).error();
  own_title = !has_default_title(*source);
  hname = std::string(protocol::ids::debug_name(first.harness));
  co_return ok();
}

rt::awaitable<Result<void>> Launcher::Forking::find_harness_id() {
  auto read_id = [table = launcher->table_, source = source] { return table->resume_id(*source); };
  auto reading = rt::spawn_blocking(std::move(read_id));
  auto rid = co_await std::move(reading);
  if (!rid.ok()) co_return rid.error();
  if (!*rid)
    co_return Error(ErrorKind::unsupported,
                    fmt::format("cannot fork {} session {}: no harness session id was persisted for it (its adapter "
                                "never reported one, or the session predates recording it), so there is no "
                                "conversation to fork",
                                hname, source_id));
  harness_id = **rid;
  co_return ok();
}

// The checkout the fork's harness runs in: the source's folder, or the worktree of its branch.
rt::awaitable<Result<void>> Launcher::Forking::find_checkout() {
  auto resolve = [worktrees = launcher->worktrees_, first = first] { return worktrees->session_checkout(first); };
  auto resolving = rt::spawn_blocking(std::move(resolve));
  auto checkout = co_await std::move(resolving);
  if (!checkout.ok()) co_return checkout.error();
  cwd = checkout->cwd;
  repo_root = checkout->repo_root;
  workspace = expand_tilde(first.workspace_path);
  id = "s-" + text::uuid_v4();
  dir = launcher->table_->session_dir(id);
  co_return ok();
}

// The copy, under the source's event lock: the log cannot move between the state check and the copy.
rt::awaitable<Result<void>> Launcher::Forking::copy_transcript() {
  auto events_held = co_await source->hold_events();
  meta = source->meta_copy();
  if (meta.state != protocol::ids::SessionState::idle) co_return busy(source_id);
  auto copy = [log = source->log, workspace = workspace, last = meta.last_seq, dir = dir] {
    return fork::copy_transcript(*log, workspace, last, dir);
  };
  auto copying = rt::spawn_blocking(std::move(copy));
  auto copied = co_await std::move(copying);
  if (!copied.ok()) {
    auto removing = launch::remove_dir(dir);
    co_await std::move(removing);
    co_return internal("copying the transcript of session " + source_id + " failed: " + copied.error().to_string());
  }
  transcript = std::move(*copied);
  undo.push("folder", [dir = dir] { return launch::remove_dir(dir); });
  co_return ok();
}

rt::awaitable<Result<void>> Launcher::Forking::start() {
  token.emplace(launcher->ports_.collab, id);
  adapters::SessionSpec spec = launcher->session_spec(id, cwd, meta);
  auto granting = launcher->adapter_for(spec.env, meta.harness);
  auto grant = co_await std::move(granting);
  if (!grant.ok()) co_return internal(hname + " adapter construction failed: " + grant.error().to_string());
  auto forking = grant->adapter->fork(spec, harness_id);
  auto forked = co_await std::move(forking);
  if (!forked.ok()) co_return adapter_err(forked.error());
  live = LiveAdapter{grant->adapter, std::move(*forked), cwd, repo_root, grant->lease};
  undo.push("harness", [live = *live]() -> rt::awaitable<void> {
    auto shut = live.adapter->shutdown(live.handle);
    auto shut_r = co_await std::move(shut);
    (void)shut_r;
    auto stop = live.stop_own();
    auto stop_r = co_await std::move(stop);
    (void)stop_r;
  });
  co_return ok();
}

// The fork's log with its first own line, the notice; either failing gives the fork up.
rt::awaitable<Result<void>> Launcher::Forking::open_log() {
  const std::string quoted = own_title ? "\u201c" + meta.title + "\u201d" : std::string("an untitled chat");
  ev::EventPayload notice = ev::Notice{"info", "Forked from " + quoted};
  using Started = std::pair<std::shared_ptr<core::eventlog::EventLog>, ev::Event>;
  auto open = [dir = dir, notice]() mutable -> Result<Started> {
    auto opened = core::eventlog::EventLog::open_inner(dir);
    if (!opened.ok()) return std::move(opened).error().context("opening the fork's event log failed");
    std::shared_ptr<core::eventlog::EventLog> log = std::move(*opened);
    auto appended = log->append(std::move(notice));
    if (!appended.ok()) return std::move(appended).error().context("logging the fork's first event failed");
    return Started{std::move(log), std::move(*appended)};
  };
  auto opening = rt::spawn_blocking(std::move(open));
  auto started = co_await std::move(opening);
  if (!started.ok()) co_return internal(started.error().to_string());
  log = std::move(started->first);
  noticed = std::move(started->second);
  transcript->work.fold(*noticed);
  co_return ok();
}

SessionMeta Launcher::Forking::record() const {
  const std::uint64_t now = core::now_ms();
  SessionMeta m;
  m.id = id;
  m.host_id = meta.host_id;
  m.workspace_path = meta.workspace_path;
  m.approval_mode = meta.approval_mode;
  m.harness = meta.harness;
  m.agent = meta.agent;
  m.model = meta.model;
  m.branch = meta.branch;
  m.account = meta.account;
  m.issue = meta.issue;
  m.parent = meta.parent;
  m.title = own_title ? fork_title(meta.title) : std::string();
  m.state = protocol::ids::SessionState::idle;
  m.last_seq = noticed->seq;
  m.last_seen_seq = noticed->seq;
  m.created_at_ms = now;
  m.last_activity_ms = std::max(now, transcript->recovery.last_at_ms);
  m.last_prompt_ms = std::max(now, transcript->recovery.last_prompt_at_ms);
  m.attention_seq = transcript->recovery.attention_seq;
  m.pending_approvals = 0;
  return m;
}

rt::awaitable<Result<void>> Launcher::Forking::install() {
  made = record();
  auto install = [launcher = launcher, made = made, log = log, live = *live, work = std::move(transcript->work),
                  message = std::move(transcript->last_agent_message)]() mutable {
    return launcher->install_session(made, std::move(log), live, std::move(work), std::move(message));
  };
  auto installing = rt::spawn_blocking(std::move(install));
  auto installed = co_await std::move(installing);
  if (!installed.ok()) {
    // The row could not be stored: the fork's harness must not outlive it; its folder stays.
    undo.keep();
    auto discard = launcher->discard_unborn(id, *live);
    co_await std::move(discard);
    co_return installed.error();
  }
  co_return ok();
}

rt::awaitable<void> Launcher::Forking::complete() {
  undo.keep();
  token->keep();
  auto complete = [database = launcher->db_, made = made] {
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
}

rt::awaitable<Result<SessionMeta>> Launcher::fork_session(std::string source_id) {
  auto lifecycle = co_await worktrees_->gate().read();
  auto forking = std::make_shared<Forking>(shared_from_this(), std::move(source_id));
  auto running = launch::run<kForking>(forking);
  auto ran = co_await std::move(running);
  if (!ran.ok()) co_return std::move(ran).error();
  auto completing = forking->complete();
  co_await std::move(completing);
  co_return forking->made;
}

}  // namespace qz::engine
