// What a review is run with: the queue of chats with changes, the diff to review with the watermark it
// covers, and reviewer chats started on another agent whose findings go back to the chat they review.

#include "adapters/harness.hpp"
#include "core/paths.hpp"
#include "daemon/rpc/review/frame.hpp"
#include "daemon/rpc/worktree.hpp"
#include "protocol/params/review.hpp"
#include "support/text.hpp"

namespace qz::rpc::review {

namespace it = protocol::items;
using engine::SessionPtr;

namespace {

using Link = std::pair<std::string, std::int64_t>;

std::uint64_t link_time(std::int64_t ms) { return ms < 0 ? 0 : static_cast<std::uint64_t>(ms); }

}  // namespace

std::optional<pr::ReviewChat> review_chat(engine::Engine& engine, const std::string& session_id,
                                          const std::string& origin_session_id, std::uint64_t linked_at) {
  auto meta = engine.get_session(session_id);
  if (!meta) return std::nullopt;
  pr::ReviewChat c;
  c.session_id = session_id;
  c.origin_session_id = origin_session_id;
  c.title = meta->title;
  // An external participant's chat carries its agent in its id.
  c.agent_id = session_id.starts_with("ext-") ? session_id.substr(4) : adapters::harness::agent_id(meta->harness, meta->agent);
  c.state = meta->state;
  c.archived = meta->archived;
  if (SessionPtr loaded = engine.get_daemon_session(session_id)) c.has_findings = loaded->last_agent_message().has_value();
  c.created_at_ms = linked_at;
  return c;
}

std::optional<std::string> findings_text(const SessionPtr& session) {
  if (!session) return std::nullopt;
  const auto events = session->log->read_since(0);
  for (auto e = events.rbegin(); e != events.rend(); ++e) {
    const auto* done = std::get_if<protocol::events::ItemCompleted>(&e->payload);
    if (done == nullptr) continue;
    const auto* msg = std::get_if<it::AgentMessage>(&done->payload);
    if (msg == nullptr) continue;
    std::string joined;
    bool first = true;
    for (const auto& block : msg->content) {
      const auto* t = std::get_if<it::TextBlock>(&block);
      if (t == nullptr) continue;
      if (!first) joined += "\n";
      joined += t->text;
      first = false;
    }
    std::string_view trimmed = text::trim(joined);
    if (!trimmed.empty()) return std::string(trimmed);
  }
  return std::nullopt;
}

rt::awaitable<Outcome> queue(EnginePtr e, NoParams) {
  std::vector<pr::ReviewQueueRow> rows;
  for (const auto& meta : e->list_sessions()) {
    if (meta.archived) continue;
    SessionPtr loaded = e->get_daemon_session(meta.id);
    if (!loaded) continue;
    const auto [seq, at_ms] = loaded->last_change();
    if (seq == 0) continue;
    rows.push_back(pr::ReviewQueueRow{meta.id, seq, meta.reviewed_seq, at_ms});
  }
  json::Value out = json::Value::object();
  out["sessions"] = json::to_tree(rows);
  co_return out;
}

rt::awaitable<Outcome> diff(EnginePtr e, pp::ReviewDiffParams p) {
  auto found = e->require_session(p.session_id);
  if (!found.ok()) co_return engine_failure(found.error());
  // Read before the diff: a change made while git runs is not covered by a review of this diff.
  const std::uint64_t covered = (*found)->last_change().first;
  auto args = std::make_shared<pp::ReviewDiffParams>(std::move(p));
  auto op = blocking([e, args, covered]() -> Outcome {
    auto files = e->worktree_diff(args->worktree_path, args->base_ref);
    if (!files.ok()) return engine_failure(files.error());
    json::Value out = json::Value::object();
    out["files"] = worktree::diff_files_json(*files);
    out["reviewed_seq"] = covered;
    return out;
  });
  Outcome out = co_await std::move(op);
  co_return out;
}

rt::awaitable<Outcome> dispatch(EnginePtr e, pp::ReviewDispatchParams p) {
  auto found = e->require_session(p.session_id);
  if (!found.ok()) co_return engine_failure(found.error());
  protocol::session::SessionMeta origin = (*found)->meta_copy();
  const std::string origin_id = origin.id;

  pp::CollabDispatchParams request;
  request.agent_id = std::move(p.agent_id);
  request.prompt = "Review the changes on this branch against `" + p.base_ref +
                   "`. List findings as `file:line`, severity, one line each. Do not edit files.";
  request.session_id = origin_id;
  request.folder = std::move(p.checkout);
  request.workspace = "shared";  // the reviewer reads the checkout itself, with no worktree of its own
  request.title = "Review: " + origin.title;
  request.read_only = true;
  auto op = e->services().dispatch_chat(std::move(origin), std::move(request));
  auto answer = co_await std::move(op);
  if (auto* refused = std::get_if<wire::RpcError>(&answer)) co_return *refused;
  json::Value started = std::move(std::get<json::Value>(answer));

  std::string chat_id;
  if (started.is_object() && started.contains("status") && started["status"].is_object()) {
    const json::Value& status = started["status"];
    if (status.contains("session_id") && status["session_id"].is_string()) chat_id = status["session_id"].get<std::string>();
  }
  if (chat_id.empty()) co_return Outcome::fail(kInternal, "dispatch answered without a session id");

  auto db = e->db;
  const auto now = static_cast<std::int64_t>(core::now_ms());
  auto linking = on_db([db, chat_id, origin_id, now] { return db->add_review_chat(chat_id, origin_id, now); });
  auto linked = co_await std::move(linking);
  if (!linked.ok()) co_return linked.failure();

  json::Value out = json::Value::object();
  out["session_id"] = chat_id;
  out["handle"] = started.is_object() && started.contains("handle") ? started["handle"] : json::Value();
  out["status"] = started.is_object() && started.contains("status") ? started["status"] : json::Value();
  co_return out;
}

rt::awaitable<Outcome> list(EnginePtr e, pp::ReviewListParams p) {
  if (auto s = e->require_session(p.session_id); !s.ok()) co_return engine_failure(s.error());
  std::string id = std::move(p.session_id);
  // One blocking job: the links, then the records (a chat's first last-agent-message read reads its log).
  auto op = blocking([e, id]() -> Outcome {
    auto reviewers = e->db->review_chats_of(id);
    if (!reviewers.ok()) return storage_failure(reviewers.error());
    auto origin = e->db->review_origin_of(id);
    if (!origin.ok()) return storage_failure(origin.error());
    pr::ReviewListResult result;
    for (const Link& link : *reviewers)
      if (auto c = review_chat(*e, link.first, id, link_time(link.second))) result.reviews.push_back(std::move(*c));
    if (*origin) result.origin = review_chat(*e, id, (*origin)->first, link_time((*origin)->second));
    return encode(result);
  });
  Outcome out = co_await std::move(op);
  co_return out;
}

rt::awaitable<Outcome> forward(EnginePtr e, pp::ReviewForwardParams p) {
  auto found = e->require_session(p.session_id);
  if (!found.ok()) co_return engine_failure(found.error());
  SessionPtr reviewer = std::move(*found);
  const protocol::session::SessionMeta meta = reviewer->meta_copy();
  const std::string id = meta.id;

  auto db = e->db;
  auto looking = on_db([db, id] { return db->review_origin_of(id); });
  auto origin = co_await std::move(looking);
  if (!origin.ok()) co_return origin.failure();
  if (!*origin) co_return Outcome::fail(-32001, id + " is not a review chat");
  const std::string origin_id = (*origin)->first;

  auto reading = blocking([e, id]() -> Step<std::optional<std::string>> {
    return findings_text(e->get_daemon_session(id));
  });
  auto findings = co_await std::move(reading);
  if (!findings.ok()) co_return findings.failure();
  if (!*findings) co_return Outcome::fail(-32001, "the review chat has no findings yet");

  const std::string agent = e->services().agent_info(adapters::harness::agent_id(meta.harness, meta.agent)).display_name;
  std::string message = "Review findings from " + agent + " (" + meta.title + "):\n\n" + **findings;
  adapters::ContentBlocks blocks{it::TextBlock{std::move(message)}};
  auto prompting = e->prompt(origin_id, std::move(blocks));
  auto turn = co_await std::move(prompting);
  if (!turn.ok()) co_return engine_failure(turn.error());
  json::Value out = json::Value::object();
  out["turn_id"] = *turn;
  out["origin_session_id"] = origin_id;
  co_return out;
}

}  // namespace qz::rpc::review
