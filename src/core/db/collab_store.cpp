// The collaboration message store: the rows of collab_message with their delivery bookkeeping, and the two
// small tables beside it. Every statement is a fixed text with bound parameters. Change numbers and inbox
// positions are computed inside the transaction that uses them while the handle's mutex is held, so no two
// changes share a number and no two messages of one recipient share a position.

#include "core/db/collab_store.hpp"

#include <algorithm>
#include <string>

#include "core/db/db.hpp"
#include "core/paths.hpp"
#include "support/json/json.hpp"

namespace qz::core::db {

namespace collab_store {

protocol::collab::CollabReceipt MessageRow::receipt() const {
  return protocol::collab::CollabReceipt{id, request_id, recipient_ref.handle, state, waiting, reason};
}

// The words are what the state column holds, and the statements below repeat 'queued',
// 'submitting' and 'delivered' as literals, so a changed spelling must change there too, and
// stored rows would no longer match. The return after the switch covers a value outside the enum.
const char* state_text(DeliveryState s) {
  switch (s) {
    case DeliveryState::queued: return "queued";
    case DeliveryState::submitting: return "submitting";
    case DeliveryState::delivered: return "delivered";
    case DeliveryState::uncertain: return "uncertain";
    case DeliveryState::failed: return "failed";
  }
  return "uncertain";
}

// Used both to store the waiting column and to compare against it in set_queued_waiting, so both
// sides have the same spelling.
const char* waiting_text(DeliveryWait w) {
  switch (w) {
    case DeliveryWait::turn: return "turn";
    case DeliveryWait::approval: return "approval";
    case DeliveryWait::paused: return "paused";
    case DeliveryWait::pull: return "pull";
    case DeliveryWait::offline: return "offline";
  }
  return "turn";
}

// Text that matches no state reads as `uncertain` instead of failing the row; the word "uncertain"
// itself takes this path too. The statements compare the raw column, so a row with unknown text is
// never claimed as queued.
DeliveryState parse_state(std::string_view t) {
  if (t == "queued") return DeliveryState::queued;
  if (t == "submitting") return DeliveryState::submitting;
  if (t == "delivered") return DeliveryState::delivered;
  if (t == "failed") return DeliveryState::failed;
  return DeliveryState::uncertain;
}

// Unknown text becomes none, just as a NULL column does, so a caller can't tell the two apart from
// the row.
std::optional<DeliveryWait> parse_waiting(std::string_view t) {
  if (t == "turn") return DeliveryWait::turn;
  if (t == "approval") return DeliveryWait::approval;
  if (t == "paused") return DeliveryWait::paused;
  if (t == "pull") return DeliveryWait::pull;
  if (t == "offline") return DeliveryWait::offline;
  return std::nullopt;
}

namespace {

using Rows = std::vector<MessageRow>;

// read_row picks these columns by position, 0 for id to 23 for notify_pending. A new column goes
// at the end and gets its own read there; one put in the middle shifts every later index. The
// space after the table name keeps it apart from the WHERE that each statement appends.
#define QZ_MSG_COLUMNS                                                                                     \
  "SELECT id, sender_key, sender_ref, sender_session, recipient_ref, recipient_session, text, reply_to, "  \
  "human, hops, state, waiting, reason, recipient_seq, request_id, payload_hash, created_ms, updated_ms, " \
  "update_seq, consumed_via, wait_acked, sender_acked_seq, notify_machine, notify_pending FROM collab_message "

constexpr const char* kById = QZ_MSG_COLUMNS "WHERE id = ?1";
// Finds a repeated request by its sender and request id, or by message id. In SQL `id = NULL` is
// never true, so a NULL ?3 leaves only the first condition. The two conditions can match different
// rows, and there is no order between them.
constexpr const char* kFind = QZ_MSG_COLUMNS "WHERE (sender_key = ?1 AND request_id = ?2) OR id = ?3";
// Messages without a recipient session all have recipient_seq 0, so they are ordered by creation
// time; two created in the same millisecond have no defined order.
constexpr const char* kOutbox =
    QZ_MSG_COLUMNS "WHERE recipient_session IS NULL AND state = 'queued' ORDER BY created_ms";
constexpr const char* kNotifications = QZ_MSG_COLUMNS "WHERE notify_pending = 1 ORDER BY update_seq";
// State is not checked here: a pulled message is listed until wait_acked is set, even if it has
// left `delivered` since. recover_chat_waits depends on knowing this.
constexpr const char* kUnackedWait =
    QZ_MSG_COLUMNS "WHERE recipient_session = ?1 AND consumed_via = 'wait' AND wait_acked = 0 ORDER BY recipient_seq";
// A row is news to its sender while its last change number is above the one the sender
// acknowledged. Insertion stores the same number in both, so a new message is not listed until its
// first move. Oldest changes come first, so a limit leaves the newest for a later call.
constexpr const char* kUnackedUpdates = QZ_MSG_COLUMNS
    "WHERE sender_session = ?1 AND human = 0 AND update_seq > sender_acked_seq ORDER BY update_seq LIMIT ?2";
constexpr const char* kQueuedFirst =
    QZ_MSG_COLUMNS "WHERE recipient_session = ?1 AND state = 'queued' ORDER BY recipient_seq LIMIT ?2";
constexpr const char* kQueuedAll =
    QZ_MSG_COLUMNS "WHERE recipient_session = ?1 AND state = 'queued' ORDER BY recipient_seq";
// The NULL test is needed because `NULL <> 'turn'` is NULL in SQL, not true, and a row without a
// waiting value would be left out.
constexpr const char* kQueuedNotWaiting = QZ_MSG_COLUMNS
    "WHERE recipient_session = ?1 AND state = 'queued' AND (waiting IS NULL OR waiting <> ?2) ORDER BY recipient_seq";
constexpr const char* kSubmitting = QZ_MSG_COLUMNS "WHERE state = 'submitting'";
// A chat's pulled messages not acknowledged: participants outside the daemon ("ext-") keep their cursor
// across a restart and acknowledge with it.
constexpr const char* kChatUnackedWaits =
    QZ_MSG_COLUMNS "WHERE consumed_via = 'wait' AND wait_acked = 0 AND recipient_session IS NOT NULL AND "
                   "substr(recipient_session, 1, 4) <> 'ext-' AND state = 'delivered'";
constexpr const char* kQueuedTo = QZ_MSG_COLUMNS "WHERE recipient_session = ?1 AND state = 'queued'";
constexpr const char* kOwnOutbox =
    QZ_MSG_COLUMNS "WHERE sender_session = ?1 AND recipient_session IS NULL AND state = 'queued'";

#undef QZ_MSG_COLUMNS

// Errors are recorded on the statement instead of returned, and `out` is left untouched then. An
// earlier failure is kept, so the first bad column is the one reported.
void read_ref(sql::Stmt& s, int col, const char* name, PeerRef& out) {
  std::string text = s.text(col);
  if (s.failed()) return;
  auto ref = json::from_text<PeerRef>(text);
  if (!ref.ok()) {
    s.fail(Error(ErrorKind::parse,
                 std::string("column ") + name + " (text) does not hold a peer reference: " + ref.error().message()));
    return;
  }
  out = std::move(*ref);
}

// Has no error result of its own: a bad column marks the statement failed and the remaining reads
// go on. The row is usable only after the caller has checked s.failed(), as select_rows does.
MessageRow read_row(sql::Stmt& s) {
  MessageRow m;
  m.id = s.text(0);
  m.sender_key = s.text(1);
  read_ref(s, 2, "sender_ref", m.sender_ref);
  m.sender_session = s.opt_text(3);
  read_ref(s, 4, "recipient_ref", m.recipient_ref);
  m.recipient_session = s.opt_text(5);
  m.text = s.text(6);
  m.reply_to = s.opt_text(7);
  m.human = s.i64(8) != 0;
  std::int64_t hops = s.i64(9);
  // Checked before the cast, which would wrap silently: 4294967296 would become 0 and -1 would
  // become 4294967295. After a failure the cast still runs, but select_rows discards the row.
  if (!s.failed() && (hops < 0 || hops > std::int64_t(UINT32_MAX)))
    s.fail(Error(ErrorKind::parse, "column hops (integer) is out of range: " + std::to_string(hops)));
  m.hops = static_cast<std::uint32_t>(hops);
  m.state = parse_state(s.text(10));
  if (auto w = s.opt_text(11)) m.waiting = parse_waiting(*w);
  m.reason = s.opt_text(12);
  m.recipient_seq = s.i64(13);
  m.request_id = s.text(14);
  m.payload_hash = s.text(15);
  m.created_ms = s.i64(16);
  m.updated_ms = s.i64(17);
  m.update_seq = s.i64(18);
  m.consumed_via = s.opt_text(19);
  m.wait_acked = s.i64(20) != 0;
  m.sender_acked_seq = s.i64(21);
  m.notify_machine = s.opt_text(22);
  m.notify_pending = s.i64(23) != 0;
  return m;
}

// Reads the whole result into memory before it returns. That lets callers update the same table
// row by row afterwards without changing what the select sees. One unreadable row fails the whole
// call, and the rows read before it are dropped.
template <class Bind>
Result<Rows> select_rows(sql::Connection& c, const char* sql, Bind&& bind) {
  QZ_TRY(auto s, c.prepare(sql));
  bind(s);
  Rows out;
  for (;;) {
    QZ_TRY(bool row, s.step());
    if (!row) return out;
    auto m = read_row(s);
    if (s.failed()) return s.take_error();
    out.push_back(std::move(m));
  }
}

Result<std::optional<MessageRow>> select_by_id(sql::Connection& c, std::string_view id) {
  QZ_TRY(auto rows, select_rows(c, kById, [&](sql::Stmt& s) { s.bind(1, id); }));
  if (rows.empty()) return std::optional<MessageRow>();
  return std::optional<MessageRow>(std::move(rows.front()));
}

std::int64_t now() { return static_cast<std::int64_t>(core::now_ms()); }

// One counter serves the whole table, not one per message: the highest number in use plus one, or
// 1 for an empty table. The number is not reserved, so it must be written in the same transaction,
// under the same lock, before the next call.
Result<std::int64_t> next_update_seq(sql::Connection& c) {
  QZ_TRY(auto s, c.prepare("SELECT COALESCE(MAX(update_seq), 0) FROM collab_message"));
  QZ_TRY_VOID(s.step_row());
  std::int64_t max = s.i64(0);
  if (s.failed()) return s.take_error();
  return max + 1;
}

// What none means differs by field: `waiting` and `reason` are cleared in the row, while `via`
// leaves consumed_via as it was. The views are not copied, so their text must outlive the move.
struct Move {
  DeliveryState state;
  std::optional<DeliveryWait> waiting;
  std::optional<std::string_view> reason;
  std::optional<std::string_view> via;
};

// Moves one row, whatever its current state (the calling operation decides which moves are legal), and
// answers the row as re-read.
Result<std::optional<MessageRow>> transition(sql::Connection& c, std::string_view id, const Move& m) {
  // The fresh number is what makes the move visible: it lifts update_seq above sender_acked_seq,
  // so unacked_delivery_updates lists the row again.
  QZ_TRY(std::int64_t seq, next_update_seq(c));
  std::int64_t at = now();
  // A row with a notify_machine is marked pending again at every move, even if an earlier
  // notification was cleared. The inbox position, the text and both acknowledgement columns are
  // not touched.
  QZ_TRY(auto s, c.prepare("UPDATE collab_message SET state = ?2, waiting = ?3, reason = ?4, "
                           "consumed_via = COALESCE(?5, consumed_via), update_seq = ?6, updated_ms = ?7, "
                           "notify_pending = CASE WHEN notify_machine IS NULL THEN 0 ELSE 1 END WHERE id = ?1"));
  s.bind(1, id).bind(2, state_text(m.state));
  if (m.waiting) s.bind(3, waiting_text(*m.waiting));
  else s.bind(3, nullptr);
  s.bind(4, m.reason).bind(5, m.via).bind(6, seq).bind(7, at);
  QZ_TRY_VOID(s.run());
  // For an unknown id the update changes nothing and this answers none, not an error.
  return select_by_id(c, id);
}

// Moves every selected row in order; answers them as re-read after their own move.
Result<Rows> move_all(sql::Connection& c, const Rows& selected, const Move& m) {
  // Each row takes its own change number, in the order selected: with 41 as the highest so far,
  // three rows get 42, 43 and 44. The first error ends the loop, and the caller's transaction then
  // undoes the moves already made.
  Rows out;
  out.reserve(selected.size());
  for (const auto& row : selected) {
    QZ_TRY(auto moved, transition(c, row.id, m));
    if (moved) out.push_back(std::move(*moved));
  }
  return out;
}

// Runs `work` in one transaction: committed when it succeeds, rolled back otherwise.
template <class F>
auto in_transaction(sql::Connection& c, F&& work) -> decltype(work()) {
  // The caller must already hold the store's mutex, since the connection is shared by all methods.
  // `work` must return a Result; an answer such as `Full` or an empty optional counts as success
  // and is committed too.
  auto tx = c.begin();
  if (!tx.ok()) return std::move(tx).error().context("opening collab transaction");
  auto r = work();
  if (!r.ok()) return r;
  // A failed commit replaces the answer of `work`, so rows whose moves were not stored are never
  // reported as moved.
  if (auto done = tx->commit(); !done.ok()) return std::move(done).error().context("committing collab transaction");
  return r;
}

std::string ref_json(const PeerRef& r) { return json::to_text(r); }

// The first column of every row as text; SQLite's own error unchanged.
Result<std::vector<std::string>> texts(sql::Stmt& s) {
  std::vector<std::string> out;
  for (;;) {
    QZ_TRY(bool row, s.step());
    if (!row) return out;
    auto t = s.text(0);
    if (s.failed()) return s.take_error();
    out.push_back(std::move(t));
  }
}

}  // namespace

}  // namespace collab_store

namespace cs = collab_store;

Result<std::optional<cs::MessageRow>> MessageStore::get_message(std::string_view id) {
  std::lock_guard lk(mu_);
  return cs::in_transaction(conn_, [&] { return cs::select_by_id(conn_, id); });
}

// If the request pair and the id match two different rows, only the first one SQLite returns is
// answered.
Result<std::optional<cs::MessageRow>> MessageStore::find_message(std::string_view sender_key,
                                                                 std::string_view request_id,
                                                                 std::optional<std::string_view> id) {
  std::lock_guard lk(mu_);
  return cs::in_transaction(conn_, [&]() -> Result<std::optional<cs::MessageRow>> {
    QZ_TRY(auto rows, cs::select_rows(conn_, cs::kFind,
                                      [&](sql::Stmt& s) { s.bind(1, sender_key).bind(2, request_id).bind(3, id); }));
    if (rows.empty()) return std::optional<cs::MessageRow>();
    return std::optional<cs::MessageRow>(std::move(rows.front()));
  });
}

Result<std::uint64_t> MessageStore::queued_count(std::string_view recipient_session) {
  std::lock_guard lk(mu_);
  QZ_TRY(auto s,
         conn_.prepare("SELECT COUNT(*) FROM collab_message WHERE recipient_session = ?1 AND state = 'queued'"));
  s.bind(1, recipient_session);
  QZ_TRY_VOID(s.step_row());
  std::int64_t n = s.i64(0);
  if (s.failed()) return s.take_error();
  return static_cast<std::uint64_t>(n);
}

Result<std::vector<std::string>> MessageStore::recipients_with_queued() {
  std::lock_guard lk(mu_);
  QZ_TRY(auto s, conn_.prepare("SELECT DISTINCT recipient_session FROM collab_message "
                               "WHERE state = 'queued' AND recipient_session IS NOT NULL"));
  return cs::texts(s);
}

Result<std::vector<cs::MessageRow>> MessageStore::pending_outbox() {
  std::lock_guard lk(mu_);
  return cs::in_transaction(conn_, [&] { return cs::select_rows(conn_, cs::kOutbox, [](sql::Stmt&) {}); });
}

Result<std::vector<cs::MessageRow>> MessageStore::pending_notifications() {
  std::lock_guard lk(mu_);
  return cs::in_transaction(conn_, [&] { return cs::select_rows(conn_, cs::kNotifications, [](sql::Stmt&) {}); });
}

Result<std::vector<cs::MessageRow>> MessageStore::unacked_wait_messages(std::string_view recipient_session) {
  std::lock_guard lk(mu_);
  return cs::in_transaction(conn_, [&] {
    return cs::select_rows(conn_, cs::kUnackedWait, [&](sql::Stmt& s) { s.bind(1, recipient_session); });
  });
}

Result<std::vector<cs::MessageRow>> MessageStore::unacked_delivery_updates(std::string_view sender_session,
                                                                           std::int64_t limit) {
  std::lock_guard lk(mu_);
  return cs::in_transaction(conn_, [&] {
    return cs::select_rows(conn_, cs::kUnackedUpdates, [&](sql::Stmt& s) { s.bind(1, sender_session).bind(2, limit); });
  });
}

// The order matters: look for a repeat, check the cap, take the numbers, insert, re-read. All of
// it runs in one transaction under the lock, so no other call on this store can add a message
// between the count and the insert.
Result<cs::Insert> MessageStore::insert_message(const cs::NewMessage& m, std::optional<std::uint64_t> cap) {
  std::lock_guard lk(mu_);
  return cs::in_transaction(conn_, [&]() -> Result<cs::Insert> {
    // A repeated request is answered with its stored row, even when the queue is full.
    QZ_TRY(auto existing, cs::select_rows(conn_, cs::kFind, [&](sql::Stmt& s) {
             s.bind(1, m.sender_key).bind(2, m.request_id).bind(3, m.id);
           }));
    // An id already taken by another request is answered as existing too, before the insert is
    // tried. The payload hash is not compared here; the stored one is in the returned row.
    if (!existing.empty()) return cs::Insert(cs::Existing{std::move(existing.front())});

    std::int64_t recipient_seq = 0;
    // Without a recipient session there is no inbox yet: the position stays 0 and the cap is not
    // applied.
    if (m.recipient_session) {
      // `state = 'queued'` is 1 or 0 per row, so the sum counts queued rows; COALESCE turns the
      // NULL of an empty inbox into 0. With positions 1 to 5 used and two rows still queued, this
      // gives 2 and 5, and the new message gets position 6.
      QZ_TRY(auto s, conn_.prepare("SELECT COALESCE(SUM(state = 'queued'), 0), COALESCE(MAX(recipient_seq), 0) "
                                   "FROM collab_message WHERE recipient_session = ?1"));
      s.bind(1, *m.recipient_session);
      QZ_TRY_VOID(s.step_row());
      std::int64_t queued = s.i64(0);
      std::int64_t max_seq = s.i64(1);
      if (s.failed()) return s.take_error();
      // The cap counts the messages already queued: with a cap of 2 the second message is accepted
      // and the third is refused. A cap of 0 refuses every new message. Nothing has been written
      // at this point.
      if (cap && static_cast<std::uint64_t>(queued) >= *cap) return cs::Insert(cs::Full{});
      // The maximum over every state: inbox positions are never reused.
      recipient_seq = max_seq + 1;
    }

    QZ_TRY(std::int64_t seq, cs::next_update_seq(conn_));
    std::int64_t at = cs::now();
    {
      // ?17 fills both time columns. ?18 fills both update_seq and sender_acked_seq, so the sender
      // is not told about its own insert. The columns not named here, such as wait_acked and
      // notify_pending, take the table's defaults.
      QZ_TRY(auto s,
             conn_.prepare("INSERT INTO collab_message (id, sender_key, sender, sender_ref, sender_session, recipient, "
                           "recipient_ref, recipient_session, text, reply_to, human, hops, state, waiting, reason, "
                           "recipient_seq, request_id, payload_hash, created_ms, updated_ms, update_seq, "
                           "sender_acked_seq, notify_machine) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, "
                           "?12, 'queued', ?13, NULL, ?14, ?15, ?16, ?17, ?17, ?18, ?18, ?19)"));
      // The handles are also stored as plain columns beside the JSON references; read_row takes
      // them from the JSON only.
      s.bind(1, m.id).bind(2, m.sender_key).bind(3, m.sender_ref.handle).bind(4, cs::ref_json(m.sender_ref));
      s.bind(5, m.sender_session).bind(6, m.recipient_ref.handle).bind(7, cs::ref_json(m.recipient_ref));
      s.bind(8, m.recipient_session).bind(9, m.text).bind(10, m.reply_to).bind(11, m.human).bind(12, m.hops);
      if (m.waiting) s.bind(13, cs::waiting_text(*m.waiting));
      else s.bind(13, nullptr);
      s.bind(14, recipient_seq).bind(15, m.request_id).bind(16, m.payload_hash).bind(17, at).bind(18, seq);
      s.bind(19, m.notify_machine);
      QZ_TRY_VOID(s.run());
    }
    // Read back so that the answer also holds the values the table filled in.
    QZ_TRY(auto row, cs::select_by_id(conn_, m.id));
    if (!row) return Error("the message just inserted is missing");
    return cs::Insert(cs::Inserted{std::move(*row)});
  });
}

// Takes the oldest queued messages, by inbox position, and moves them in the same transaction, so
// two claims never get the same message.
Result<std::vector<cs::MessageRow>> MessageStore::claim_queued(std::string_view recipient_session, std::int64_t limit,
                                                               std::string_view via) {
  std::lock_guard lk(mu_);
  return cs::in_transaction(conn_, [&]() -> Result<cs::Rows> {
    QZ_TRY(auto rows, cs::select_rows(conn_, cs::kQueuedFirst,
                                      [&](sql::Stmt& s) { s.bind(1, recipient_session).bind(2, limit); }));
    // A pulled message counts as delivered at once, and unacked_wait_messages lists it until it is
    // acknowledged. Any other route stops at `submitting`, and a later set_message_state has to
    // record the outcome; recover_submitting turns what is left there into `uncertain`.
    auto to = via == cs::kViaWait ? cs::DeliveryState::delivered : cs::DeliveryState::submitting;
    return cs::move_all(conn_, rows, cs::Move{to, std::nullopt, std::nullopt, via});
  });
}

Result<std::vector<cs::MessageRow>> MessageStore::fail_queued(std::string_view recipient_session,
                                                              std::string_view reason) {
  std::lock_guard lk(mu_);
  return cs::in_transaction(conn_, [&]() -> Result<cs::Rows> {
    QZ_TRY(auto rows, cs::select_rows(conn_, cs::kQueuedAll, [&](sql::Stmt& s) { s.bind(1, recipient_session); }));
    return cs::move_all(conn_, rows, cs::Move{cs::DeliveryState::failed, std::nullopt, reason, std::nullopt});
  });
}

// Rows already waiting for this cause are skipped, so repeating the call moves nothing and answers
// an empty list. A changed row stays queued and keeps its inbox position, but gets a new change
// number, which its sender sees as an update.
Result<std::vector<cs::MessageRow>> MessageStore::set_queued_waiting(std::string_view recipient_session,
                                                                     cs::DeliveryWait waiting) {
  std::lock_guard lk(mu_);
  return cs::in_transaction(conn_, [&]() -> Result<cs::Rows> {
    QZ_TRY(auto rows, cs::select_rows(conn_, cs::kQueuedNotWaiting, [&](sql::Stmt& s) {
             s.bind(1, recipient_session).bind(2, cs::waiting_text(waiting));
           }));
    return cs::move_all(conn_, rows, cs::Move{cs::DeliveryState::queued, waiting, std::nullopt, std::nullopt});
  });
}

// Takes every row in `submitting`, whatever its recipient, so a submission still under way would
// be marked too.
Result<std::vector<cs::MessageRow>> MessageStore::recover_submitting(std::string_view reason) {
  std::lock_guard lk(mu_);
  return cs::in_transaction(conn_, [&]() -> Result<cs::Rows> {
    QZ_TRY(auto rows, cs::select_rows(conn_, cs::kSubmitting, [](sql::Stmt&) {}));
    return cs::move_all(conn_, rows, cs::Move{cs::DeliveryState::uncertain, std::nullopt, reason, std::nullopt});
  });
}

Result<std::vector<cs::MessageRow>> MessageStore::recover_chat_waits(std::string_view reason) {
  std::lock_guard lk(mu_);
  return cs::in_transaction(conn_, [&]() -> Result<cs::Rows> {
    QZ_TRY(auto rows, cs::select_rows(conn_, cs::kChatUnackedWaits, [](sql::Stmt&) {}));
    // Acknowledged first because move_all does not touch wait_acked and unacked_wait_messages
    // ignores the state: without this step the rows would still be listed there as `uncertain`.
    // The rows answered already show the acknowledgement.
    for (const auto& row : rows) {
      QZ_TRY(auto s, conn_.prepare("UPDATE collab_message SET wait_acked = 1 WHERE id = ?1"));
      s.bind(1, row.id);
      QZ_TRY_VOID(s.run());
    }
    return cs::move_all(conn_, rows, cs::Move{cs::DeliveryState::uncertain, std::nullopt, reason, std::nullopt});
  });
}

// Fails what is queued for the session. With `deleted`, its own messages that have no recipient
// session yet fail as well, and stored texts are blanked.
Result<std::vector<cs::MessageRow>> MessageStore::recipient_gone(std::string_view session_id, std::string_view reason,
                                                                 bool deleted) {
  std::lock_guard lk(mu_);
  return cs::in_transaction(conn_, [&]() -> Result<cs::Rows> {
    QZ_TRY(auto rows, cs::select_rows(conn_, cs::kQueuedTo, [&](sql::Stmt& s) { s.bind(1, session_id); }));
    if (deleted) {
      // The two selections can't overlap: the first needs this session as recipient, the second
      // needs a NULL recipient. No row is moved twice.
      QZ_TRY(auto own, cs::select_rows(conn_, cs::kOwnOutbox, [&](sql::Stmt& s) { s.bind(1, session_id); }));
      for (auto& r : own) rows.push_back(std::move(r));
    }
    QZ_TRY(auto failed,
           cs::move_all(conn_, rows, cs::Move{cs::DeliveryState::failed, std::nullopt, reason, std::nullopt}));
    if (deleted) {
      // Runs after the moves, so the rows just failed are blanked too, while the returned copies,
      // read earlier, still hold their text. Messages the session sent that are queued or
      // submitting to another session keep theirs, as they are still to be delivered. Blanking
      // takes no change number, so senders see no update from it.
      QZ_TRY(auto s, conn_.prepare("UPDATE collab_message SET text = '' WHERE (recipient_session = ?1 OR "
                                   "sender_session = ?1) AND state NOT IN ('queued', 'submitting')"));
      s.bind(1, session_id);
      QZ_TRY_VOID(s.run());
    }
    return failed;
  });
}

// A checked move: the state is compared and changed under one lock. None is the answer for an
// unknown id, for a state not in `expected` and for a row that already has these values. Without
// `expected` any state may be left; an empty list allows none.
Result<std::optional<cs::MessageRow>> MessageStore::set_message_state(
    std::string_view id, const std::optional<std::vector<cs::DeliveryState>>& expected, cs::DeliveryState state,
    std::optional<cs::DeliveryWait> waiting, std::optional<std::string_view> reason) {
  std::lock_guard lk(mu_);
  return cs::in_transaction(conn_, [&]() -> Result<std::optional<cs::MessageRow>> {
    QZ_TRY(auto row, cs::select_by_id(conn_, id));
    if (!row) return row;
    if (expected && std::find(expected->begin(), expected->end(), row->state) == expected->end())
      return std::optional<cs::MessageRow>();
    // Equal when both are absent or both hold the same text; an absent reason differs from an
    // empty one.
    bool same_reason = row->reason.has_value() == reason.has_value() && (!reason || *row->reason == *reason);
    // Stopping here avoids a new change number, which would show the sender an update and mark the
    // notification pending again with nothing changed.
    if (row->state == state && row->waiting == waiting && same_reason) return std::optional<cs::MessageRow>();
    return cs::transition(conn_, id, cs::Move{state, waiting, reason, std::nullopt});
  });
}

// An id that belongs to another recipient, or was not pulled, matches no row and is passed over
// without an error. The change number stays, so the sender is not told.
Result<void> MessageStore::ack_wait_messages(std::string_view recipient_session, const std::vector<std::string>& ids) {
  std::lock_guard lk(mu_);
  return cs::in_transaction(conn_, [&]() -> Result<void> {
    for (const auto& id : ids) {
      QZ_TRY(auto s, conn_.prepare("UPDATE collab_message SET wait_acked = 1 "
                                   "WHERE id = ?1 AND recipient_session = ?2 AND consumed_via = 'wait'"));
      s.bind(1, id).bind(2, recipient_session);
      QZ_TRY_VOID(s.run());
    }
    return ok();
  });
}

Result<void> MessageStore::ack_delivery_updates(std::string_view sender_session,
                                                const std::vector<std::pair<std::string, std::uint64_t>>& acks) {
  std::lock_guard lk(mu_);
  return cs::in_transaction(conn_, [&]() -> Result<void> {
    for (const auto& [id, seq] : acks) {
      // MAX keeps acknowledgements from going back when they arrive out of order: with 12 stored,
      // a late 9 leaves 12. If the row has meanwhile moved to 15, acknowledging 12 still leaves it
      // listed for the sender.
      QZ_TRY(auto s, conn_.prepare("UPDATE collab_message SET sender_acked_seq = MAX(sender_acked_seq, ?3) "
                                   "WHERE id = ?1 AND sender_session = ?2"));
      s.bind(1, id).bind(2, sender_session).bind(3, seq);
      QZ_TRY_VOID(s.run());
    }
    return ok();
  });
}

Result<void> MessageStore::clear_notification(std::string_view id, std::int64_t update_seq) {
  std::lock_guard lk(mu_);
  // The number ties the clearing to the change that was notified. If change 7 was sent and the row
  // moved to 8 meanwhile, clearing 7 matches nothing and the notification for 8 stays pending.
  // That case is not reported as an error.
  QZ_TRY(auto s, conn_.prepare("UPDATE collab_message SET notify_pending = 0 WHERE id = ?1 AND update_seq = ?2"));
  s.bind(1, id).bind(2, update_seq);
  return s.run();
}

Result<bool> MessageStore::set_reception_paused(std::string_view session_id, bool paused) {
  std::lock_guard lk(mu_);
  if (paused) {
    // Pausing an already paused session is ignored, so the time of the first pause is kept.
    QZ_TRY(auto s, conn_.prepare("INSERT OR IGNORE INTO collab_reception (session_id, paused_at_ms) VALUES (?1, ?2)"));
    s.bind(1, session_id).bind(2, cs::now());
    QZ_TRY_VOID(s.run());
  } else {
    QZ_TRY(auto s, conn_.prepare("DELETE FROM collab_reception WHERE session_id = ?1"));
    s.bind(1, session_id);
    QZ_TRY_VOID(s.run());
  }
  // True only if the call changed something: pausing twice or resuming a session that was not
  // paused gives false. The count belongs to the connection's last change, so it must be read
  // before the lock is released.
  return conn_.changes() > 0;
}

Result<std::vector<std::string>> MessageStore::paused_sessions() {
  std::lock_guard lk(mu_);
  QZ_TRY(auto s, conn_.prepare("SELECT session_id FROM collab_reception"));
  return cs::texts(s);
}

Result<void> MessageStore::upsert_external(std::string_view id, std::string_view title) {
  std::lock_guard lk(mu_);
  // Attaching again under a known id replaces the title and the attach time instead of failing on
  // the duplicate.
  QZ_TRY(auto s, conn_.prepare("INSERT INTO collab_external (id, title, attached_at_ms) VALUES (?1, ?2, ?3) "
                               "ON CONFLICT(id) DO UPDATE SET title = excluded.title, "
                               "attached_at_ms = excluded.attached_at_ms"));
  s.bind(1, id).bind(2, title).bind(3, cs::now());
  return s.run();
}

Result<std::vector<std::pair<std::string, std::string>>> MessageStore::list_externals() {
  std::lock_guard lk(mu_);
  QZ_TRY(auto s, conn_.prepare("SELECT id, title FROM collab_external"));
  std::vector<std::pair<std::string, std::string>> out;
  for (;;) {
    QZ_TRY(bool row, s.step());
    if (!row) return out;
    auto id = s.text(0);
    auto title = s.text(1);
    if (s.failed()) return s.take_error();
    out.emplace_back(std::move(id), std::move(title));
  }
}

}  // namespace qz::core::db
