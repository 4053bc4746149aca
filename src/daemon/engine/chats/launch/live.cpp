// Bringing a stored chat live again, once under concurrent callers, as its steps: still wanted, harness
// session id, checkout, start, install, records, orphaned approvals, pump.

#include <fcntl.h>
#include <fmt/format.h>

#include <cerrno>

#include "core/eventlog/scan.hpp"
#include "core/paths.hpp"
#include "daemon/engine/base/chat.hpp"
#include "daemon/engine/base/error.hpp"
#include "daemon/engine/base/log_targets.hpp"
#include "daemon/engine/base/resume.hpp"
#include "daemon/engine/chats/launch/launcher.hpp"
#include "daemon/engine/chats/launch/steps.hpp"
#include "support/log.hpp"
#include "support/rt/rt.hpp"
#include "support/text.hpp"
#include "sys/fd.hpp"

namespace qz::engine {

namespace ev = protocol::events;
using protocol::session::SessionMeta;

namespace {

std::string lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

// Whether a failed resume may be the harness refusing the chat's stored effort.
bool effort_refused(const Error& failure, const std::string& effort) {
  const std::string text = lower(failure.to_string());
  return text.find("effort") != std::string::npos || text.find("variant") != std::string::npos ||
         text.find("`" + lower(effort) + "`") != std::string::npos;
}

// The ids of the items `log` holds as completed, read one event at a time (a long log is never held whole).
// Blocks (reads the log).
Result<std::vector<std::string>> read_completed_items(const core::eventlog::EventLog& log) {
  const auto& path = log.events_path();
  const std::uint64_t len = log.events_len();
  std::vector<std::string> ids;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return ids;
    return Error::from_errno("open", errno).context("opening " + path.string());
  }
  sys::Fd held(fd);
  core::eventlog::LineReader reader(fd, 64 * 1024, len);
  auto scanned = core::eventlog::scan_events(reader, path, len, [&](std::uint64_t, ev::Event&& e) {
    if (auto* c = std::get_if<ev::ItemCompleted>(&e.payload)) ids.push_back(std::move(c->item_id));
  });
  if (!scanned.ok()) return std::move(scanned).error();
  return ids;
}

// The same; none, logged, when the log cannot be read: the harness may then replay what it holds.
std::vector<std::string> completed_items(const std::string& session_id, const core::eventlog::EventLog& log) {
  auto ids = read_completed_items(log);
  if (ids.ok()) return std::move(*ids);
  auto error = ids.error().to_string();
  log::warn(targets::kResume, "reading the chat's completed items failed; its harness may replay them",
            {log::kv("session", session_id), log::kv("error", error)});
  return {};
}

std::string gone(const std::string& session_id) {
  return "session " + session_id + " was archived or deleted while it was being resumed";
}

}  // namespace

// One bring-up, under the chat's live hold throughout.
struct Launcher::Resuming {
  Resuming(std::shared_ptr<Launcher> l, std::string session_id, SessionPtr s)
      : launcher(std::move(l)), id(std::move(session_id)), session(std::move(s)) {}

  rt::awaitable<Result<void>> check_wanted();
  rt::awaitable<Result<void>> find_harness_id();
  rt::awaitable<Result<void>> find_checkout();
  rt::awaitable<Result<void>> start();
  rt::awaitable<Result<void>> install();
  rt::awaitable<Result<void>> record();
  rt::awaitable<Result<void>> expire_orphans();
  rt::awaitable<Result<void>> pump();

  const std::shared_ptr<Launcher> launcher;
  const std::string id;
  const SessionPtr session;
  launch::UndoList undo;

  SessionMeta meta;
  std::string hname;
  std::string harness_id;
  std::string cwd;
  std::optional<std::string> repo_root;
  std::optional<LiveAdapter> live;
};

namespace {

constexpr launch::Step<Launcher::Resuming> kResuming[] = {
    {"still wanted", &Launcher::Resuming::check_wanted}, {"harness session", &Launcher::Resuming::find_harness_id},
    {"checkout", &Launcher::Resuming::find_checkout},    {"start", &Launcher::Resuming::start},
    {"install", &Launcher::Resuming::install},           {"records", &Launcher::Resuming::record},
    {"approvals", &Launcher::Resuming::expire_orphans},  {"pump", &Launcher::Resuming::pump},
};

}  // namespace

// Archived or deleted since the caller looked it up: start no harness for it.
rt::awaitable<Result<void>> Launcher::Resuming::check_wanted() {
  if (launcher->table_->get_daemon_session(id) != session) co_return not_found(gone(id));
  meta = session->meta_copy();
  if (auto allowed = require_launchable(meta); !allowed.ok()) co_return std::move(allowed).error();
  hname = std::string(protocol::ids::debug_name(meta.harness));
  co_return ok();
}

rt::awaitable<Result<void>> Launcher::Resuming::find_harness_id() {
  // An id the chat knows already needs no trip to the blocking pool; that it knows of none is asked again.
  Result<std::optional<std::string>> rid = std::optional<std::string>();
  if (auto known = known_resume_id(*session); known && *known) {
    rid = std::move(*known);
  } else {
    auto finding =
        rt::spawn_blocking([table = launcher->table_, session = session] { return table->resume_id(*session); });
    rid = co_await std::move(finding);
  }
  if (!rid.ok()) co_return std::move(rid).error();
  if (!*rid) co_return nothing_to_resume(hname, id);
  harness_id = **rid;
  co_return ok();
}

rt::awaitable<Result<void>> Launcher::Resuming::find_checkout() {
  auto checkout = [worktrees = launcher->worktrees_, meta = meta] { return worktrees->session_checkout(meta); };
  auto checking = rt::spawn_blocking(std::move(checkout));
  auto dirs = co_await std::move(checking);
  if (!dirs.ok()) co_return std::move(dirs).error();
  cwd = dirs->cwd;
  repo_root = dirs->repo_root;
  co_return ok();
}

// The harness resumes; once more without the stored effort when that may be what it refused.
rt::awaitable<Result<void>> Launcher::Resuming::start() {
  adapters::SessionSpec spec = launcher->session_spec(id, cwd, meta);
  auto listing = rt::spawn_blocking([id = id, session = session] { return completed_items(id, *session->log); });
  spec.completed_items = co_await std::move(listing);
  auto granting = launcher->adapter_for(spec.env, meta.harness);
  auto grant = co_await std::move(granting);
  if (!grant.ok()) co_return internal(hname + " adapter construction failed: " + grant.error().to_string());

  auto resuming = grant->adapter->resume(spec, harness_id);
  auto resumed = co_await std::move(resuming);
  if (!resumed.ok() && meta.effort && effort_refused(resumed.error(), *meta.effort)) {
    auto error = resumed.error().to_string();
    log::warn(targets::kResume, "resume with the persisted effort failed; retrying without it",
              {log::kv("session", id), log::kv("effort", *meta.effort), log::kv("error", error)});
    SessionMeta plain = meta;
    plain.effort.reset();
    adapters::SessionSpec retry = launcher->session_spec(id, cwd, plain);
    retry.completed_items = spec.completed_items;
    auto again = grant->adapter->resume(std::move(retry), harness_id);
    resumed = co_await std::move(again);
  }
  if (!resumed.ok()) {
    auto cause = resumed.error().to_string();
    log::warn(targets::kResume, "starting the harness failed",
              {log::kv("session", id), log::kv("harness", hname), log::kv("error", cause)});
    co_return adapter_err(resumed.error());
  }
  live = LiveAdapter{grant->adapter, std::move(*resumed), cwd, repo_root, grant->lease};
  co_return ok();
}

// Into the chat, unless it left the table meanwhile: then the harness just started goes again.
rt::awaitable<Result<void>> Launcher::Resuming::install() {
  const bool installed = launcher->table_->sessions().with_current(id, session, [&] {
    session->with_live([&](std::optional<LiveAdapter>& l) { l = live; });
    ++session->bring_ups;
    session->last_event_ms.store(core::now_ms());
  });
  if (installed) co_return ok();
  auto shut = live->adapter->shutdown(live->handle);
  auto shut_r = co_await std::move(shut);
  if (!shut_r.ok()) {
    auto error = shut_r.error().to_string();
    log::warn(targets::kResume, "shutting down a harness resumed for a chat that went away failed",
              {log::kv("session", id), log::kv("error", error)});
  }
  auto stop = live->stop_own();
  auto stop_r = co_await std::move(stop);
  (void)stop_r;
  co_return not_found(gone(id));
}

rt::awaitable<Result<void>> Launcher::Resuming::record() {
  auto record = [launcher = launcher, id = id, session = session, live = *live, harness_id = harness_id] {
    launcher->record_process(id, *live.handle);
    auto now = live.adapter->harness_session_id(*live.handle);
    if (now && *now != harness_id)
      if (auto stored = launcher->persist_harness_session_id(id, *live.adapter, *live.handle))
        session->wrote_harness_id(std::move(stored));
  };
  auto recording = rt::spawn_blocking(std::move(record));
  co_await std::move(recording);
  co_return ok();
}

// Approvals a harness of the previous daemon run raised can never be answered now.
rt::awaitable<Result<void>> Launcher::Resuming::expire_orphans() {
  for (const std::string& approval : launcher->approvals_->take_orphaned(id)) {
    ev::EventPayload resolved =
        ev::ApprovalResolved{approval, "expired (raised by a process that died with a previous daemon)"};
    auto op = launcher->hub_->on_event_inner(id, session, std::move(resolved), std::nullopt, false);
    co_await std::move(op);
  }
  co_return ok();
}

rt::awaitable<Result<void>> Launcher::Resuming::pump() {
  launcher->start_pump(id, session, *live);
  co_return ok();
}

rt::awaitable<Result<LiveAdapter>> Launcher::ensure_live(std::string session_id, SessionPtr session) {
  if (auto live = session->live_copy()) co_return *live;
  // The bring-up runs as a task of the chat's own: a caller that stops waiting never leaves it half done.
  auto self = shared_from_this();
  auto bringing =
      session->tasks.spawn(ex_, [self, session_id, session] { return self->bring_live(session_id, session); });
  // Refused: the chat's tasks were stopped, as it left the table.
  if (!bringing) co_return not_found(gone(session_id));
  auto brought = co_await bringing.join();
  co_return brought;
}

rt::awaitable<Result<LiveAdapter>> Launcher::bring_live(std::string session_id, SessionPtr session) {
  auto bringing_up = co_await session->hold_live();
  if (auto live = session->live_copy()) co_return *live;
  auto resuming = std::make_shared<Resuming>(shared_from_this(), std::move(session_id), std::move(session));
  auto running = launch::run<kResuming>(resuming);
  auto ran = co_await std::move(running);
  if (!ran.ok()) co_return std::move(ran).error();
  co_return *resuming->live;
}

}  // namespace qz::engine
