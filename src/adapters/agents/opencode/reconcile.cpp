// Catching up when a folder's event stream opens: each chat's metadata, the permissions and questions
// the server holds (and questions that vanished meanwhile), on a reconnect the parts of its messages, and
// the end of a turn that finished while no stream was open. Parts, approvals and turns are announced once
// whichever path sees them first.

#include "adapters/agents/opencode/routes.hpp"
#include "adapters/agents/opencode/shared.hpp"
#include "support/json/json.hpp"
#include "support/json/writer.hpp"
#include "support/log.hpp"
#include "support/rt/rt.hpp"

namespace qz::adapters::agents::opencode::adapter {

namespace {

// A turn this young may not be busy on the server yet.
constexpr std::chrono::seconds kFreshTurn{5};

bool belongs(const json::Value& e, const std::string& opencode_id) {
  return e.is_object() && e.contains("sessionID") && e["sessionID"].is_string() &&
         e["sessionID"].get<std::string>() == opencode_id;
}

rt::awaitable<void> permissions_pass(http::Client client, std::shared_ptr<SessionCtx> s) {
  auto list = co_await client.call(routes::permissions(s->directory));
  if (!list.ok()) {
    log::warn(kTarget, "opencode: reconciliation GET /permission failed for session " + s->opencode_id + ": " +
                           list.error().to_string());
    co_return;
  }
  for (const auto& e : http::elements(std::move(list).value()))
    if (belongs(e, s->opencode_id)) handle_permission_asked(s, e, json::dump(e));
}

rt::awaitable<void> questions_pass(http::Client client, std::shared_ptr<SessionCtx> s) {
  auto held = co_await s->question_lock.lock();
  std::set<std::string> before;
  {
    std::lock_guard l(s->m);
    for (const auto& [id, p] : s->pending_approvals)
      if (p.interaction) before.insert(p.opencode_request_id);
    s->question_snapshot.emplace();
  }
  auto list = co_await client.call(routes::questions(s->directory));
  if (!list.ok()) {
    {
      std::lock_guard l(s->m);
      s->question_snapshot.reset();
    }
    log::warn(kTarget, "opencode: reconciliation GET /question failed for session " + s->opencode_id + ": " +
                           list.error().to_string());
    co_return;
  }
  std::string raw = json::dump(list.value());
  std::set<std::string> touched;
  {
    std::lock_guard l(s->m);
    if (s->question_snapshot) touched = std::move(*s->question_snapshot);
    s->question_snapshot.reset();
  }
  std::set<std::string> listed;
  for (const auto& e : http::elements(std::move(list).value())) {
    if (!belongs(e, s->opencode_id)) continue;
    const auto* id = e.contains("id") ? &e["id"] : (e.contains("requestID") ? &e["requestID"] : nullptr);
    if (id == nullptr || !id->is_string()) continue;
    listed.insert(id->get<std::string>());
    if (touched.contains(id->get<std::string>())) continue;
    handle_question_asked(s, e, raw);
  }
  for (const auto& id : before) {
    if (listed.contains(id) || touched.contains(id)) continue;
    json::Value props = json::Value::object();
    props["requestID"] = id;
    resolve_external_approval(s, props, "external:missing-from-snapshot", true, raw);
  }
}

rt::awaitable<void> replay_parts(http::Client client, std::shared_ptr<SessionCtx> s) {
  auto messages = co_await client.call(routes::messages(s->opencode_id, s->directory));
  if (!messages.ok()) {
    log::warn(kTarget, "opencode: reconciliation GET /session/{id}/message failed for session " + s->opencode_id +
                           ": " + messages.error().to_string());
    co_return;
  }
  auto list = http::elements(std::move(messages).value());
  for (const auto& message : list) {
    const json::Value* info = message.is_object() && message.contains("info") ? &message["info"] : nullptr;
    if (info != nullptr && info->is_object()) {
      std::lock_guard l(s->m);
      const auto& id = (*info)["id"];
      const auto& role = (*info)["role"];
      if (id.is_string() && role.is_string()) s->message_roles[id.get<std::string>()] = role.get<std::string>();
      if (role.is_string() && role.get<std::string>() == "assistant" && info->contains("tokens"))
        s->last_tokens = (*info)["tokens"];
    }
    if (!message.is_object() || !message.contains("parts") || !message["parts"].is_array()) continue;
    for (const auto& part : message["parts"]) emit_part_update(nullptr, s, part, json::dump(part));
  }
  merge_history_and_publish(s, list);
}

rt::awaitable<void> finish_if_idle(http::Client client, std::shared_ptr<SessionCtx> s) {
  std::optional<std::string> turn;
  {
    std::lock_guard l(s->m);
    turn = s->current_turn;
    if (!turn && s->state == protocol::ids::SessionState::idle) co_return;
    if (s->idle_waiting) co_return;                     // the held idle report ends the turn
    if (turn && s->unanswered_turn == turn) co_return;  // its POST's answer ends it, with its parts
    if (turn && s->turn_started_at && rt::Clock::now() - *s->turn_started_at < kFreshTurn) co_return;
  }
  auto status = co_await client.call(routes::session_status(s->directory));
  if (!status.ok()) {
    log::warn(kTarget, "opencode: reconciliation GET /session/status failed for session " + s->opencode_id + ": " +
                           status.error().to_string());
    co_return;
  }
  const auto& answer = status.value();
  if (answer.is_object() && answer.contains(s->opencode_id)) {
    const auto& entry = answer[s->opencode_id];
    if (entry.is_object() && entry.contains("type") && entry["type"].is_string()) {
      auto type = entry["type"].get<std::string>();
      if (type == "busy" || type == "retry") co_return;
    }
  }
  co_await flush_pending_diffs(s, client);
  finish_turn_idle(s, std::optional<std::optional<std::string>>(turn), json::dump(answer));
}

}  // namespace

rt::awaitable<void> refresh_session_metadata(http::Client client, std::shared_ptr<SessionCtx> s) {
  std::uint64_t applied;
  {
    std::lock_guard l(s->m);
    applied = s->snapshots_applied;
  }
  auto info = co_await client.call(routes::session(s->opencode_id, s->directory));
  if (!info.ok()) {
    log::warn(kTarget, "opencode: session metadata refresh failed: " + info.error().to_string());
    co_return;
  }
  apply_session_snapshot(s, info.value(), "", applied);
}

rt::awaitable<void> reconcile(std::shared_ptr<OpencodeServer> server, std::string directory, bool reconnected) {
  std::vector<std::shared_ptr<SessionCtx>> sessions;
  {
    std::lock_guard l(server->m);
    for (const auto& [id, s] : server->sessions)
      if (s->directory == directory) sessions.push_back(s);
  }
  http::Client client = server->client;
  server.reset();
  for (auto& s : sessions) {
    co_await refresh_session_metadata(client, s);
    co_await permissions_pass(client, s);
    co_await questions_pass(client, s);
    if (reconnected) co_await replay_parts(client, s);
    co_await finish_if_idle(client, s);
  }
}

}  // namespace qz::adapters::agents::opencode::adapter
