// Messages for chats of linked machines through a real engine and the daemon's collaboration services,
// each linked machine played by a scripted daemon reached over the P2P transport: the outbox row and what `collab.send`
// carries for each contract, the outcome of every kind of answer, a repeat that forwards nothing, the
// worker's retry once the machine answers, the acceptance rules of delivery updates, and the push of a
// forwarded message's changes back to the machine it came from.

#include <gtest/gtest.h>

#include "daemon/collab/delivery/remote.hpp"
#include "core/db/collab_store.hpp"
#include "daemon/collab/send_fixture.hpp"
#include "daemon/mcp/stand_in_daemon.hpp"

namespace qz::collab::delivery {
namespace {

namespace cs = core::db::collab_store;
namespace pp = protocol::params;
using mcp::testing::Reply;
using mcp::testing::StandInDaemon;
using State = cs::DeliveryState;
using namespace std::chrono_literals;

// Echoes the ids and the address of the request, so the receipt fits the message it answers and
// only `state` varies. A field absent from the request comes back as an empty string.
Reply receipt_of(const json::Value& params, const char* state) {
  return Reply::ok(json::Value::object({{"message_id", params.value("message_id", "")},
                                        {"request_id", params.value("request_id", "")},
                                        {"to", params.value("to", "")},
                                        {"state", state},
                                        {"waiting", nullptr},
                                        {"reason", nullptr}}));
}

// A linked machine is set up in steps that share one seed: `link` stores its pairing string, a
// StandInDaemon scripts its answers, and a QuicStandIn makes it reachable. Until the last step the
// machine is linked but offline.
class RemoteDeliveryTest : public collab_test::SendingEngineTest {
 protected:
  using SendingEngineTest::SendingEngineTest;

  collab_test::P2pRelay relay;

  // Links machine `machine` to the stand-in that will listen with key `seed` through the relay.
  std::uint8_t link(const std::string& machine, std::uint8_t seed) {
    // The pairing string follows from the relay's URL and the seed alone, so the link can be
    // stored before anything listens there.
    EXPECT_TRUE(collab->peers()
                    .set_link(machine, "Far " + machine, collab_test::QuicStandIn::pairing(relay.url(), seed),
                              std::string(64, 'f'))
                    .ok());
    // Handed back so that the caller gives the QuicStandIn the same seed; another one would make a
    // key that the link doesn't name.
    return seed;
  }
  // The stand-in daemon's own socket (unused: the stand-in is reached over QUIC).
  std::filesystem::path socket_of(std::uint8_t seed) { return dir.path() / ("far-" + std::to_string(seed) + ".sock"); }
  // Calls the handler of delivery updates directly, without a connection. An empty result means
  // the update was answered without an error, whether it changed the row or not.
  std::optional<CollabError> update(pp::CollabDeliveryUpdateParams p) {
    auto e = parts;
    return run([e, p]() -> rt::awaitable<std::optional<CollabError>> {
      auto updating = remote::delivery_update(e, p);
      auto r = co_await std::move(updating);
      co_return r;
    });
  }
};

// The worker passes every 200 ms.
class RemoteWorkerTest : public RemoteDeliveryTest {
 protected:
  RemoteWorkerTest() : RemoteDeliveryTest(200ms) {}
};

TEST_F(RemoteDeliveryTest, EachAnswerOfTheOtherMachineSettlesTheOutboxRow) {
  load("s-a");
  struct Case {
    const char* name;
    std::optional<std::uint32_t> contract;  // none: `collab.status` without one
    std::function<Reply(const json::Value&)> answer;
    State state;
    std::optional<cs::DeliveryWait> waiting;
    std::optional<std::string> reason;
    bool status_refused = false;
  };
  // The contract decides what a lost answer means. Under contract 2 the message carries ids and
  // can be offered again, so the row stays queued; under contract 1 a second offer could deliver
  // it twice, so the row ends uncertain.
  const std::vector<Case> cases{
      {"contract 2, its receipt", 2u, [](const json::Value& p) { return receipt_of(p, "submitting"); },
       State::submitting, std::nullopt, std::nullopt},
      {"contract 1, any answer", std::nullopt, [](const json::Value&) { return Reply::ok(json::Value::object()); },
       State::delivered, std::nullopt, std::nullopt},
      {"a refusal", 2u,
       [](const json::Value&) { return Reply::refuse(-32037, "m/s-r is archived; the user can restore it"); },
       State::failed, std::nullopt, "refused by the other machine: m/s-r is archived; the user can restore it"},
      {"contract 2, not a receipt", 2u,
       [](const json::Value&) {
         // A successful answer without the fields of a receipt: the other machine may have taken
         // the message, so the row becomes uncertain and not failed.
         return Reply::ok(json::Value::object({{"ok", 1}}));
       },
       State::uncertain, std::nullopt, "the other machine's receipt was unreadable"},
      // A call that times out ends as one whose connection broke after sending (20 s: not waited for here).
      {"contract 1, the connection dropped", 1u,
       [](const json::Value&) {
         // The connection ends in place of an answer, after the request has arrived.
         Reply r;
         r.hang_up = true;
         return r;
       },
       State::uncertain, std::nullopt,
       "the connection broke after sending; that machine's older daemon can't confirm or deduplicate it"},
      {"contract 2, the connection dropped", 2u,
       [](const json::Value&) {
         // The same break as in the contract 1 case, but here the row goes back to waiting for the
         // machine.
         Reply r;
         r.hang_up = true;
         return r;
       },
       State::queued, cs::DeliveryWait::offline, std::nullopt},
      {"the probe refused", 2u, [](const json::Value&) { return Reply::ok(json::Value::object()); }, State::queued,
       cs::DeliveryWait::offline, std::nullopt, true},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string machine = "m-" + std::to_string(++n);
    auto seed = link(machine, static_cast<std::uint8_t>(n));
    StandInDaemon far(socket_of(seed), [&c](const std::string& m, const json::Value& params) {
      if (m == "collab.status") {
        // Three answers to the probe: an error, a status without a contract, which the sender
        // treats as contract 1, or the number of the case.
        if (c.status_refused) return Reply::refuse(-32601, "unknown method: collab.status");
        if (!c.contract) return Reply::ok(json::Value::object({{"enabled", true}}));
        return Reply::ok(json::Value::object({{"contract", *c.contract}}));
      }
      if (m == "collab.send") return c.answer(params);
      return StandInDaemon::defaults(m, params);
    });
    // Declared after `far` because it holds a reference to it: it is destroyed first and stops
    // handing over streams before the daemon goes.
    collab_test::QuicStandIn far_p2p(far, relay, seed);
    auto p = from_user("s-a", machine + "/s-r", "over there");
    // The row keeps 3 hops while the forwarded request carries 4, so the count goes up on
    // forwarding and not on storing.
    p.hops = 3;
    // For a message from the user this id doesn't become the row's id. The row gets a new one, and
    // the caller's id travels as `request_id` under contract 2.
    p.message_id = "msg-not-kept-" + std::to_string(n);
    auto sent = send_now(p);
    ASSERT_TRUE(sent.ok()) << sent.error().debug();
    EXPECT_EQ(sent->state, c.state);
    EXPECT_EQ(sent->waiting, c.waiting);
    EXPECT_EQ(sent->reason, c.reason);
    EXPECT_NE(sent->message_id, *p.message_id);
    EXPECT_EQ(sent->to, machine + "/s-r");
    auto stored = row(sent->message_id);
    // The recipient lives on another machine, so the outbox row names no session of this one.
    EXPECT_FALSE(stored.recipient_session);
    EXPECT_EQ(stored.state, c.state);
    EXPECT_TRUE(stored.human);
    EXPECT_EQ(stored.hops, 3u);
    // The probe failed, so there is no request to inspect; the row was already checked above.
    if (c.status_refused) {
      EXPECT_TRUE(far.seen("collab.send").empty());
      continue;
    }
    auto sends = far.seen("collab.send");
    ASSERT_EQ(sends.size(), 1u);  // the worker, 15 s away, has not offered it again
    const auto& q = sends[0].params;
    // The sender's handle is prefixed with this machine's id, so that the other side can address a
    // reply.
    EXPECT_EQ(q.at("via").at("handle"), here + "/s-a");
    EXPECT_EQ(q.at("to"), machine + "/s-r");
    EXPECT_EQ(q.at("text"), "over there");
    EXPECT_EQ(q.at("hops"), 4);
    // The names are compared as an ordered list, so a field that is missing, added or moved fails
    // the test.
    std::vector<std::string> keys;
    for (auto it = q.begin(); it != q.end(); ++it) keys.push_back(it.key());
    // A machine that named no contract must get the contract 1 form: no message id, no request id,
    // and `report` set to false.
    if (c.contract.value_or(1) < 2) {
      EXPECT_EQ(keys, (std::vector<std::string>{"via", "to", "text", "hops", "report"}));
      EXPECT_EQ(q.at("report"), false);
    } else {
      EXPECT_EQ(keys, (std::vector<std::string>{"via", "to", "text", "hops", "message_id", "request_id", "human",
                                                "reply_to"}));
      EXPECT_EQ(q.at("message_id"), sent->message_id);
      EXPECT_EQ(q.at("request_id"), *p.message_id);
      EXPECT_EQ(q.at("human"), true);
      EXPECT_TRUE(q.at("reply_to").is_null());
    }
  }
}

TEST_F(RemoteWorkerTest, ARepeatForwardsNothingAndAMachineThatComesBackGetsTheMessageFromTheWorker) {
  load("s-a");
  auto seed = link("m-far", 1);
  // Optional, to be started and stopped midway. `far` has to exist before `far_p2p`, which refers
  // to it.
  std::optional<StandInDaemon> far;
  std::optional<collab_test::QuicStandIn> far_p2p;
  auto serve = [](const std::string& m, const json::Value& params) {
    if (m == "collab.status") return Reply::ok(json::Value::object({{"contract", 2}}));
    if (m == "collab.send") return receipt_of(params, "delivered");
    return StandInDaemon::defaults(m, params);
  };
  // Nobody answers: the message waits "offline" (send or the worker, whichever forwarded it, says so).
  auto p = from_user("s-a", "m-far/s-r", "when you are back");
  // A fixed request id is what makes the later sends of `p` repeats of this one.
  p.request_id = "r-back";
  auto sent = send_now(p);
  ASSERT_TRUE(sent.ok()) << sent.error().debug();
  EXPECT_EQ(sent->state, State::queued);
  ASSERT_TRUE(eventually([&] { return row(sent->message_id).waiting == cs::DeliveryWait::offline; }));
  auto again = send_now(p);
  ASSERT_TRUE(again.ok());
  // The same message id shows that the repeat found the existing row and added none.
  EXPECT_EQ(again->message_id, sent->message_id);

  far.emplace(socket_of(seed), serve);
  far_p2p.emplace(*far, relay, seed);
  ASSERT_TRUE(eventually([&] { return row(sent->message_id).state == State::delivered; }));
  // Two calls to send came before the machine was up, yet it sees one message, since both share
  // one row.
  EXPECT_EQ(far->seen("collab.send").size(), 1u);
  // The repeat of a message already out forwards nothing either.
  auto third = send_now(p);
  ASSERT_TRUE(third.ok());
  // A repeat is answered with the row's present state, not with the one the first call returned.
  EXPECT_EQ(third->state, State::delivered);
  EXPECT_EQ(far->seen("collab.send").size(), 1u);

  // A link removed meanwhile fails what is still queued for that machine.
  far_p2p.reset();
  // Stopped after `far_p2p`, which would otherwise still refer to a destroyed daemon.
  far.reset();
  auto q = from_user("s-a", "m-far/s-r", "lost");
  auto stuck = send_now(q);
  ASSERT_TRUE(stuck.ok());
  // The row must still be queued here, since removing the link is expected to fail only messages
  // that aren't out yet.
  ASSERT_EQ(stuck->state, State::queued);
  ASSERT_TRUE(collab->peers().remove_link("m-far").ok());
  ASSERT_TRUE(eventually([&] { return row(stuck->message_id).state == State::failed; }));
  EXPECT_EQ(row(stuck->message_id).reason, "the link to that machine was removed");
}

// Uses two rows: `out`, forwarded to the linked machine, and `in`, sent between two chats of this
// machine. Only the first may be changed by an update from outside.
TEST_F(RemoteDeliveryTest, DeliveryUpdatesAreTakenOnlyForTheOutboxRowOfThatChatAndNeverBackwards) {
  load("s-a");
  auto b = load("s-b");
  busy(b);
  auto seed = link("m-far", 1);
  StandInDaemon far(socket_of(seed), [](const std::string& m, const json::Value& params) {
    if (m == "collab.status") return Reply::ok(json::Value::object({{"contract", 2}}));
    // A receipt of "queued" leaves the row unsettled, with room for the forward moves reported
    // below.
    if (m == "collab.send") return receipt_of(params, "queued");
    return StandInDaemon::defaults(m, params);
  });
  collab_test::QuicStandIn far_p2p(far, relay, seed);
  auto out = send_now(from_user("s-a", "m-far/s-r", "out"));
  ASSERT_TRUE(out.ok());
  ASSERT_EQ(out->state, State::queued);
  auto in = send_now(from_user("s-a", "s-b", "in"));
  ASSERT_TRUE(in.ok());

  // The handle of the chat that `out` was sent to; an update counts only when its `via` names this
  // chat.
  const protocol::events::PeerRef recipient{"m-far/s-r", "", "", ""};
  // The receipt names the same recipient each time, so what separates the refusals is the message
  // id and `via`.
  auto report = [&](const std::string& id, State s, std::optional<protocol::events::PeerRef> via) {
    pp::CollabDeliveryUpdateParams p;
    p.receipt = CollabReceipt{id, "r", "m-far/s-r", s, std::nullopt, std::nullopt};
    p.via = std::move(via);
    return update(p);
  };
  struct Refusal {
    const char* name;
    std::string id;
    std::optional<protocol::events::PeerRef> via;
    CollabError::Kind kind;
    std::string message;
  };
  // A row that exists but isn't this chat's is refused in the same words as an id that doesn't
  // exist.
  const std::vector<Refusal> refusals{
      {"no via", out->message_id, std::nullopt, CollabError::Kind::InvalidParams, "`via` is required"},
      {"no such message", "msg-none", recipient, CollabError::Kind::Unknown, "unknown message msg-none"},
      {"a message this machine received", in->message_id, recipient, CollabError::Kind::Unknown,
       "unknown message " + in->message_id},
      {"another chat of that machine", out->message_id, protocol::events::PeerRef{"m-far/s-other", "", "", ""},
       CollabError::Kind::Unknown, "unknown message " + out->message_id},
  };
  // Each attempt reports "failed", which would show in the row if it were taken; the check after
  // the loop relies on that.
  for (const auto& r : refusals) {
    auto refused = report(r.id, State::failed, r.via);
    ASSERT_TRUE(refused) << r.name;
    EXPECT_EQ(refused->kind, r.kind) << r.name;
    EXPECT_EQ(refused->message, r.message) << r.name;
  }
  EXPECT_EQ(row(out->message_id).state, State::queued);

  // Forward moves are taken, backward ones answered and ignored; a settled message may still be settled.
  struct Step {
    State reported;
    State stands;
  };
  // In order: submitting is taken, queued is taken although it follows submitting, delivered is
  // taken, submitting is then ignored and the row stays delivered, and failed replaces delivered.
  for (auto [reported, stands] : {Step{State::submitting, State::submitting}, Step{State::queued, State::queued},
                                  Step{State::delivered, State::delivered}, Step{State::submitting, State::delivered},
                                  Step{State::failed, State::failed}}) {
    // An ignored update gets no error either, so only the row tells it from one that was taken.
    EXPECT_FALSE(report(out->message_id, reported, recipient));
    EXPECT_EQ(row(out->message_id).state, stands) << cs::state_text(reported);
  }
  // Each change reached the sending chat's log.
  auto s_a = engine->chats().table().get_daemon_session("s-a");
  std::vector<State> logged;
  // The log of s-a may hold deliveries of `in` as well, since that chat sent both, hence the
  // filter by message id.
  for (const auto& e : s_a->log->read_since(0))
    if (const auto* dl = std::get_if<protocol::events::AgentMessageDelivery>(&e.payload))
      if (dl->receipt.message_id == out->message_id) logged.push_back(dl->receipt.state);
  // Five reports leave four entries: the ignored one adds nothing to the log.
  EXPECT_EQ(logged, (std::vector<State>{State::submitting, State::queued, State::delivered, State::failed}));
}

// The opposite direction: this machine is the recipient, and its worker reports what becomes of
// the message.
TEST_F(RemoteWorkerTest, AForwardedMessagesChangesArePushedBackToItsMachine) {
  auto b = load("s-b");
  // The recipient is kept busy so that the message is held for its turn, which is the first change
  // to report.
  busy(b);
  auto seed = link("m-far", 1);
  std::atomic<bool> refuse{false};
  StandInDaemon far(socket_of(seed), [&refuse](const std::string& m, const json::Value& params) {
    if (m == "collab.delivery_update" && refuse.load()) return Reply::refuse(-32001, "unknown message");
    return StandInDaemon::defaults(m, params);
  });
  collab_test::QuicStandIn far_p2p(far, relay, seed);
  // The linked machine's chat hands a message over in the full form: its changes go back to that machine.
  pp::CollabSendParams p;
  // The machine part of this handle, "m-far", becomes the row's `notify_machine`, the place its
  // changes are sent to.
  p.via = protocol::events::PeerRef{"m-far/s-x", "claude", "Far chat", "Far"};
  p.to = here + "/s-b";
  p.text = "from afar";
  // Unlike an id on a user's own message, one from a linked machine is kept as the row's id, so
  // both machines name the message alike.
  p.message_id = "msg-far-1";
  p.request_id = "r-far-1";
  p.hops = 1;
  auto got = send_now(p);
  ASSERT_TRUE(got.ok()) << got.error().debug();
  EXPECT_EQ(got->message_id, "msg-far-1");
  EXPECT_EQ(row("msg-far-1").notify_machine, "m-far");

  // Held for the turn: that change travels back.
  auto held_for_turn = [&] {
    // Looks through all updates so far, since the one wanted needn't be the first or last; null
    // means not yet, and the caller polls again.
    for (const auto& seen : far.seen("collab.delivery_update"))
      if (seen.params.at("receipt").at("waiting") == "turn") return seen.params;
    return json::Value();
  };
  ASSERT_TRUE(eventually([&] { return !held_for_turn().is_null(); }));
  auto pushed = held_for_turn();
  EXPECT_EQ(pushed.at("receipt").at("message_id"), "msg-far-1");
  EXPECT_EQ(pushed.at("receipt").at("request_id"), "r-far-1");
  EXPECT_EQ(pushed.at("receipt").at("state"), "queued");
  // `via` names the recipient chat reporting the change, the same thing the update rules above
  // demand of an incoming update.
  EXPECT_EQ(pushed.at("via").at("handle"), here + "/s-b");
  // Wait until this push is settled before refusals start; otherwise the first change could be the
  // one refused.
  ASSERT_TRUE(eventually([&] { return !row("msg-far-1").notify_pending; }));

  // A refused update is dropped, not sent again.
  refuse = true;
  // Written straight to the store, past the daemon's own paths, which is why the worker is woken
  // by hand afterwards.
  ASSERT_TRUE(
      core::db::MessageStore(db).set_message_state("msg-far-1", std::nullopt, State::failed, std::nullopt, "x").ok());
  d->state().remote_wake.notify_one();
  // The flag clears although the answer was an error: a refusal settles the push just as a success
  // does.
  ASSERT_TRUE(eventually([&] { return !row("msg-far-1").notify_pending; }));
  // Taken once the refused push is settled, so entries from this index on belong to later pushes.
  const auto after = far.seen("collab.delivery_update").size();
  // The next change goes out alone: the refused one is not sent again before or with it.
  refuse = false;
  ASSERT_TRUE(core::db::MessageStore(db)
                  .set_message_state("msg-far-1", std::nullopt, State::uncertain, std::nullopt, "y")
                  .ok());
  d->state().remote_wake.notify_one();
  ASSERT_TRUE(eventually([&] { return far.seen("collab.delivery_update").size() > after; }));
  // Waits for the flag as well as the new entry, so that the list is read after the push has
  // finished.
  ASSERT_TRUE(eventually([&] { return !row("msg-far-1").notify_pending; }));
  auto all = far.seen("collab.delivery_update");
  // A "failed" among these entries would be the refused update sent a second time.
  for (std::size_t i = after; i < all.size(); ++i) EXPECT_EQ(all[i].params.at("receipt").at("state"), "uncertain");
}

}  // namespace
}  // namespace qz::collab::delivery
