// The approvals service: its state, the user's answer on its way to the harness that asked, and the rules
// the chats' hub and pump follow.

#include "daemon/engine/approvals/approvals.hpp"

#include "daemon/engine/base/error.hpp"
#include "daemon/engine/base/log_targets.hpp"
#include "daemon/engine/base/resume.hpp"
#include "daemon/engine/presentation/items.hpp"
#include "support/log.hpp"
#include "support/rt/rt.hpp"

namespace qz::engine {

namespace ev = protocol::events;
namespace ap = protocol::approvals;
using protocol::ids::SessionState;

namespace {

// Takes its arguments by value: the coroutine is spawned and outlives the call in admit, so its
// frame must keep the adapter and handle itself. A failure is only logged, as the request was
// never put in the book and has no caller waiting on it.
rt::awaitable<void> auto_answer(std::shared_ptr<adapters::Adapter> adapter, adapters::HandlePtr handle,
                                std::string session_id, std::string approval_id) {
  ap::ApprovalDecision decision = ap::Allow{};
  auto op = adapter->respond(handle, approval_id, std::move(decision));
  auto r = co_await std::move(op);
  if (!r.ok()) {
    auto error = r.error().to_string();
    log::warn(targets::kEvents, "auto-approval failed; the harness may be waiting on a dead request",
              {log::kv("session", session_id), log::kv("approval", approval_id), log::kv("error", error)});
  }
}

// Takes the requests by value so that the ids can be moved out of the copies; their order is kept.
std::vector<std::string> ids_of(std::vector<ap::ApprovalRequest> requests) {
  std::vector<std::string> ids;
  ids.reserve(requests.size());
  for (auto& r : requests) ids.push_back(std::move(r.id));
  return ids;
}

}  // namespace

Approvals::Approvals(rt::Executor ex, std::filesystem::path data_dir, std::shared_ptr<core::db::SessionStore> db,
                     std::shared_ptr<subs::SubsRegistry> subs, std::shared_ptr<SessionTable> table)
    : ex_(std::move(ex)),
      data_dir_(std::move(data_dir)),
      db_(std::move(db)),
      subs_(std::move(subs)),
      table_(std::move(table)) {}

// Leaves the book unchanged even on success; the entry goes when admit sees the matching
// ApprovalResolved.
rt::awaitable<Result<void>> Approvals::respond(std::string approval_id, ap::ApprovalDecision decision) {
  // This check must precede the lookup: an orphaned request is in the pending table too, so find
  // would return it and the answer would go on towards an adapter.
  if (book_.is_orphaned(approval_id))
    co_return orphaned("approval " + approval_id +
                       " was raised by a process that died with a previous daemon instance; it can never be answered");
  // Works on a copy, so no lock of the book is held across the co_awaits below.
  std::optional<ap::ApprovalRequest> request = book_.find(approval_id);
  if (!request) co_return not_found("no pending approval " + approval_id);

  // Only an interaction's answer has a shape to check; other answers go to the harness as they came.
  if (const auto* i = std::get_if<ap::InteractionSubject>(&request->subject)) {
    // A refused answer leaves the request pending, so another one can still be given.
    if (auto valid = i->request.validate_decision(decision); !valid.ok())
      co_return invalid_params(valid.error().message());
  }

  SessionPtr session = table_->find(request->session);
  if (!session) co_return not_found("unknown session " + request->session);

  std::optional<LiveAdapter> live = session->live_copy();
  if (!live) {
    // The refusal says whether the chat can be resumed, which reads the database.
    std::string session_id = request->session;
    // The lambda captures copies and not `this`, because it runs on another thread while this
    // coroutine is suspended.
    auto op = rt::spawn_blocking(
        [db = db_, dir = data_dir_, session, session_id] { return require_live(*db, dir, session, session_id); });
    auto checked = co_await std::move(op);
    if (!checked.ok()) co_return std::move(checked).error();
    // The check can also succeed, and the adapter it returns is then used as if live_copy had
    // found it.
    live = std::move(checked).value();
  }

  auto op = live->adapter->respond(live->handle, approval_id, std::move(decision));
  auto sent = co_await std::move(op);
  if (!sent.ok()) co_return adapter_err(sent.error());
  co_return ok();
}

std::vector<ap::ApprovalRequest> Approvals::pending() const { return book_.pending(); }

std::vector<ap::ApprovalRequest> Approvals::presented() const {
  // Copies taken under the book's lock; file-write diffs are rewritten on the copies only.
  std::vector<ap::ApprovalRequest> copies = pending();
  for (auto& request : copies)
    if (auto* fw = std::get_if<ap::FileWriteSubject>(&request.subject))
      item_presentation::normalize_diff(fw->diff, fw->path);
  return copies;
}

// Returning false keeps the event out of the log. Besides deciding, it changes the book: it marks
// requests it answers itself and erases those whose resolution it lets through, so it should run
// once per event.
bool Approvals::admit(const std::string& session_id, const SessionPtr& session, const ev::EventPayload& payload) {
  if (const auto* sc = std::get_if<ev::StateChanged>(&payload)) {
    if (sc->state != SessionState::requires_action) return true;
    const bool automatic = session->read_meta([](const auto& m) { return m.approval_mode == "auto"; });
    // A request answered below never reaches the book, so the state that follows it finds nothing
    // pending and is dropped. A question does reach it through requested, which has to run before
    // this state arrives for the state to be kept.
    return !automatic || book_.has_pending(session_id);
  }
  if (const auto* ar = std::get_if<ev::ApprovalRequested>(&payload)) {
    const auto& subject = ar->request.subject;
    // These two kinds need a reply from the user, so even "auto" passes them on. The test names
    // the exceptions: any other kind of subject is answered automatically.
    const bool asks_user =
        std::holds_alternative<ap::InteractionSubject>(subject) || std::holds_alternative<ap::QuestionSubject>(subject);
    if (asks_user) return true;
    if (!session->read_meta([](const auto& m) { return m.approval_mode == "auto"; })) return true;
    auto live = session->live_copy();
    // Without a live adapter there is nothing to answer through, so the request goes on to the
    // user as in "ask" mode.
    if (!live) return true;
    // Marked before the task starts, so the mark is there however soon the resolution arrives. An
    // unmarked one would be taken below for a resolution of a request that isn't pending.
    book_.mark_auto_answered(ar->request.id);
    session->tasks.spawn(ex_, auto_answer(live->adapter, live->handle, session_id, ar->request.id));
    return false;
  }
  if (const auto* res = std::get_if<ev::ApprovalResolved>(&payload)) {
    // Tried before the pending table, because an id answered here was never put there. The mark is
    // used up by this call.
    if (book_.take_auto_answered(res->approval_id)) return false;
    // The erase is also the test for duplicates: the first resolution of an id removes the entry
    // and is logged, a second finds nothing and is dropped.
    if (book_.erase(res->approval_id)) return true;
    log::debug(targets::kEvents, "dropping resolution for an approval that isn't pending",
               {log::kv("session", session_id), log::kv("approval", res->approval_id)});
    return false;
  }
  return true;
}

void Approvals::requested(const ap::ApprovalRequest& request) { book_.put(request); }

// Only lists the ids and removes nothing from the book. Orphaned requests of the same turn are
// included, as the filter ignores that flag.
std::vector<std::string> Approvals::turn_ended(std::string_view session_id, std::string_view turn) const {
  return ids_of(book_.of_chat(session_id, [&](const auto& req, bool) { return req.turn == turn; }));
}

// Orphaned requests are left out here and stay pending until take_orphaned lists them.
std::vector<std::string> Approvals::harness_stopped(std::string_view session_id) const {
  return ids_of(book_.of_chat(session_id, [](const auto&, bool orphaned) { return !orphaned; }));
}

std::vector<std::string> Approvals::take_orphaned(std::string_view session_id) {
  auto ids = ids_of(book_.of_chat(session_id, [](const auto&, bool orphaned) { return orphaned; }));
  // Only the mark is removed; the request itself stays pending. A second call for the chat
  // therefore returns an empty list, and respond stops refusing these ids as orphaned.
  for (const auto& id : ids) book_.unorphan(id);
  return ids;
}

void Approvals::recovered(const std::vector<ap::ApprovalRequest>& requests) {
  // Being in both sets, such a request is still listed by pending while respond refuses to answer
  // it.
  for (const auto& request : requests) book_.put_orphaned(request);
}

// Unlike the rules above, this removes the entries at once and returns no ids to resolve.
void Approvals::chat_left(std::string_view session_id) { book_.drop_chat(session_id); }

// Orphaned requests count as well, since has_pending looks only at the pending table.
bool Approvals::waiting(std::string_view session_id) const { return book_.has_pending(session_id); }

}  // namespace qz::engine
