// What a review is run with: the queue of chats with changes, the diff to review with the watermark it
// covers, and reviewer chats started on another agent whose findings go back to the chat they review.

#include "adapters/harness.hpp"
#include "core/paths.hpp"
#include "daemon/engine/base/error.hpp"
#include "daemon/engine/chats/chats.hpp"
#include "daemon/engine/reviews/reviews.hpp"
#include "daemon/engine/worktrees/worktrees.hpp"
#include "protocol/params/collab.hpp"
#include "support/rt/rt.hpp"
#include "support/text.hpp"

namespace qz::engine {

namespace pr = protocol::review;
using reviews::storage_error;

namespace {

std::uint64_t review_link_time(std::int64_t ms) { return ms < 0 ? 0 : static_cast<std::uint64_t>(ms); }

}  // namespace

std::optional<pr::ReviewChat> reviews::review_chat(Chats& chats, const std::string& session_id,
                                                   const std::string& origin_session_id, std::uint64_t linked_at) {
  auto meta = chats.table().get_session(session_id);
  if (!meta) return std::nullopt;
  pr::ReviewChat c;
  c.session_id = session_id;
  c.origin_session_id = origin_session_id;
  c.title = meta->title;
  // An external participant's chat carries its agent in its id.
  c.agent_id =
      session_id.starts_with("ext-") ? session_id.substr(4) : adapters::harness::agent_id(meta->harness, meta->agent);
  c.state = meta->state;
  c.archived = meta->archived;
  if (SessionPtr loaded = chats.table().get_daemon_session(session_id))
    c.has_findings = loaded->last_agent_message().has_value();
  c.created_at_ms = linked_at;
  return c;
}

std::optional<std::string> reviews::findings_text(const SessionPtr& session) {
  namespace it = protocol::items;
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

Reviews::Reviews(std::shared_ptr<core::db::ReviewStore> db, const Ports& ports, std::shared_ptr<Chats> chats,
                 std::shared_ptr<Worktrees> worktrees)
    : db_(std::move(db)),
      collab_(ports.collab),
      harness_(ports.harness),
      chats_(std::move(chats)),
      worktrees_(std::move(worktrees)) {}

std::vector<pr::ReviewQueueRow> Reviews::review_queue() {
  std::vector<pr::ReviewQueueRow> rows;
  for (const auto& meta : chats_->table().list_sessions()) {
    if (meta.archived) continue;
    SessionPtr loaded = chats_->table().get_daemon_session(meta.id);
    if (!loaded) continue;
    const auto [seq, at_ms] = loaded->last_change();
    if (seq == 0) continue;
    rows.push_back(pr::ReviewQueueRow{meta.id, seq, meta.reviewed_seq, at_ms});
  }
  return rows;
}

rt::awaitable<Result<ReviewDiff>> Reviews::review_diff(std::string session_id, std::string worktree_path,
                                                       std::string base_ref) {
  auto self = shared_from_this();
  auto found = chats_->table().require_session(session_id);
  if (!found.ok()) co_return found.error();
  // Read before the diff: a change made while git runs is not covered by a review of this diff.
  const std::uint64_t covered = (*found)->last_change().first;
  auto op = rt::spawn_blocking([self, worktree_path, base_ref, covered]() -> Result<ReviewDiff> {
    auto files = self->worktrees_->worktree_diff(worktree_path, base_ref);
    if (!files.ok()) return files.error();
    return ReviewDiff{std::move(*files), covered};
  });
  auto diffed = co_await std::move(op);
  co_return diffed;
}

rt::awaitable<Result<ReviewDispatched, collab::CollabError>> Reviews::dispatch_review(std::string session_id,
                                                                                      std::string agent_id,
                                                                                      std::string checkout,
                                                                                      std::string base_ref) {
  auto self = shared_from_this();
  auto found = chats_->table().require_session(session_id);
  if (!found.ok()) co_return collab::CollabError::engine(found.error());
  protocol::session::SessionMeta origin = (*found)->meta_copy();
  const std::string origin_id = origin.id;

  protocol::params::CollabDispatchParams request;
  request.agent_id = std::move(agent_id);
  request.prompt = "Review the changes on this branch against `" + base_ref +
                   "`. List findings as `file:line`, severity, one line each. Do not edit files.";
  request.session_id = origin_id;
  request.folder = std::move(checkout);
  request.workspace = "shared";  // the reviewer reads the checkout itself, with no worktree of its own
  request.title = "Review: " + origin.title;
  request.read_only = true;
  auto op = collab_->dispatch_chat(std::move(origin), std::move(request));
  auto answer = co_await std::move(op);
  if (!answer.ok()) co_return std::move(answer).error();
  protocol::collab::CollabDispatched started = std::move(answer).value();

  const std::string chat_id = started.status.session_id;
  if (chat_id.empty()) co_return collab::CollabError::internal("dispatch answered without a session id");

  auto database = db_;
  const auto now = static_cast<std::int64_t>(core::now_ms());
  auto linking = rt::spawn_blocking(
      [database, chat_id, origin_id, now] { return database->add_review_chat(chat_id, origin_id, now); });
  auto linked = co_await std::move(linking);
  if (!linked.ok()) co_return collab::CollabError::engine(storage_error(linked.error()));

  ReviewDispatched out;
  out.session_id = chat_id;
  out.handle = std::move(started.handle);
  out.status = std::move(started.status);
  co_return out;
}

rt::awaitable<Result<pr::ReviewListResult>> Reviews::review_list(std::string id) {
  auto self = shared_from_this();
  if (auto s = chats_->table().require_session(id); !s.ok()) co_return s.error();
  // One blocking job: the links, then the records (a chat's first last-agent-message read reads its log).
  auto op = rt::spawn_blocking([self, id]() -> Result<pr::ReviewListResult> {
    auto reviewers = self->db_->review_chats_of(id);
    if (!reviewers.ok()) return storage_error(reviewers.error());
    auto origin = self->db_->review_origin_of(id);
    if (!origin.ok()) return storage_error(origin.error());
    Chats& chats = *self->chats_;
    pr::ReviewListResult result;
    for (const auto& [reviewer, at] : *reviewers)
      if (auto c = reviews::review_chat(chats, reviewer, id, review_link_time(at)))
        result.reviews.push_back(std::move(*c));
    if (*origin) result.origin = reviews::review_chat(chats, id, (*origin)->first, review_link_time((*origin)->second));
    return result;
  });
  auto listed = co_await std::move(op);
  co_return listed;
}

rt::awaitable<Result<ReviewForwarded>> Reviews::forward_review(std::string session_id) {
  auto self = shared_from_this();
  auto found = chats_->table().require_session(session_id);
  if (!found.ok()) co_return found.error();
  SessionPtr reviewer = std::move(*found);
  const protocol::session::SessionMeta meta = reviewer->meta_copy();
  const std::string id = meta.id;

  auto database = db_;
  auto looking = rt::spawn_blocking([database, id] { return database->review_origin_of(id); });
  auto origin = co_await std::move(looking);
  if (!origin.ok()) co_return storage_error(origin.error());
  if (!*origin) co_return not_found(id + " is not a review chat");
  const std::string origin_id = (*origin)->first;

  auto reading =
      rt::spawn_blocking([self, id] { return reviews::findings_text(self->chats_->table().get_daemon_session(id)); });
  auto findings = co_await std::move(reading);
  if (!findings) co_return not_found("the review chat has no findings yet");

  const std::string agent = harness_->agent_info(adapters::harness::agent_id(meta.harness, meta.agent)).display_name;
  std::string message = "Review findings from " + agent + " (" + meta.title + "):\n\n" + *findings;
  adapters::ContentBlocks blocks{protocol::items::TextBlock{std::move(message)}};
  auto prompting = chats_->turns().prompt(origin_id, std::move(blocks));
  auto turn = co_await std::move(prompting);
  if (!turn.ok()) co_return turn.error();
  co_return ReviewForwarded{std::move(*turn), origin_id};
}

}  // namespace qz::engine
