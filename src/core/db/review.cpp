// Review chats and review deliveries. A delivery claims a chat's pending drafts, is accepted once the
// harness took its message, and is finished (drafts deleted, the chat's watermark raised) or released
// (drafts pending again). The statement conditions and exact-count checks make each transition happen at
// most once.

#include "core/db/review.hpp"
#include "core/db/internal.hpp"
#include "support/json/json.hpp"

namespace qz::core::db {

namespace {

// Moves review drafts from a chat through deliveries, using three columns as the state: a draft's
// delivery_id is NULL while it is pending, a delivery's result is NULL until it is accepted, and
// completed turns 1 when it is finished. The order of calls is claim, accept, finish, with release
// possible only between claim and accept. unfinished_review_deliveries names the deliveries
// stopped between accept and finish, so that finishing can be repeated for them. Steps that write
// to several tables run in one transaction, and a failed check returns before the commit, which
// undoes them.
constexpr const char* kAbsentOrAccepted = "review delivery is absent or already accepted";

}  // namespace

Result<std::vector<protocol::review::ReviewComment>> ReviewStore::review_drafts(std::string_view session_id,
                                                                                bool pending_only) {
  std::lock_guard lk(mu_);
  // One statement serves both modes: with pending_only false, ?2 is 0 and the first half of the OR
  // admits every draft of the chat. The id breaks ties between drafts created in the same
  // millisecond, keeping the order stable.
  QZ_TRY(auto s,
         conn_.prepare("SELECT id, session_id, checkout, path, line_start, line_end, side, excerpt, body, created_at "
                       "FROM review_draft WHERE session_id = ?1 AND (?2 = 0 OR delivery_id IS NULL) "
                       "ORDER BY created_at, id"));
  s.bind(1, session_id).bind(2, pending_only);
  return detail::collect(
      s,
      [](sql::Stmt& r) {
        protocol::review::ReviewComment c;
        c.id = r.text(0);
        c.session_id = r.text(1);
        c.checkout = r.text(2);
        c.path = r.opt_text(3);
        // Line numbers were written from 32 bits; anything wider is cut to its low 32 bits.
        c.line_start = static_cast<std::uint32_t>(r.i64(4));
        c.line_end = static_cast<std::uint32_t>(r.i64(5));
        c.side = r.text(6);
        c.excerpt = r.text(7);
        c.body = r.text(8);
        c.created_at_ms = r.i64(9);
        return c;
      },
      "listing review drafts");
}

Result<void> ReviewStore::add_review_draft(const protocol::review::ReviewComment& d) {
  std::lock_guard lk(mu_);
  // delivery_id is not in the column list, so it starts as NULL, which is what makes the draft
  // pending.
  auto s = conn_.prepare(
      "INSERT INTO review_draft (id, session_id, checkout, path, line_start, line_end, side, excerpt, body, "
      "created_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10)");
  if (!s.ok()) return std::move(s).error().context("adding review draft");
  s->bind(1, d.id).bind(2, d.session_id).bind(3, d.checkout).bind(4, d.path).bind(5, d.line_start);
  s->bind(6, d.line_end).bind(7, d.side).bind(8, d.excerpt).bind(9, d.body).bind(10, d.created_at_ms);
  return s->run().context("adding review draft");
}

Result<bool> ReviewStore::delete_review_draft(std::string_view id) {
  std::lock_guard lk(mu_);
  auto s = conn_.prepare("DELETE FROM review_draft WHERE id = ?1");
  if (!s.ok()) return std::move(s).error().context("deleting review draft");
  s->bind(1, id);
  if (auto r = s->run(); !r.ok()) return std::move(r).error().context("deleting review draft");
  return conn_.changes() > 0;
}

Result<void> ReviewStore::add_review_chat(std::string_view session_id, std::string_view origin_session_id,
                                          std::int64_t created_at) {
  std::lock_guard lk(mu_);
  auto s = conn_.prepare(
      "INSERT OR REPLACE INTO review_chat (session_id, origin_session_id, created_at) VALUES (?1, ?2, ?3)");
  if (!s.ok()) return std::move(s).error().context("adding review chat");
  s->bind(1, session_id).bind(2, origin_session_id).bind(3, created_at);
  return s->run().context("adding review chat");
}

Result<std::vector<std::pair<std::string, std::int64_t>>> ReviewStore::review_chats_of(
    std::string_view origin_session_id) {
  std::lock_guard lk(mu_);
  QZ_TRY(
      auto s,
      conn_.prepare("SELECT session_id, created_at FROM review_chat WHERE origin_session_id = ?1 ORDER BY created_at"));
  s.bind(1, origin_session_id);
  return detail::collect(
      s, [](sql::Stmt& r) { return std::make_pair(r.text(0), r.i64(1)); }, "listing review chats");
}

Result<std::optional<std::pair<std::string, std::int64_t>>> ReviewStore::review_origin_of(std::string_view session_id) {
  std::lock_guard lk(mu_);
  auto s = conn_.prepare("SELECT origin_session_id, created_at FROM review_chat WHERE session_id = ?1");
  if (!s.ok()) return std::move(s).error().context("querying review origin");
  s->bind(1, session_id);
  return detail::first(*s, [](sql::Stmt& r) { return std::make_pair(r.text(0), r.i64(1)); })
      .context("querying review origin");
}

Result<std::optional<ReviewDelivery>> ReviewStore::review_delivery(std::string_view session_id, std::string_view id) {
  std::optional<std::pair<ReviewDelivery, std::optional<std::string>>> row;
  {
    // The lock covers only the read; the row is copied out and its JSON is parsed after the lock
    // is gone.
    std::lock_guard lk(mu_);
    QZ_TRY(auto s, conn_.prepare(
                       "SELECT reviewed_seq, content, result FROM review_delivery WHERE session_id = ?1 AND id = ?2"));
    s.bind(1, session_id).bind(2, id);
    QZ_TRY(row, detail::first(s, [](sql::Stmt& r) {
             return std::make_pair(ReviewDelivery{r.i64(0), r.text(1), std::nullopt}, r.opt_text(2));
           }));
  }
  if (!row) return std::optional<ReviewDelivery>();
  // A NULL result leaves the field empty, which tells the caller that the delivery is claimed but
  // not accepted. Text that does not parse fails the whole call.
  if (row->second) { QZ_TRY(row->first.result, json::from_text<protocol::review::ReviewSendResult>(*row->second)); }
  return std::optional<ReviewDelivery>(std::move(row->first));
}

Result<void> ReviewStore::claim_review_delivery(std::string_view session_id, std::string_view id,
                                                std::uint64_t watermark, std::string_view content,
                                                const std::vector<std::string>& draft_ids) {
  std::lock_guard lk(mu_);
  QZ_TRY(auto tx, conn_.begin());
  {
    // (session_id, id) is the primary key, so claiming under an id that the chat's deliveries
    // already use fails here, before any draft is touched.
    QZ_TRY(auto s, conn_.prepare(
                       "INSERT INTO review_delivery (session_id, id, reviewed_seq, content) VALUES (?1, ?2, ?3, ?4)"));
    s.bind(1, session_id).bind(2, id).bind(3, watermark).bind(4, content);
    QZ_TRY_VOID(s.run());
  }
  for (const std::string& draft : draft_ids) {
    QZ_TRY(auto s,
           conn_.prepare(
               "UPDATE review_draft SET delivery_id = ?3 WHERE session_id = ?1 AND id = ?2 AND delivery_id IS NULL"));
    s.bind(1, session_id).bind(2, draft).bind(3, id);
    QZ_TRY_VOID(s.run());
    // Zero rows means that the draft is gone, belongs to another chat, is already claimed, or is
    // listed twice in draft_ids. If the second of three drafts fails, the return also undoes the
    // delivery row and the claim on the first.
    if (conn_.changes() != 1)
      return Error(ErrorKind::other, "review drafts changed while claiming the delivery; retry");
  }
  return tx.commit().context("claiming review delivery");
}

Result<void> ReviewStore::accept_review_delivery(std::string_view session_id, std::string_view id,
                                                 const protocol::review::ReviewSendResult& result) {
  const std::string result_json = json::to_text(result);
  std::lock_guard lk(mu_);
  // The check and the write are one statement, so of two accepts only the first finds result NULL;
  // the second changes no row and gets the error below.
  QZ_TRY(auto s,
         conn_.prepare("UPDATE review_delivery SET result = ?3 WHERE session_id = ?1 AND id = ?2 AND result IS NULL"));
  s.bind(1, session_id).bind(2, id).bind(3, result_json);
  QZ_TRY_VOID(s.run());
  if (conn_.changes() != 1) return Error(ErrorKind::other, kAbsentOrAccepted);
  return ok();
}

Result<std::optional<std::int64_t>> ReviewStore::finish_review_delivery(std::string_view session_id,
                                                                        std::string_view id) {
  std::lock_guard lk(mu_);
  QZ_TRY(auto tx, conn_.begin());
  std::int64_t watermark = 0;
  bool completed = false;
  {
    // Only an accepted delivery matches, so drafts are not deleted before their message was taken.
    QZ_TRY(auto s, conn_.prepare("SELECT reviewed_seq, completed FROM review_delivery "
                                 "WHERE session_id = ?1 AND id = ?2 AND result IS NOT NULL"));
    s.bind(1, session_id).bind(2, id);
    QZ_TRY_VOID(s.step_row());
    watermark = s.i64(0);
    completed = s.i64(1) != 0;
    if (s.failed()) return s.take_error();
  }
  // A repeated finish skips the writes and goes straight to reading the current mark, which may
  // have risen since through another delivery.
  if (!completed) {
    {
      QZ_TRY(auto s, conn_.prepare("DELETE FROM review_draft WHERE session_id = ?1 AND delivery_id = ?2"));
      s.bind(1, session_id).bind(2, id);
      QZ_TRY_VOID(s.run());
    }
    {
      // The chat's watermark only rises; NULL counts as 0.
      QZ_TRY(auto s,
             conn_.prepare("UPDATE session SET reviewed_seq = MAX(COALESCE(reviewed_seq, 0), ?2) WHERE id = ?1"));
      // With a stored 40 and a watermark of 25 the mark stays 40; with NULL and 25 it becomes 25.
      // COALESCE is needed because SQLite's two-argument MAX gives NULL when either argument is
      // NULL.
      s.bind(1, session_id).bind(2, watermark);
      QZ_TRY_VOID(s.run());
      // The update counts the row even when the mark does not move, so anything but 1 means the
      // session row is missing. The return brings back the drafts deleted above.
      if (conn_.changes() != 1) return Error(ErrorKind::not_found, "reviewed session was deleted");
    }
    {
      // Set in the same transaction as the deletion and the raised mark, so a crash leaves either
      // all three or none, and in the second case the delivery stays in the unfinished list.
      QZ_TRY(auto s, conn_.prepare("UPDATE review_delivery SET completed = 1 WHERE session_id = ?1 AND id = ?2"));
      s.bind(1, session_id).bind(2, id);
      QZ_TRY_VOID(s.run());
    }
  }
  std::optional<std::int64_t> now;
  {
    QZ_TRY(auto s, conn_.prepare("SELECT reviewed_seq FROM session WHERE id = ?1"));
    s.bind(1, session_id);
    QZ_TRY_VOID(s.step_row());
    now = s.opt_i64(0);
    if (s.failed()) return s.take_error();
  }
  QZ_TRY_VOID(tx.commit().context("finishing review delivery"));
  return now;
}

Result<void> ReviewStore::release_review_delivery(std::string_view session_id, std::string_view id) {
  std::lock_guard lk(mu_);
  QZ_TRY(auto tx, conn_.begin());
  {
    // The result IS NULL condition keeps an accepted delivery from being released: its message is
    // already with the harness, and freed drafts could be sent twice.
    QZ_TRY(auto s, conn_.prepare("DELETE FROM review_delivery WHERE session_id = ?1 AND id = ?2 AND result IS NULL"));
    s.bind(1, session_id).bind(2, id);
    QZ_TRY_VOID(s.run());
    if (conn_.changes() != 1) return Error(ErrorKind::other, kAbsentOrAccepted);
  }
  {
    // Both ids are needed, since a delivery id is unique only within its chat.
    QZ_TRY(auto s,
           conn_.prepare("UPDATE review_draft SET delivery_id = NULL WHERE session_id = ?1 AND delivery_id = ?2"));
    s.bind(1, session_id).bind(2, id);
    QZ_TRY_VOID(s.run());
  }
  return tx.commit().context("releasing review delivery");
}

Result<std::vector<std::string>> ReviewStore::unfinished_review_deliveries(std::string_view session_id) {
  std::lock_guard lk(mu_);
  // rowid follows the order in which deliveries were claimed, and not when they were accepted.
  QZ_TRY(auto s, conn_.prepare("SELECT id FROM review_delivery WHERE session_id = ?1 AND result IS NOT NULL "
                               "AND completed = 0 ORDER BY rowid"));
  s.bind(1, session_id);
  // No phrase of its own: its failures reach the caller as SQLite reported them.
  std::vector<std::string> out;
  for (;;) {
    QZ_TRY(bool row, s.step());
    if (!row) return out;
    out.push_back(s.text(0));
    if (s.failed()) return s.take_error();
  }
}

}  // namespace qz::core::db
