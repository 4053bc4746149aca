// Turns and answers: a prompt becomes one `POST /session/{id}/message` (its outcome arrives on the event
// stream, or with the POST's answer when the stream lags), steering queues another message, an interrupt
// aborts the session, and the user's decisions go back as permission and question replies. Model and effort
// changes are checked against the catalog.

#include "adapters/agents/opencode/map.hpp"
#include "adapters/agents/opencode/routes.hpp"
#include "adapters/agents/opencode/shared.hpp"
#include "support/json/json.hpp"
#include "support/json/writer.hpp"
#include "support/log.hpp"
#include "support/rt/rt.hpp"
#include "support/text.hpp"

namespace qz::adapters::agents::opencode::adapter {

namespace ev = protocol::events;
namespace ap = protocol::approvals;
using protocol::ids::SessionState;

namespace {

// The parts of the answered message that no stream event told yet: a stream that lags behind the POST's
// answer (a loaded machine) would otherwise end the turn without its reply. Each part is announced once,
// whichever tells it first.
rt::awaitable<void> announce_answered_parts(std::weak_ptr<OpencodeServer> weak, std::shared_ptr<SessionCtx> s,
                                            json::Value answer) {
  if (!answer.is_object() || !answer.contains("parts") || !answer["parts"].is_array()) co_return;
  for (const auto& part : answer["parts"]) {
    // Declared outside the inner block so that the server's reference is dropped before the wait
    // below; a slow lookup then doesn't keep the server alive.
    Followup lookups;
    {
      auto server = weak.lock();
      lookups = emit_part_update(server.get(), s, part, json::dump(part));
    }
    // Awaited before the next part is looked at, so one part's follow-up is finished before the
    // next part is told.
    if (lookups) co_await std::move(*lookups);
  }
}

rt::awaitable<void> send_turn(http::Client client, std::weak_ptr<OpencodeServer> server, std::shared_ptr<SessionCtx> s,
                              json::Value body, std::string body_text, std::string turn,
                              std::chrono::milliseconds grace) {
  // Sends the turn's POST and settles the turn when the event stream doesn't. A failed POST ends
  // it with TurnFailed; an answered one waits out `grace`, then tells the answer's parts, the
  // pending diffs and the end. Other methods may end or replace the turn during the awaits, so
  // `current_turn` is compared with `turn` under the lock before either path acts.
  auto answer = co_await client.call(routes::send_message(s->opencode_id, s->directory, std::move(body)));
  std::optional<rt::OneshotSender<bool>> handed;
  {
    std::lock_guard l(s->m);
    // A later begin_turn() may have stored its own id here by now; that one must stay.
    if (s->unanswered_turn == turn) s->unanswered_turn.reset();
    if (auto it = s->handing.find(turn); it != s->handing.end()) {
      // Taken out under the lock, used after it is released.
      handed = std::move(it->second);
      s->handing.erase(it);
    }
  }
  // An answered POST means the server took the message, even when its user message never showed.
  if (answer.ok() && handed) handed->send(true);
  // After a failed POST this drops the sender unsent, so the receiver isn't kept waiting for a
  // report that won't come.
  handed.reset();
  if (!answer.ok()) {
    // `ending` is taken before `m` and held over the emits below, so clearing the turn and telling
    // its end are one step for whoever else takes `ending`.
    std::lock_guard telling(s->ending);
    bool current;
    std::vector<ev::ItemCompleted> ended;
    {
      std::lock_guard l(s->m);
      // An interrupt or the stream may have ended the turn already; then `ended` stays empty and
      // no second end is told.
      current = s->current_turn == turn;
      if (current) {
        s->current_turn.reset();
        ended = end_open_parts(*s, turn);
      }
    }
    // Open items are completed before TurnFailed, so none is still open when the turn ends.
    for (auto& e : ended) s->emit(std::move(e), body_text);
    if (current)
      s->emit(ev::TurnFailed{turn, "opencode `POST /session/{id}/message` failed: " + answer.error().message(),
                             std::nullopt},
              body_text);
    co_return;
  }
  // Leaves the stream time to end the turn itself; the POST's answer is used only if the turn is
  // still current afterwards.
  co_await rt::sleep_for(grace);
  {
    std::lock_guard l(s->m);
    // A held idle report ends the turn itself.
    if (s->current_turn != turn || s->idle_waiting) co_return;
    const auto& v = answer.value();
    // The role and tokens are noted before the parts are announced, since a lagging stream may not
    // have told this message yet.
    if (v.is_object() && v.contains("info") && v["info"].is_object()) {
      const auto& info = v["info"];
      if (info.contains("id") && info["id"].is_string() && info.contains("role") && info["role"].is_string())
        s->message_roles[info["id"].get<std::string>()] = info["role"].get<std::string>();
      if (info.contains("role") && info["role"] == "assistant" && info.contains("tokens"))
        s->last_tokens = info["tokens"];
    }
  }
  log::debug(kTarget, "opencode: turn " + turn + " ended by its POST returning; no session.idle arrived");
  // The order matters: the missing parts first, then the diffs, then the end, so the turn isn't
  // reported finished ahead of its content. The lock is released by now, as these steps wait.
  auto telling = announce_answered_parts(server, s, answer.value());
  co_await std::move(telling);
  co_await flush_pending_diffs(s, client);
  // The turn's id goes along because another turn may have begun during the awaits above.
  finish_turn_idle(s, std::optional<std::optional<std::string>>(turn), json::dump(answer.value()));
}

rt::awaitable<void> send_steer(http::Client client, std::shared_ptr<SessionCtx> s, json::Value body,
                               std::string body_text) {
  // Unlike send_turn(), this leaves `current_turn` alone whatever the outcome: a failed steer is
  // told as a Notice and the running turn goes on.
  auto answer = co_await client.call(routes::send_message(s->opencode_id, s->directory, std::move(body)));
  if (!answer.ok())
    s->emit(
        ev::Notice{"error", "opencode steer: queued `POST /session/{id}/message` failed: " + answer.error().message()},
        body_text);
}

rt::awaitable<Result<void>> abort_session(http::Client client, std::shared_ptr<SessionCtx> s) {
  auto r = co_await client.send(routes::abort_session(s->opencode_id, s->directory));
  // Two failures are told apart: no response at all, and a response with an HTTP status that isn't
  // a success, whose body goes into the error.
  if (!r.ok()) co_return std::move(r).error();
  if (!r.value().success())
    co_return Error("POST /session/{id}/abort failed: HTTP " + std::to_string(r.value().status) + " " +
                    std::string(http::reason_phrase(r.value().status)) + ": " + r.value().body);
  co_return ok();
}

// Starts the turn: its POST goes out on a task of the server's. `handed`, when given, is kept for the turn
// (see SessionCtx::handing).
std::string begin_turn(const HandlePtr& h, const ContentBlocks& content,
                       std::optional<rt::OneshotSender<bool>> handed) {
  auto& own = own_handle<OpencodeHandle>(*h, kAdapterName);
  auto s = own.session;
  // The id is made here, not by the server, so the caller has it before the POST is answered.
  std::string turn = "t-" + text::uuid_v4();
  json::Value parts = json::Value::array();
  for (const auto& block : content) parts.push_back(map::content_block_to_part(block));
  json::Value body = json::Value::object();
  body["parts"] = std::move(parts);
  {
    std::lock_guard l(s->m);
    // The model is sent only when it was set explicitly; otherwise the body has no `model`. The
    // split is at the first slash: "a/b/c" gives providerID "a" and modelID "b/c".
    if (s->selection.model_override && s->model) {
      auto slash = s->model->find('/');
      if (slash != std::string::npos) {
        json::Value m = json::Value::object();
        m["providerID"] = s->model->substr(0, slash);
        m["modelID"] = s->model->substr(slash + 1);
        body["model"] = std::move(m);
      }
    }
    if (s->selection.agent) body["agent"] = *s->selection.agent;
    std::optional<std::string> variant;
    // Without a catalog no variant is worked out, and the body leaves it out.
    if (s->catalog) variant = effective_effort(*s->catalog, s->model, s->selection);
    if (variant) body["variant"] = *variant;
    // Records what this turn runs with, starting afresh for each turn; set_model() and
    // set_effort() change it later.
    s->turn_run.emplace();
    s->turn_run->model = s->model;
    s->turn_run->variant = variant;
    // Set before the task is spawned: send_turn() takes the turn as ended when `current_turn`
    // isn't its own id, and steer() refuses without one.
    s->current_turn = turn;
    s->unanswered_turn = turn;
    s->turn_started_at = rt::Clock::now();
    // What the previous turn left behind is cleared in the same lock that installs the new one. A
    // leftover `idle_waiting`, for instance, would make send_turn() leave the ending to a report
    // that isn't this turn's.
    s->turn_message_id.reset();
    s->pending_diffs.clear();
    s->idle_waiting.reset();
    s->idle_asking = false;
    // Stored before the POST goes out, as send_turn() looks it up once, when the answer arrives.
    if (handed) s->handing.insert_or_assign(turn, std::move(*handed));
  }
  std::string body_text = json::dump(body);
  // Emitted before the spawn, so a POST that fails at once can't put TurnFailed ahead of
  // TurnStarted.
  s->emit(ev::TurnStarted{turn}, body_text);
  // The task holds the session but only a weak reference to the server, so a long POST doesn't
  // keep the server alive through it.
  own.server->tasks.spawn(own.server->ex, send_turn(own.server->client, own.server, s, std::move(body), body_text, turn,
                                                    own.server->opts.idle_grace));
  return turn;
}

}  // namespace

rt::awaitable<Result<std::string>> OpencodeAdapter::prompt(HandlePtr h, ContentBlocks content) {
  // Returns without waiting for the POST; its failure reaches the caller as a TurnFailed event,
  // not as an error from here.
  co_return begin_turn(h, content, std::nullopt);
}

rt::awaitable<Result<TrackedPrompt>> OpencodeAdapter::prompt_tracked(HandlePtr h, ContentBlocks content) {
  // The sending half travels through begin_turn() into `handing`, where send_turn() reports true
  // once the POST is answered; the receiving half becomes `handed`.
  auto [report, handed] = rt::Oneshot<bool>::channel();
  TrackedPrompt out;
  out.turn = begin_turn(h, content, std::move(report));
  out.handed = handed_by(std::move(handed), "opencode: the server never took the message");
  co_return out;
}

rt::awaitable<Result<void>> OpencodeAdapter::steer(HandlePtr h, ContentBlocks content) {
  auto& own = own_handle<OpencodeHandle>(*h, kAdapterName);
  auto s = own.session;
  {
    std::lock_guard l(s->m);
    // Steering never starts a turn: without a current one it is an error.
    if (!s->current_turn) co_return Error("opencode: no active turn to steer");
  }
  std::string text;
  // The blocks' texts become one text part, joined by line breaks: "a" and "b" give "a\nb". A
  // block whose part has no `text` string adds nothing.
  for (const auto& block : content) {
    auto part = map::content_block_to_part(block);
    if (part.contains("text") && part["text"].is_string())
      text += (text.empty() ? "" : "\n") + part["text"].get<std::string>();
  }
  json::Value part = json::Value::object();
  part["type"] = "text";
  part["text"] = text;
  json::Value body = json::Value::object();
  body["parts"] = json::Value::array({part});
  std::string body_text = json::dump(body);
  // The ok below means the message was queued on a task, not that the server took it; send_steer()
  // tells a failure later.
  own.server->tasks.spawn(own.server->ex, send_steer(own.server->client, s, std::move(body), body_text));
  co_return ok();
}

rt::awaitable<Result<void>> OpencodeAdapter::interrupt(HandlePtr h, bool cancel_queued) {
  auto& own = own_handle<OpencodeHandle>(*h, kAdapterName);
  auto s = own.session;
  if (cancel_queued)
    log::debug(kTarget, "opencode: interrupt(cancel_queued=true) requested, but `POST /session/{id}/abort` has no "
                        "queued-turn distinction; aborting the active turn only");
  {
    // The server may report its abort error on the event stream before the abort request returns.
    std::lock_guard l(s->m);
    s->interrupting_turn = s->current_turn;
  }
  auto aborted = co_await abort_session(own.server->client, s);
  std::optional<std::string> turn;
  std::vector<ev::ItemCompleted> ended;
  {
    std::lock_guard l(s->m);
    // Cleared after a failed abort too, or a later error of the turn could be taken for this
    // interrupt's.
    s->interrupting_turn.reset();
    // Taking the id and clearing it are one step under the lock, so a turn that the stream ended
    // during the abort gives an empty `turn` and no second end. After a failed abort the turn
    // stays current.
    if (aborted.ok()) turn = std::exchange(s->current_turn, std::nullopt);
    if (turn) ended = end_open_parts(*s, turn);
  }
  if (!aborted.ok()) co_return aborted;
  // No server event lies behind what follows, so the raw text names the request instead.
  const std::string raw = "POST /session/" + s->opencode_id + "/abort?directory=" + s->directory;
  for (auto& e : ended) s->emit(std::move(e), raw);
  if (turn) s->emit(ev::TurnFailed{*turn, "interrupted", std::nullopt}, raw);
  co_return ok();
}

rt::awaitable<Result<void>> OpencodeAdapter::respond(HandlePtr h, std::string approval_id,
                                                     ap::ApprovalDecision decision) {
  // Answers one approval in four steps: copy the pending entry, build the request, record the
  // answer as in flight, then send it and settle. The lock isn't held over the send, so the event
  // stream may tell the approval's end meanwhile; the in-flight record is where that shows up
  // afterwards.
  auto& own = own_handle<OpencodeHandle>(*h, kAdapterName);
  auto s = own.session;
  PendingApproval pending;
  {
    std::lock_guard l(s->m);
    auto f = s->pending_approvals.find(approval_id);
    if (f == s->pending_approvals.end()) co_return Error("opencode: no pending approval with id " + approval_id);
    // Copied, since the entry may be erased once the lock is released.
    pending = f->second;
  }
  const bool cancel = std::holds_alternative<ap::CancelTurn>(decision);
  std::optional<json::Value> answers;
  if (pending.interaction) {
    // For a question, Allow becomes a reply with answers. Another decision is only validated here;
    // `answers` then stays empty, which selects the rejection below.
    if (std::holds_alternative<ap::Allow>(decision)) {
      auto body = map::question_reply(*pending.interaction, decision);
      if (!body.ok()) co_return std::move(body).error();
      answers = std::move(body).value();
    } else if (auto valid = pending.interaction->validate_decision(decision); !valid.ok()) {
      co_return valid;
    }
  }
  http::Request req;
  json::Value reply_text = json::Value::object();
  ResponseInFlight record;
  if (!pending.interaction) {
    auto [word, message] = map::permission_reply(decision);
    json::Value body = json::Value::object();
    body["reply"] = word;
    if (message) body["message"] = *message;
    reply_text["reply"] = word;
    // The recorded text shows a missing message as null, while the body sent leaves the field out.
    reply_text["message"] = message ? json::Value(*message) : json::Value();
    record.said = word;
    req = routes::permission_reply(pending.opencode_request_id, s->directory, std::move(body));
  } else if (answers) {
    record.said = (*answers)["answers"];
    req = routes::question_reply(pending.opencode_request_id, s->directory, *answers);
    reply_text = *answers;
  } else {
    req = routes::question_reject(pending.opencode_request_id, s->directory);
    reply_text["rejected"] = true;
  }
  record.summary = ap::decision_summary(decision);
  record.raw = json::dump(reply_text);
  {
    // Both conditions are tested under the same lock that stores the record: the earlier lookup
    // has let go of it, and two callers may have passed that. One gets to send; the other gets an
    // error.
    std::lock_guard l(s->m);
    if (s->responses_in_flight.contains(approval_id))
      co_return Error("opencode: approval " + approval_id + " already has a response in flight");
    if (!s->pending_approvals.contains(approval_id))
      co_return Error("opencode: no pending approval with id " + approval_id);
    // Stored before the send, as the server's event may arrive before the request returns.
    s->responses_in_flight[approval_id] = record;
  }
  // Copied now because `req` is moved into the send, and the failure text needs it.
  std::string label = req.label;
  auto sent = co_await own.server->client.send(std::move(req));
  std::optional<Error> failure;
  if (!sent.ok()) failure = std::move(sent).error();
  else if (!sent.value().success())
    failure = Error(label + " failed: HTTP " + std::to_string(sent.value().status) + " " +
                    std::string(http::reason_phrase(sent.value().status)) + ": " + sent.value().body);
  std::optional<ResponseInFlight> done;
  {
    std::lock_guard l(s->m);
    // Removed whether or not the send succeeded, so a failed answer doesn't block another try.
    if (auto f = s->responses_in_flight.find(approval_id); f != s->responses_in_flight.end()) {
      done = std::move(f->second);
      s->responses_in_flight.erase(f);
    }
  }
  // The server's event already told the approval's end (ours or another's answer): nothing is left to tell.
  const bool settled = done && done->settled;
  std::optional<std::string> external = done ? std::move(done->external) : std::nullopt;
  // The failure is returned only if nothing else settled the approval; it is still pending then
  // and can be answered again.
  if (!settled && !external && failure) co_return std::move(*failure);
  // A reply event seen while ours was in flight that can't say whose it was is taken as ours: only when our
  // send failed did someone else's answer settle it.
  const bool theirs = external && failure;
  // With `external` set and our send failed, the other answer's summary is told, without our raw
  // text. With `external` set and our send fine, our own summary and text are used.
  std::string summary = theirs ? *external : record.summary;
  std::string raw = theirs ? std::string() : record.raw;
  bool resolved = false;
  bool back_to_running = false;
  if (!settled) {
    std::lock_guard l(s->m);
    if (pending.interaction && s->question_snapshot) s->question_snapshot->insert(pending.opencode_request_id);
    auto f = s->approval_ids.find(pending.opencode_request_id);
    // The request may by now be mapped to another approval id; that mapping is left alone.
    // ApprovalResolved is emitted only if the pending entry was really erased here, so it isn't
    // told twice.
    if (f != s->approval_ids.end() && f->second == approval_id) {
      s->approval_ids.erase(f);
      if (s->pending_approvals.erase(approval_id) > 0) {
        resolved = true;
        // With two approvals pending, answering the first leaves the state as it is; the second
        // brings it back to running, provided a turn is still active.
        back_to_running = s->pending_approvals.empty() && s->current_turn && s->state != SessionState::running;
      }
    }
  }
  if (resolved) {
    s->emit(ev::ApprovalResolved{approval_id, summary}, raw);
    if (back_to_running) publish_state(s, SessionState::running, raw);
  }
  // The abort follows the reply. Its failure is only logged, because the approval itself has been
  // settled. Unlike interrupt(), this path doesn't touch `current_turn`.
  if (cancel) {
    auto aborted = co_await abort_session(own.server->client, s);
    if (!aborted.ok())
      log::warn(kTarget, "opencode: abort after CancelTurn approval failed: " + aborted.error().message());
  }
  co_return ok();
}

rt::awaitable<Result<void>> OpencodeAdapter::set_model(HandlePtr h, std::string model) {
  auto& own = own_handle<OpencodeHandle>(*h, kAdapterName);
  auto s = own.session;
  // begin_turn() splits the name at its slash and leaves out a model without one, so such a name
  // is refused here.
  if (model.find('/') == std::string::npos)
    co_return Error("opencode: model must be \"providerID/modelID\" (got `" + model + "`)");
  std::shared_ptr<const models::Catalog> catalog;
  {
    std::lock_guard l(s->m);
    catalog = s->catalog;
  }
  // The catalog is fetched again only when the kept one is absent or doesn't know the model. The
  // fetch runs without the lock, and an error leaves the session's selection as it was.
  if (!catalog || !catalog->knows(model)) {
    auto fresh = co_await models::fetch(own.server->client, s->directory);
    if (!fresh.ok()) co_return std::move(fresh).error().context("re-reading the opencode model catalog");
    if (!fresh.value()->knows(model))
      co_return Error("opencode: model `" + model +
                      "` isn't offered by a connected provider (`capabilities.get` lists what is)");
    catalog = fresh.value();
  }
  std::optional<std::string> effort;
  {
    std::lock_guard l(s->m);
    // Catalog, model and effort change under one lock, so begin_turn() can't pair the new model
    // with the old effort.
    s->catalog = catalog;
    s->selection.model_override = true;
    // An earlier effort choice is dropped, since it was checked against the former model's
    // variants; the new model's default applies instead.
    s->selection.choice = EffortChoice::not_chosen;
    effort = catalog->default_effort_for(model, s->selection.agent);
    s->model = model;
    s->effort = effort;
    // Empty until the session's first turn begins.
    if (s->turn_run) {
      s->turn_run->model = model;
      s->turn_run->variant = effort;
    }
  }
  s->emit(ev::SessionModel{model}, "");
  s->emit(ev::SessionEffort{effort}, "");
  co_return ok();
}

rt::awaitable<Result<void>> OpencodeAdapter::set_effort(HandlePtr h, std::string effort) {
  auto& own = own_handle<OpencodeHandle>(*h, kAdapterName);
  auto s = own.session;
  std::optional<std::string> stored;
  {
    std::lock_guard l(s->m);
    if (!s->model) co_return Error("opencode: the session has no model to set a variant on");
    // "default" isn't looked up among the variants, so it is accepted even for a model that has
    // none. `stored` stays empty, and SessionEffort then carries no effort.
    if (effort == "default") {
      s->selection.choice = EffortChoice::explicit_default;
    } else {
      // A missing catalog gives an empty list and so the same error as a model without variants;
      // nothing is fetched here, unlike in set_model().
      auto list = s->catalog ? s->catalog->efforts_for(*s->model) : std::vector<std::string>{};
      if (list.empty()) co_return Error("opencode: `" + *s->model + "` has no variants to choose from");
      if (std::find(list.begin(), list.end(), effort) == list.end()) {
        co_return Error("opencode: `" + *s->model + "` offers " + describe_efforts(list) + " as variants, not `" +
                        effort + "`");
      }
      s->selection.choice = EffortChoice::named;
      s->selection.variant = effort;
      stored = effort;
    }
    // Reached only after the checks have passed, so a refused effort changes nothing.
    s->effort = stored;
    if (s->turn_run) s->turn_run->variant = stored;
  }
  s->emit(ev::SessionEffort{stored}, "");
  co_return ok();
}

}  // namespace qz::adapters::agents::opencode::adapter
