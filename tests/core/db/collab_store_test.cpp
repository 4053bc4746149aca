// The collaboration message store against a real SQLite file: idempotent insertion, inbox numbering, the
// global change counter, claims in batches, state moves (illegal ones refused), acknowledgements,
// notifications, removal of a chat, and the reception and external-participant tables.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/db/collab_store.hpp"
#include "core/db/db.hpp"
#include "core/db/fixture.hpp"

namespace qz::core::db {
namespace {

using namespace collab_store;
using testing::DbTest;
using State = DeliveryState;

// The first field is the handle, so peer("s-a") starts with "m-1/s-a", which the first test
// expects to find in the plain sender column.
PeerRef peer(const std::string& session) { return PeerRef{"m-1/" + session, "claude", "chat " + session, "laptop"}; }

// Everything is derived from the arguments, so different ids also give different request ids and
// do not collide on the unique pair of sender key and request id. An empty `to` leaves the
// recipient session unset, which makes an outbox row; its reference then falls back to
// peer("far").
NewMessage message(const std::string& id, const std::string& from, const std::optional<std::string>& to) {
  NewMessage m;
  m.id = id;
  m.sender_key = from;
  m.sender_ref = peer(from);
  m.sender_session = from;
  m.recipient_ref = peer(to.value_or("far"));
  m.recipient_session = to;
  m.text = "text of " + id;
  m.request_id = "req-" + id;
  m.payload_hash = "hash-" + id;
  return m;
}

class CollabStoreTest : public DbTest {
 protected:
  // insert_message answers with one of several outcomes (Inserted, Existing or Full), and this
  // helper accepts Inserted alone. Any other outcome records a failure and yields a blank row, so
  // the test runs on to its later checks.
  MessageRow insert(const NewMessage& m, std::optional<std::uint64_t> cap = std::nullopt) {
    auto r = messages_->insert_message(m, cap);
    EXPECT_TRUE(r.ok()) << r.error().to_string();
    auto* in = std::get_if<Inserted>(&*r);
    EXPECT_NE(in, nullptr) << m.id << " was not inserted";
    return in ? in->row : MessageRow{};
  }
  MessageRow insert(const std::string& id, const std::string& from, const std::optional<std::string>& to) {
    return insert(message(id, from, to));
  }
  // The result has two layers: the call may fail, or it may succeed and find no row. Both count as
  // a test failure here, and a blank row is returned.
  MessageRow get(const std::string& id) {
    auto r = messages_->get_message(id);
    EXPECT_TRUE(r.ok() && r->has_value()) << id;
    return r.ok() && *r ? **r : MessageRow{};
  }
  // This reads through the raw connection, so it sees committed changes only. An empty table gives
  // 0, which lets a test compare before and after without a special case.
  std::int64_t max_seq() { return std::stoll(raw_->one("SELECT COALESCE(MAX(update_seq), 0) FROM collab_message")); }
  // The order of the rows is kept, so comparing the ids also checks the order in which the store
  // returned them.
  static std::vector<std::string> ids(const std::vector<MessageRow>& rows) {
    std::vector<std::string> out;
    for (const auto& r : rows) out.push_back(r.id);
    return out;
  }
};

TEST_F(CollabStoreTest, InsertNumbersInboxesAndChangesAndReadsBackWhatWasWritten) {
  NewMessage first = message("m1", "s-a", "s-b");
  first.reply_to = "m0";
  first.human = true;
  first.hops = 3;
  first.waiting = DeliveryWait::pull;
  first.notify_machine = "m-2";
  MessageRow a = insert(first);
  EXPECT_EQ(a.update_seq, 1);
  EXPECT_EQ(a.recipient_seq, 1);
  // A new row starts out acknowledged up to its own change number, so the sender is not told about
  // an insertion it made itself.
  EXPECT_EQ(a.sender_acked_seq, a.update_seq);
  EXPECT_EQ(a.state, State::queued);
  EXPECT_EQ(a.waiting, DeliveryWait::pull);
  EXPECT_EQ(a.sender_ref, peer("s-a"));
  EXPECT_EQ(a.recipient_ref, peer("s-b"));
  EXPECT_EQ(a.reply_to, "m0");
  EXPECT_TRUE(a.human);
  EXPECT_EQ(a.hops, 3u);
  EXPECT_EQ(a.notify_machine, "m-2");
  // Naming a machine to notify does not raise the flag on insertion; a later move of the row does.
  EXPECT_FALSE(a.notify_pending);
  EXPECT_FALSE(a.reason.has_value());
  EXPECT_EQ(a.created_ms, a.updated_ms);
  EXPECT_EQ(get("m1"), a);
  // The plain-text handle columns are written too.
  EXPECT_EQ(raw_->one("SELECT sender || ' ' || recipient FROM collab_message WHERE id = 'm1'"), "m-1/s-a m-1/s-b");

  // Inbox positions are counted per recipient, whoever sends: m2 is the second message for s-b
  // although it comes from s-c, and m3 is the first for s-c.
  EXPECT_EQ(insert("m2", "s-c", "s-b").recipient_seq, 2);
  EXPECT_EQ(insert("m3", "s-a", "s-c").recipient_seq, 1);
  MessageRow out = insert("m4", "s-a", std::nullopt);
  // Without a recipient session there is no inbox to number, so the position stays 0. The row
  // still takes the next global change number, 4.
  EXPECT_EQ(out.recipient_seq, 0);
  EXPECT_EQ(out.update_seq, 4);

  // Settled messages still count for the numbering: positions are never reused.
  ASSERT_TRUE(messages_->claim_queued("s-b", 2, kViaWait).ok());
  // Together with the claim above this settles m1, m2 and m3, which uses change numbers 5 to 7.
  // The two insertions below then take 8 and 9.
  ASSERT_TRUE(messages_->fail_queued("s-c", "gone").ok());
  // Nothing is queued for s-b at this point, yet the position is 3 and not 1, because the
  // delivered m1 and m2 keep positions 1 and 2.
  EXPECT_EQ(insert("m5", "s-a", "s-b").recipient_seq, 3);
  EXPECT_EQ(insert("m6", "s-a", "s-c").recipient_seq, 2);
  EXPECT_EQ(max_seq(), 9);  // six insertions, three moves
  EXPECT_EQ(*messages_->queued_count("s-b"), 1u);
  auto recipients = *messages_->recipients_with_queued();
  // The order of the recipients is not part of what is checked, so they are sorted before the
  // comparison.
  std::sort(recipients.begin(), recipients.end());
  EXPECT_EQ(recipients, (std::vector<std::string>{"s-b", "s-c"}));
  // m4 is the one queued row with no recipient session, and that is what puts it in the outbox.
  EXPECT_EQ(ids(*messages_->pending_outbox()), std::vector<std::string>{"m4"});
}

TEST_F(CollabStoreTest, RepeatsAreAnsweredWithTheStoredRowAndTheCapRefusesOnlyQueuedInboxes) {
  MessageRow stored = insert("m1", "s-a", "s-b");
  struct Case {
    const char* name;
    NewMessage again;
    std::optional<std::uint64_t> cap;
  };
  // The id is new, but sender key s-a with request id req-m1 is already stored. The text and
  // payload hash differ on purpose: the stored row must come back unchanged, and a differing hash
  // is not reported as an error here.
  NewMessage same_request = message("other-id", "s-a", "s-b");
  same_request.request_id = "req-m1";
  same_request.text = "different";
  same_request.payload_hash = "different";
  // The request id is req-m1 again, but under sender key s-z that pair is new, so the message id
  // alone makes this a repeat.
  NewMessage same_id = message("m1", "s-z", "s-y");
  // With m1 queued, a cap of 1 is already reached. Getting Existing and not Full shows that the
  // repeat is recognised before the cap is applied.
  NewMessage full_queue = same_request;
  std::vector<Case> cases{{"same sender key and request id", same_request, std::nullopt},
                          {"same message id from another sender", same_id, std::nullopt},
                          {"a repeat is answered even at the cap", full_queue, 1}};
  for (const auto& c : cases) {
    auto r = messages_->insert_message(c.again, c.cap);
    ASSERT_TRUE(r.ok()) << c.name;
    auto* existing = std::get_if<Existing>(&*r);
    ASSERT_NE(existing, nullptr) << c.name;
    EXPECT_EQ(existing->row, stored) << c.name;
  }
  EXPECT_EQ(raw_->one("SELECT COUNT(*) FROM collab_message"), "1");
  // A repeat must not use up a change number either, or readers following the counter would see a
  // change that did not happen.
  EXPECT_EQ(max_seq(), 1);

  // Cap 3: two queued plus one delivered and one submitting still admit the third queued one.
  insert("m2", "s-a", "s-b");
  // This claim takes m1 and leaves it submitting. The next one takes m2, by then the oldest
  // queued, and delivers it, so m3 and m4 are the two still queued.
  ASSERT_EQ(messages_->claim_queued("s-b", 1, kViaPrompt)->size(), 1u);
  insert("m3", "s-a", "s-b");
  ASSERT_EQ(messages_->claim_queued("s-b", 1, kViaWait)->size(), 1u);
  insert("m4", "s-a", "s-b");
  EXPECT_EQ(*messages_->queued_count("s-b"), 2u);
  // Two queued rows are below the cap of 3, so m5 goes in as the third. Counting all four stored
  // rows for s-b would have refused it.
  insert(message("m5", "s-a", "s-b"), 3);
  // Now three are queued and the cap is reached. A full inbox is a successful call with the
  // outcome Full, not an error, and no row is written.
  auto full = messages_->insert_message(message("m6", "s-a", "s-b"), 3);
  ASSERT_TRUE(full.ok());
  EXPECT_TRUE(std::holds_alternative<Full>(*full));
  EXPECT_FALSE(messages_->get_message("m6")->has_value());
  // An outbox row is never refused for a cap.
  insert(message("m7", "s-a", std::nullopt), 0);
}

TEST_F(CollabStoreTest, ClaimsTakeTheOldestQueuedInInboxOrderAndClearWhyTheyWaited) {
  for (int i = 1; i <= 5; ++i) insert("m" + std::to_string(i), "s-a", "s-b");
  // A message in another inbox acts as a control: the claims for s-b must leave it queued.
  insert("other", "s-a", "s-c");
  // The rows get a waiting reason first, so that the claims below have something to clear.
  ASSERT_EQ(messages_->set_queued_waiting("s-b", DeliveryWait::turn)->size(), 5u);

  auto prompt = *messages_->claim_queued("s-b", 2, kViaPrompt);
  EXPECT_EQ(ids(prompt), (std::vector<std::string>{"m1", "m2"}));
  for (const auto& r : prompt) {
    // The way of consuming decides the target state: a prompt claim stops at submitting and needs
    // a later move to delivered, while a wait claim delivers at once.
    EXPECT_EQ(r.state, State::submitting);
    EXPECT_EQ(r.consumed_via, "prompt");
    EXPECT_FALSE(r.waiting.has_value());
  }
  // The limit is an upper bound. Ten are asked for, and the three that are left come back.
  auto wait = *messages_->claim_queued("s-b", 10, kViaWait);
  EXPECT_EQ(ids(wait), (std::vector<std::string>{"m3", "m4", "m5"}));
  for (const auto& r : wait) {
    EXPECT_EQ(r.state, State::delivered);
    EXPECT_EQ(r.consumed_via, "wait");
  }
  // Each row of a batch gets its own change number, rising in inbox order, so a reader of the
  // counter sees the messages in the order they were taken.
  EXPECT_LT(wait[0].update_seq, wait[1].update_seq);
  // An empty inbox gives a successful, empty batch.
  EXPECT_TRUE(messages_->claim_queued("s-b", 10, kViaWait)->empty());
  EXPECT_EQ(get("other").state, State::queued);
}

TEST_F(CollabStoreTest, StateMovesFollowTheirRulesAndIllegalOnesChangeNothing) {
  insert("q", "s-a", "s-b");
  insert("sub", "s-a", "s-c");
  ASSERT_EQ(messages_->claim_queued("s-c", 1, kViaPrompt)->size(), 1u);
  const std::vector<State> from_submitting{State::submitting};
  struct Case {
    const char* name;
    const char* id;
    // The states the row must be in for the move to happen; no value means that any current state
    // will do.
    std::optional<std::vector<State>> expected;
    State to;
    std::optional<DeliveryWait> waiting;
    std::optional<std::string_view> reason;
    bool moves;
  };
  // The cases share the rows q and sub and depend on their order. For example, "delivered is no
  // longer submitting" needs the case before it to have delivered sub, and "the same reason again"
  // needs "why" to be stored already.
  std::vector<Case> cases{
      {"no such message", "nope", std::nullopt, State::failed, std::nullopt, "x", false},
      {"a queued message is not submitting", "q", from_submitting, State::delivered, std::nullopt, std::nullopt, false},
      {"nothing would change", "q", std::nullopt, State::queued, std::nullopt, std::nullopt, false},
      {"submitting to delivered", "sub", from_submitting, State::delivered, std::nullopt, std::nullopt, true},
      {"delivered is no longer submitting", "sub", from_submitting, State::failed, std::nullopt, "late", false},
      {"a new reason alone moves the row", "q", std::nullopt, State::queued, std::nullopt, "why", true},
      {"the same reason again does not", "q", std::nullopt, State::queued, std::nullopt, "why", false},
      {"a waiting reason moves it", "q", std::nullopt, State::queued, DeliveryWait::offline, std::nullopt, true},
  };
  for (const auto& c : cases) {
    auto before_seq = max_seq();
    auto r = messages_->set_message_state(c.id, c.expected, c.to, c.waiting, c.reason);
    // A refused move is still a successful call. It is told apart by the empty optional, and by
    // the counter standing still.
    ASSERT_TRUE(r.ok()) << c.name;
    EXPECT_EQ(r->has_value(), c.moves) << c.name;
    EXPECT_EQ(max_seq(), before_seq + (c.moves ? 1 : 0)) << c.name;
    if (c.moves) {
      EXPECT_EQ((*r)->state, c.to) << c.name;
      EXPECT_EQ((*r)->update_seq, before_seq + 1) << c.name;
      // Waiting and reason are replaced, not merged: a move that passes neither clears both. The
      // last case sets offline without a reason, so the earlier "why" is gone from q.
      EXPECT_EQ((*r)->waiting, c.waiting) << c.name;
      EXPECT_EQ((*r)->reason.has_value(), c.reason.has_value()) << c.name;
    }
  }
  // A guarded move keeps how the message was consumed.
  EXPECT_EQ(get("sub").consumed_via, "prompt");

  // Waiting reasons: only rows that do not carry it already, and no change number for a repeat.
  insert("q2", "s-a", "s-b");
  // q still carries offline from the last case and q2 carries nothing, so both differ from paused
  // and both are updated.
  EXPECT_EQ(ids(*messages_->set_queued_waiting("s-b", DeliveryWait::paused)), (std::vector<std::string>{"q", "q2"}));
  auto seq = max_seq();
  EXPECT_TRUE(messages_->set_queued_waiting("s-b", DeliveryWait::paused)->empty());
  EXPECT_EQ(max_seq(), seq);

  // Start-up: whatever was submitting becomes uncertain with the reason; nothing else moves.
  insert("s1", "s-a", "s-d");
  ASSERT_EQ(messages_->claim_queued("s-d", 1, kViaPrompt)->size(), 1u);
  auto recovered = *messages_->recover_submitting("restarted");
  ASSERT_EQ(ids(recovered), std::vector<std::string>{"s1"});
  EXPECT_EQ(recovered[0].state, State::uncertain);
  EXPECT_EQ(recovered[0].reason, "restarted");
  // The first run left s1 uncertain, so a second start-up finds nothing in submitting and the
  // reason "restarted" is not overwritten.
  EXPECT_TRUE(messages_->recover_submitting("again")->empty());

  // Failing a queue fails only the queued messages of that recipient, in inbox order.
  auto failed = *messages_->fail_queued("s-b", "couldn't wake");
  EXPECT_EQ(ids(failed), (std::vector<std::string>{"q", "q2"}));
  for (const auto& r : failed) {
    EXPECT_EQ(r.state, State::failed);
    EXPECT_FALSE(r.waiting.has_value());
    EXPECT_EQ(r.reason, "couldn't wake");
  }
}

TEST_F(CollabStoreTest, AMoveThatFailsHalfwayLeavesTheWholeBatchAsItWas) {
  insert("m1", "s-a", "s-b");
  insert("m2", "s-a", "s-b");
  // The trigger rejects the second row of the batch. RAISE(ABORT) undoes just the statement that
  // hit it, so a change to m1 made by an earlier statement can be taken back only by a transaction
  // around the whole batch.
  raw_->exec("CREATE TRIGGER refuse_m2 BEFORE UPDATE ON collab_message WHEN NEW.id = 'm2' "
             "BEGIN SELECT RAISE(ABORT, 'refused by test'); END");
  auto r = messages_->claim_queued("s-b", 8, kViaPrompt);
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().to_string().find("refused by test"), std::string::npos) << r.error().to_string();
  EXPECT_EQ(get("m1").state, State::queued);
  // The two insertions used 1 and 2. The failed batch must not leave a higher number behind.
  EXPECT_EQ(max_seq(), 2);
  raw_->exec("DROP TRIGGER refuse_m2");
  // The same claim succeeds once the trigger is gone, so the failure left neither a half-moved row
  // nor an unusable connection.
  EXPECT_EQ(messages_->claim_queued("s-b", 8, kViaPrompt)->size(), 2u);
}

TEST_F(CollabStoreTest, AcknowledgementsAndNotificationsOnlyEverMoveForward) {
  insert("w", "s-a", "s-b");
  insert("p", "s-a", "s-c");
  NewMessage human = message("h", "s-a", "s-d");
  human.human = true;
  insert(human);
  NewMessage notified = message("n", "s-x", "s-e");
  notified.notify_machine = "m-2";
  insert(notified);

  // A fresh row has nothing to acknowledge; its first move does, except for the user's own messages.
  EXPECT_TRUE(messages_->unacked_delivery_updates("s-a", 50)->empty());
  ASSERT_TRUE(messages_->claim_queued("s-b", 8, kViaWait).ok());
  ASSERT_TRUE(messages_->claim_queued("s-c", 8, kViaPrompt).ok());
  ASSERT_TRUE(messages_->claim_queued("s-d", 8, kViaPrompt).ok());
  // h also moved and was also sent by s-a, but it is marked human and is therefore left out.
  auto updates = *messages_->unacked_delivery_updates("s-a", 50);
  EXPECT_EQ(ids(updates), (std::vector<std::string>{"w", "p"}));
  // With a limit of 1 the older change comes first, so a sender that reads in small pages gets the
  // changes in order.
  EXPECT_EQ(ids(*messages_->unacked_delivery_updates("s-a", 1)), std::vector<std::string>{"w"});

  // Acknowledging a change: a lower number later keeps the higher one; another sender's ack changes nothing.
  auto w_seq = std::uint64_t(updates[0].update_seq);
  // p was inserted as change 2 and then moved, so acknowledging 1 covers nothing new and p stays
  // in the list.
  ASSERT_TRUE(messages_->ack_delivery_updates("s-a", {{"w", w_seq}, {"p", 1}}).ok());
  ASSERT_TRUE(messages_->ack_delivery_updates("s-a", {{"w", 1}}).ok());
  // If the sender were not checked, 999 would cover every change of p and the list below would be
  // empty.
  ASSERT_TRUE(messages_->ack_delivery_updates("s-z", {{"p", 999}}).ok());
  EXPECT_EQ(get("w").sender_acked_seq, std::int64_t(w_seq));
  EXPECT_EQ(ids(*messages_->unacked_delivery_updates("s-a", 50)), std::vector<std::string>{"p"});

  // Wait acknowledgements: only the recipient's own messages taken by a wait.
  EXPECT_EQ(ids(*messages_->unacked_wait_messages("s-b")), std::vector<std::string>{"w"});
  // Each id fails a different condition: w belongs to s-b's inbox, and p is s-c's own message but
  // was taken by a prompt.
  ASSERT_TRUE(messages_->ack_wait_messages("s-c", {"w", "p"}).ok());
  EXPECT_FALSE(get("w").wait_acked);
  EXPECT_FALSE(get("p").wait_acked);
  // An unknown id is skipped and does not make the call fail, so w is still acknowledged.
  ASSERT_TRUE(messages_->ack_wait_messages("s-b", {"w", "unknown"}).ok());
  EXPECT_TRUE(get("w").wait_acked);
  EXPECT_TRUE(messages_->unacked_wait_messages("s-b")->empty());

  // Notifications: raised by each move of a row naming a machine, cleared only for the change pushed.
  EXPECT_FALSE(get("n").notify_pending);
  auto moved = *messages_->claim_queued("s-e", 8, kViaPrompt);
  ASSERT_EQ(moved.size(), 1u);
  EXPECT_TRUE(moved[0].notify_pending);
  EXPECT_FALSE(get("p").notify_pending);
  EXPECT_EQ(ids(*messages_->pending_notifications()), std::vector<std::string>{"n"});
  auto pushed = moved[0].update_seq;
  // A second move between push and clearing gives the row a newer change number than the one in
  // `pushed`.
  ASSERT_TRUE(
      messages_->set_message_state("n", std::nullopt, State::delivered, std::nullopt, std::nullopt)->has_value());
  // Clearing with the older number must do nothing, or the second change would never be announced.
  // Clearing with the row's current number works.
  ASSERT_TRUE(messages_->clear_notification("n", pushed).ok());
  EXPECT_TRUE(get("n").notify_pending);
  ASSERT_TRUE(messages_->clear_notification("n", get("n").update_seq).ok());
  EXPECT_FALSE(get("n").notify_pending);
  EXPECT_TRUE(messages_->pending_notifications()->empty());
}

TEST_F(CollabStoreTest, ARemovedChatFailsWhatWaitsForItAndADeletedOneAlsoLosesItsTexts) {
  // Both passes use the same database, so the ids and the removed session are made distinct for
  // each pass.
  for (bool deleted : {false, true}) {
    SCOPED_TRACE(deleted ? "deleted" : "archived");
    const std::string gone = deleted ? "s-del" : "s-arch";
    const std::string p = gone + "-";
    insert(p + "in1", "s-a", gone);
    insert(p + "in2", "s-b", gone);
    insert(p + "done", "s-a", gone);
    ASSERT_TRUE(
        messages_->set_message_state(p + "done", std::nullopt, State::delivered, std::nullopt, std::nullopt).ok());
    insert(p + "out-local", gone, "s-a");  // still queued for a chat here: keeps going
    insert(message(p + "out-far", gone, std::nullopt));
    insert(p + "submitting", gone, "s-x" + p);
    // Claiming by prompt leaves this message submitting, an open state that the removal must not
    // touch.
    ASSERT_EQ(messages_->claim_queued("s-x" + p, 1, kViaPrompt)->size(), 1u);

    auto failed = *messages_->recipient_gone(gone, deleted ? "the chat was deleted" : "the chat was archived", deleted);
    auto expected = std::vector<std::string>{p + "in1", p + "in2"};
    // A message bound for another machine fails when its sender is deleted but stays queued when
    // the sender is archived. The outgoing row is listed after the incoming ones.
    if (deleted) expected.push_back(p + "out-far");
    EXPECT_EQ(ids(failed), expected);
    for (const auto& r : failed) EXPECT_EQ(r.state, State::failed);
    EXPECT_EQ(get(p + "out-local").state, State::queued);
    EXPECT_EQ(get(p + "out-far").state, deleted ? State::failed : State::queued);
    // Blanked: settled messages the chat sent or received, only when deleted; open ones keep their text.
    for (const auto* id : {"in1", "in2", "done"}) EXPECT_EQ(get(p + id).text.empty(), deleted) << id;
    EXPECT_FALSE(get(p + "out-local").text.empty());
    EXPECT_FALSE(get(p + "submitting").text.empty());
  }
}

TEST_F(CollabStoreTest, ReceptionAndExternalParticipantTables) {
  EXPECT_TRUE(*messages_->set_reception_paused("s-a", true));
  // The call returns whether it changed anything, so pausing twice gives false, and so does
  // resuming s-c, which was never paused.
  EXPECT_FALSE(*messages_->set_reception_paused("s-a", true));
  EXPECT_TRUE(*messages_->set_reception_paused("s-b", true));
  EXPECT_FALSE(*messages_->set_reception_paused("s-c", false));
  EXPECT_TRUE(*messages_->set_reception_paused("s-b", false));
  EXPECT_EQ(*messages_->paused_sessions(), std::vector<std::string>{"s-a"});

  ASSERT_TRUE(messages_->upsert_external("ext-ci", "CI").ok());
  // An attach time of 1 is planted so that the second upsert visibly refreshes it, with no need to
  // wait for the clock to advance.
  raw_->exec("UPDATE collab_external SET attached_at_ms = 1");
  ASSERT_TRUE(messages_->upsert_external("ext-ci", "Build bot").ok());
  EXPECT_EQ(*messages_->list_externals(), (std::vector<std::pair<std::string, std::string>>{{"ext-ci", "Build bot"}}));
  EXPECT_NE(raw_->one("SELECT attached_at_ms FROM collab_external"), "1");
}

TEST_F(CollabStoreTest, StoredTextsOutsideTheKnownValuesAndBrokenReferences) {
  insert("m1", "s-a", "s-b");
  // These are values the store does not know. An unknown state is read as uncertain and an unknown
  // waiting reason as none, so the row stays readable.
  raw_->exec("UPDATE collab_message SET state = 'teleported', waiting = 'later' WHERE id = 'm1'");
  MessageRow odd = get("m1");
  EXPECT_EQ(odd.state, State::uncertain);
  EXPECT_FALSE(odd.waiting.has_value());

  // This is valid JSON but lacks the other fields of a reference. Unlike an unknown state it is an
  // error, and the error must name the column.
  raw_->exec("UPDATE collab_message SET recipient_ref = '{\"handle\":\"x\"}' WHERE id = 'm1'");
  auto r = messages_->get_message("m1");
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().to_string().find("recipient_ref"), std::string::npos) << r.error().to_string();
  // The flag is set so that pending_notifications picks up this row. One unreadable reference
  // fails the whole list; the row is not silently skipped.
  raw_->exec("UPDATE collab_message SET recipient_ref = 'not json', notify_pending = 1 WHERE id = 'm1'");
  EXPECT_FALSE(messages_->pending_notifications().ok());
}

TEST_F(CollabStoreTest, ContentIsBoundNeverSpliced) {
  // The quotes in the id, sender key and text would each end an SQL literal if the values were
  // pasted into a statement. Bound as parameters, they come back byte for byte.
  NewMessage m = message("it's'); DROP TABLE collab_message; --", "s-'a", "s-b");
  m.text = "'; DELETE FROM collab_message; --";
  MessageRow row = insert(m);
  EXPECT_EQ(get(m.id).text, m.text);
  EXPECT_EQ(row.sender_key, "s-'a");
  // A count of 1 shows that the table still exists and that its row was not deleted.
  EXPECT_EQ(raw_->one("SELECT COUNT(*) FROM collab_message"), "1");
}

}  // namespace
}  // namespace qz::core::db
