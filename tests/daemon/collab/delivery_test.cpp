// Delivery into chats of this machine through a real engine, real event logs and the scripted fake harness:
// the drain's batches and waiting reasons, its failures, start-up recovery, reception pause and resume, the
// removal of a chat, message status and announcements.

#include <gtest/gtest.h>

#include <algorithm>

#include "adapters/harness.hpp"
#include "core/db/collab_store.hpp"
#include "core/paths.hpp"
#include "daemon/collab/delivery/delivery.hpp"
#include "daemon/collab/parts_over.hpp"
#include "daemon/engine/fixture.hpp"
#include "new_message.hpp"

namespace qz::collab::delivery {
namespace {

namespace cs = core::db::collab_store;
using State = cs::DeliveryState;

// The sender's description used in prompts is fixed here, so the expected texts can be spelled
// out: peer_of("s-a") gives chat s-a (m-1/s-a).
struct TestHost : Host {
  std::string describe(const protocol::events::PeerRef& sender) override {
    return sender.title + " (" + sender.handle + ")";
  }
};

protocol::events::PeerRef peer_of(const std::string& id) { return {"m-1/" + id, "claude", "chat " + id, "laptop"}; }

// Messages are put straight into the store, which by itself delivers nothing. A test then picks
// what sets delivery going: drain for one awaited pass, kick for one in the background, or start
// for the recovery at start-up.
class DeliveryTest : public engine::testing::EngineTest {
 protected:
  DeliveryTest() {
    parts = testing::parts_over(nullptr, engine, db);
    d = std::make_shared<Delivery>(parts, std::make_shared<TestHost>());
  }
  // Delivery is stopped on the runtime and awaited here, while the engine and the store of the
  // base fixture still exist; background drains use both.
  ~DeliveryTest() override {
    auto dd = d;
    run([dd]() -> rt::awaitable<void> {
      auto stopping = dd->stop();
      co_await std::move(stopping);
    });
  }

  // Returns the row as stored. An insert that yields something other than Inserted, such as for an
  // id already taken, fails the test.
  cs::MessageRow queue(const std::string& id, const std::string& from, const std::string& to, bool human = false) {
    cs::NewMessage m = testing::new_message(id, from, to, peer_of);
    m.human = human;
    auto r = core::db::MessageStore(db).insert_message(m, 100);
    EXPECT_TRUE(r.ok() && std::holds_alternative<cs::Inserted>(*r)) << id;
    return std::get<cs::Inserted>(*r).row;
  }
  // Reads the store afresh on each call, so a row fetched before a drain must be fetched again to
  // see its new state.
  cs::MessageRow row(const std::string& id) {
    auto r = core::db::MessageStore(db).get_message(id);
    EXPECT_TRUE(r.ok() && r->has_value()) << id;
    return r.ok() && *r ? **r : cs::MessageRow{};
  }
  // Pauses or resumes the chat's reception and returns once it is written.
  void pause(const std::string& chat, bool drop) {
    auto dd = d;
    run([dd, chat, drop]() -> rt::awaitable<void> {
      auto pausing = pause_reception(dd, chat, drop);
      co_await std::move(pausing);
    });
  }
  void resume(const std::string& chat) {
    auto dd = d;
    run([dd, chat]() -> rt::awaitable<void> {
      auto resuming = resume_reception(dd, chat);
      co_await std::move(resuming);
    });
  }
  // Returns when the drain has ended, so the rows and the adapter's record can be checked without
  // polling.
  void drain_now(const std::string& chat) {
    auto dd = d;
    run([dd, chat]() -> rt::awaitable<void> {
      auto draining = drain(dd, chat);
      co_await std::move(draining);
    });
  }
  // The adapter records what it was sent, one line per request. Lines without the quoted word
  // prompt are left out, so the size of the result is the number of prompts.
  std::vector<std::string> prompts() {
    std::vector<std::string> out;
    for (const auto& line : adapter->sent())
      if (line.find("\"prompt\"") != std::string::npos) out.push_back(line);
    return out;
  }
  // The delivery states logged in the chat's log for the message, in order.
  std::vector<State> logged_states(const engine::SessionPtr& s, const std::string& message) {
    std::vector<State> out;
    for (const auto& e : logged(s))
      if (const auto* dl = std::get_if<protocol::events::AgentMessageDelivery>(&e.payload))
        if (dl->receipt.message_id == message) out.push_back(dl->receipt.state);
    return out;
  }
  // Counts log entries by the name of their kind, which lets a test show that an event was logged
  // once, or not at all.
  std::size_t count_kind(const engine::SessionPtr& s, std::string_view kind) {
    auto k = kinds(s);
    return std::size_t(std::count(k.begin(), k.end(), kind));
  }

  PartsPtr parts;
  DeliveryPtr d;
};

// A drain claims at most eight messages for one prompt. Ten are queued, so two remain, and the
// drain leaves them marked as waiting for the turn that its own prompt began.
TEST_F(DeliveryTest, AnIdleChatTakesEightInOnePromptAndTheRestWaitForTheTurn) {
  auto sender = load("s-a");
  auto chat = load("s-1");
  // The scripted turn does not finish, so the chat is still busy when the drain looks at what is
  // left.
  go_live("s-1", chat, "hang\n");
  for (int i = 1; i <= 10; ++i) queue("m" + std::to_string(i), "s-a", "s-1");

  drain_now("s-1");
  auto sent = prompts();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_NE(sent[0].find("[8 messages arrived]"), std::string::npos) << sent[0];
  std::size_t at = 0;
  for (int i = 1; i <= 8; ++i) {
    // Each search begins where the last match was found, so the parts must stand in queue order.
    // The word from after the id keeps m1 from matching m10.
    auto pos = sent[0].find("[Message m" + std::to_string(i) + " from chat s-a (m-1/s-a)]", at);
    ASSERT_NE(pos, std::string::npos) << i;
    at = pos;
  }
  EXPECT_EQ(sent[0].find("m9"), std::string::npos);
  for (int i = 1; i <= 8; ++i) {
    auto r = row("m" + std::to_string(i));
    EXPECT_EQ(r.state, State::delivered);
    // The row also records which way the message reached the agent, here by a prompt.
    EXPECT_EQ(r.consumed_via, "prompt");
  }
  for (const char* id : {"m9", "m10"}) {
    EXPECT_EQ(row(id).state, State::queued);
    EXPECT_EQ(row(id).waiting, DeliveryWait::turn);
  }
  // Each change reaches both chats' logs once; no user message is logged for a delivered prompt.
  EXPECT_EQ(logged_states(sender, "m1"), (std::vector<State>{State::submitting, State::delivered}));
  EXPECT_EQ(logged_states(chat, "m1"), (std::vector<State>{State::submitting, State::delivered}));
  // The delivery receipts are the log's record of these messages; a user message beside them would
  // show the same text twice.
  EXPECT_EQ(count_kind(chat, "item_completed"), 0u);
}

// Rendering needs only the host, the harness and the rows, so the rows are built by hand and no
// chat is loaded.
TEST_F(DeliveryTest, PromptTextsOfOneMessageAReplyAndTheUsersOwn) {
  TestHost host;
  auto base = [](std::string id) {
    cs::MessageRow r;
    r.id = std::move(id);
    r.sender_ref = peer_of("s-a");
    r.text = "Hello";
    return r;
  };
  auto reply = base("m2");
  reply.reply_to = "m1";
  auto user = base("m3");
  user.human = true;
  // The tool's name is asked of the adapter, since the footer must name it in the form that the
  // harness uses.
  const std::string tool = adapters::harness::collab_tool_name(protocol::ids::Harness::claude_code, "quillory", "send");
  struct Case {
    const char* name;
    std::vector<cs::MessageRow> rows;
    std::string expected;
  };
  const std::string plain_footer =
      "[To answer, call " + tool + " with to: m-1/s-a and reply_to: m1. Nothing is sent back automatically.]";
  // A count line appears from two messages on. Each part keeps its own footer, because the answer
  // address and reply_to belong to one message. The last case uses m1 twice, and both copies are
  // rendered.
  std::vector<Case> cases{
      {"one message is its part alone",
       {base("m1")},
       "[Message m1 from chat s-a (m-1/s-a)]\n\nHello\n\n" + plain_footer},
      {"a reply names what it answers",
       {reply},
       "[Message m2 from chat s-a (m-1/s-a)]\n[In reply to message m1]\n\nHello\n\n[To answer, call " + tool +
           " with to: m-1/s-a and reply_to: m2. Nothing is sent back automatically.]"},
      {"the user's message",
       {user},
       "[Message m3 from You (the user), sent from the chat \"chat s-a\" on laptop]\n\nHello\n\n[The user reads "
       "this conversation, so answer here. To message the chat they sent it from instead, call " +
           tool + " with to: m-1/s-a and reply_to: m3.]"},
      {"two messages get a count line",
       {base("m1"), base("m1")},
       "[2 messages arrived]\n\n[Message m1 from chat s-a (m-1/s-a)]\n\nHello\n\n" + plain_footer +
           "\n\n[Message m1 from chat s-a (m-1/s-a)]\n\nHello\n\n" + plain_footer},
  };
  for (const auto& c : cases)
    EXPECT_EQ(render_prompt(host, protocol::ids::Harness::claude_code, c.rows), c.expected) << c.name;
}

// A chat is busy when its record says so or when it was prompted less than 30 seconds ago. The
// mark covers the gap in which a prompt has gone out but the record still says idle.
TEST_F(DeliveryTest, BusyReasonsFromTheRecordAndTheLastPrompt) {
  using protocol::ids::SessionState;
  struct Case {
    const char* name;
    SessionState state;
    std::uint32_t approvals;
    std::optional<std::uint64_t> prompted_ago_ms;
    std::optional<DeliveryWait> expected;
  };
  // A pending approval counts even while the state is idle, and requires_action counts even with
  // no approval pending.
  const std::vector<Case> cases{
      {"idle, never prompted", SessionState::idle, 0, std::nullopt, std::nullopt},
      {"running", SessionState::running, 0, std::nullopt, DeliveryWait::turn},
      {"an approval pending while idle", SessionState::idle, 1, std::nullopt, DeliveryWait::approval},
      {"waiting for the user", SessionState::requires_action, 0, std::nullopt, DeliveryWait::approval},
      {"prompted a moment ago", SessionState::idle, 0, 1000, DeliveryWait::turn},
      {"prompted long ago", SessionState::idle, 0, 60000, std::nullopt},
  };
  for (const auto& c : cases) {
    protocol::session::SessionMeta m;
    // Each case has its own id, so a prompt mark set for one cannot make the next one busy.
    m.id = std::string("s-") + c.name;
    m.state = c.state;
    m.pending_approvals = c.approvals;
    // The mark is set back from the present: 1000 ms is inside the window of 30 000 and 60 000 ms
    // is outside.
    if (c.prompted_ago_ms) engine->chats().prompt_marks().mark(m.id, core::now_ms() - *c.prompted_ago_ms);
    EXPECT_EQ(busy_reason(*d, m), c.expected) << c.name;
  }
  // An expired mark is gone afterwards.
  EXPECT_FALSE(engine->chats().prompt_marks().contains("s-prompted long ago"));

  // The window's edges, on a fixed clock: 29 999 ms is busy, 30 000 ms is not; a mark in the future is now.
  auto& marks = engine->chats().prompt_marks();
  marks.mark("edge", 100000);
  // 129 999 less 100 000 is 29 999, just inside. One millisecond later the mark has expired, and
  // that same call removes it, as the check after it shows.
  EXPECT_TRUE(marks.within("edge", 129999, kPromptWindowMs));
  EXPECT_FALSE(marks.within("edge", 130000, kPromptWindowMs));
  EXPECT_FALSE(marks.contains("edge"));
  marks.mark("future", 200000);
  // The mark is 100 000 ms ahead of the clock, as after the clock was set back. Its age is taken
  // as zero, so the chat counts as just prompted.
  EXPECT_TRUE(marks.within("future", 100000, kPromptWindowMs));
}

// The drain leaves these messages queued and writes down what they wait for. The one exception is
// a chat with a running wait, which will take the message itself, so no reason is written.
TEST_F(DeliveryTest, MessagesThatCannotGoInNowSayWhyTheyWait) {
  auto chat = load("s-1");
  go_live("s-1", chat, "hang\n");
  struct Case {
    const char* name;
    std::string recipient;
    std::function<void()> arrange;
    std::optional<DeliveryWait> expected;
  };
  // The order of the checks shows here. ext-ci is paused and still reports pull, so being an
  // outside participant is decided before the pause. s-p and s-w are not loaded in the engine, so
  // their answers do not need the chat's record.
  std::vector<Case> cases{
      {"an outside participant pulls, even paused", "ext-ci", [&] { d->state().add_paused("ext-ci"); },
       DeliveryWait::pull},
      {"paused reception", "s-p", [&] { d->state().add_paused("s-p"); }, DeliveryWait::paused},
      {"a running wait takes them: nothing written", "s-w", [&] { d->state().start_waiting("s-w"); }, std::nullopt},
      {"a running turn", "s-r",
       [&] {
         auto s = load("s-r");
         // The record is changed directly and no turn is run, so the state alone must hold the
         // message back.
         s->update_meta([](auto& meta) { meta.state = protocol::ids::SessionState::running; });
       },
       DeliveryWait::turn},
      {"an approval pending", "s-q",
       [&] {
         auto s = load("s-q");
         s->update_meta([](auto& meta) { meta.pending_approvals = 1; });
       },
       DeliveryWait::approval},
      {"prompted a moment ago", "s-1", [&] { engine->chats().prompt_marks().mark("s-1", core::now_ms()); },
       DeliveryWait::turn},
  };
  for (const auto& c : cases) {
    // The obstacle is set up before the message is queued and drained, so that the drain meets it.
    c.arrange();
    queue("to-" + c.recipient, "s-a", c.recipient);
    drain_now(c.recipient);
    auto r = row("to-" + c.recipient);
    EXPECT_EQ(r.state, State::queued) << c.name;
    EXPECT_EQ(r.waiting, c.expected) << c.name;
  }
  // s-1 is live and could have taken a prompt, yet nothing was sent to it or to the others.
  EXPECT_TRUE(prompts().empty());
}

// Failures end in the state failed, with a reason that begins with a fixed text and goes on with
// the underlying error. The messages are not put back in the queue.
TEST_F(DeliveryTest, AChatThatCannotBeWokenOrRefusesThePromptFailsItsMessages) {
  auto sender = load("s-a");
  // No harness family in this engine: the chat's harness cannot start.
  load("s-cold");
  queue("c1", "s-a", "s-cold");
  queue("c2", "s-a", "s-cold");
  drain_now("s-cold");
  // Both were in the same batch, so the one failed wake-up ends both.
  for (const char* id : {"c1", "c2"}) {
    auto r = row(id);
    EXPECT_EQ(r.state, State::failed) << id;
    // rfind with position 0 tests whether the text begins this way; what follows the colon is left
    // open.
    EXPECT_EQ(r.reason.value_or("").rfind("the chat couldn't be woken: ", 0), 0u) << r.reason.value_or("");
  }
  // A chat the engine does not hold is left alone.
  queue("x1", "s-a", "s-unknown");
  drain_now("s-unknown");
  // An unknown chat is no failure: the message stays queued and can still be delivered later.
  EXPECT_EQ(row("x1").state, State::queued);

  auto chat = load("s-1");
  go_live("s-1", chat, "hang\n");
  // The chat is awake this time and the prompt itself is refused, which takes the other failure
  // path and gives another reason.
  adapter->fail("prompt", "the harness hung up");
  queue("r1", "s-a", "s-1");
  drain_now("s-1");
  auto r = row("r1");
  EXPECT_EQ(r.state, State::failed);
  EXPECT_EQ(r.reason.value_or("").rfind("the agent didn't accept it: ", 0), 0u) << r.reason.value_or("");
  EXPECT_NE(r.reason.value_or("").find("the harness hung up"), std::string::npos);
  // The sender sees submitting first, because the batch is claimed before the prompt goes out, and
  // then the failure.
  EXPECT_EQ(logged_states(sender, "r1"), (std::vector<State>{State::submitting, State::failed}));
}

// Several drains may run for one chat at a time. Claiming a message takes it from the queue, so
// two drains cannot both send it.
TEST_F(DeliveryTest, ConcurrentDrainsDeliverEachMessageOnce) {
  load("s-a");
  auto chat = load("s-1");
  go_live("s-1", chat, "hang\n");
  for (int i = 1; i <= 3; ++i) queue("m" + std::to_string(i), "s-a", "s-1");
  // kick does not wait for its drain, so the six may overlap.
  for (int i = 0; i < 6; ++i) kick(d, "s-1");
  // The messages are taken in order, so once m3 is delivered the two before it have been handled.
  ASSERT_TRUE(eventually([&] { return row("m3").state == State::delivered; }));
  // The later drains find the chat busy with the turn they caused.
  auto dd = d;
  run([dd]() -> rt::awaitable<void> {
    auto draining = drain(dd, "s-1");
    co_await std::move(draining);
  });
  auto sent = prompts();
  // Three messages fit into one batch of eight, so a second prompt would mean that one was sent
  // twice or the batch was split.
  ASSERT_EQ(sent.size(), 1u);
  for (const char* id : {"m1", "m2", "m3"}) EXPECT_NE(sent[0].find(std::string("[Message ") + id), std::string::npos);

  // A kick for a chat with nothing queued starts no drain: no prompt, no change.
  const auto changes = d->state().changes();
  kick(d, "s-2");
  // Background work gets the chance to run before the counter is compared; otherwise a drain that
  // had not begun yet would go unnoticed.
  run([]() -> rt::awaitable<void> {
    auto settling = rt::testing::settle();
    co_await std::move(settling);
  });
  EXPECT_EQ(d->state().changes(), changes);
}

// A message claimed but not confirmed when the daemon stopped is neither sent again nor called
// failed, since the agent may have it. It becomes uncertain, and the sender is told.
TEST_F(DeliveryTest, StartUpReportsInFlightBatchesUncertainAndDrainsWhatIsQueued) {
  auto sender = load("s-a");
  auto chat = load("s-1");
  go_live("s-1", chat, "hang\n");
  queue("lost1", "s-a", "s-2");
  queue("lost2", "s-a", "s-2");
  // The daemon stopped between the claim and the turn.
  ASSERT_EQ(core::db::MessageStore(db).claim_queued("s-2", 8, cs::kViaPrompt)->size(), 2u);
  // Queued after the claim and for another chat, this one is still plain queued at start-up and
  // must be delivered as usual.
  queue("waiting", "s-a", "s-1");
  // Written to the store alone, so the pause is known in memory only if start reads it back.
  ASSERT_TRUE(core::db::MessageStore(db).set_reception_paused("s-3", true).ok());

  start(d);
  ASSERT_TRUE(eventually([&] { return row("waiting").state == State::delivered; }));
  for (const char* id : {"lost1", "lost2"}) {
    auto r = row(id);
    EXPECT_EQ(r.state, State::uncertain);
    EXPECT_EQ(r.reason, "the daemon restarted during delivery; the agent may or may not have received it");
    // The claim was made directly on the store and so logged nothing; the entry from the recovery
    // is the first for these messages.
    EXPECT_EQ(logged_states(sender, id), std::vector<State>{State::uncertain});
  }
  // The one prompt is for the waiting message; the lost ones were not sent a second time.
  EXPECT_EQ(prompts().size(), 1u);
  EXPECT_TRUE(d->state().is_paused("s-3"));
  // The warning covers the batch: one line for two messages.
  EXPECT_EQ(rt::testing::LogCapture::get().count({"messages in flight at the last shutdown are marked uncertain"}), 1u);
}

// Pausing has two forms, chosen by the flag: false keeps the queue and marks it, true fails what
// is queued. Both leave delivered messages alone.
TEST_F(DeliveryTest, PauseHoldsOrDropsTheQueueAndResumeDeliversIt) {
  auto sender = load("s-a");
  auto chat = load("s-1");
  go_live("s-1", chat, "hang\n");
  for (const char* id : {"p1", "p2", "p3"}) queue(id, "s-a", "s-1");

  pause("s-1", false);
  EXPECT_TRUE(d->state().is_paused("s-1"));
  // The marks on the queued rows are polled for, as is the event in the chat's log.
  ASSERT_TRUE(eventually([&] { return row("p3").waiting == DeliveryWait::paused; }));
  ASSERT_TRUE(eventually([&] { return count_kind(chat, "reception_changed") == 1; }));
  // Announced after the event: each sender's log gets the receipt with its new waiting reason.
  ASSERT_TRUE(eventually([&] { return logged_states(sender, "p3") == std::vector<State>{State::queued}; }));
  // The receipt's state is still queued. What changed is its waiting reason, and that alone is
  // worth an entry.
  EXPECT_EQ(logged_states(sender, "p1"), std::vector<State>{State::queued});
  // The pause is in the store as well as in memory, so a restart keeps it.
  EXPECT_EQ(*core::db::MessageStore(db).paused_sessions(), std::vector<std::string>{"s-1"});

  // Again: no second event, but newly queued messages are marked.
  queue("p4", "s-a", "s-1");
  pause("s-1", false);
  ASSERT_TRUE(eventually([&] { return row("p4").waiting == DeliveryWait::paused; }));
  EXPECT_EQ(count_kind(chat, "reception_changed"), 1u);
  // Even a drain called directly sends nothing while the chat is paused.
  drain_now("s-1");
  EXPECT_TRUE(prompts().empty());

  resume("s-1");
  EXPECT_FALSE(d->state().is_paused("s-1"));
  // No drain is called here: resuming sets the delivery of the held messages going by itself.
  ASSERT_TRUE(eventually([&] { return row("p4").state == State::delivered; }));
  EXPECT_EQ(count_kind(chat, "reception_changed"), 2u);
  ASSERT_TRUE(eventually([&] { return core::db::MessageStore(db).paused_sessions()->empty(); }));
  // Resuming a chat that is not paused does nothing.
  resume("s-1");
  // The second resume should do nothing, so there is no change to wait for. Letting the runtime
  // settle gives a stray event time to show up.
  run([]() -> rt::awaitable<void> {
    auto settling = rt::testing::settle();
    co_await std::move(settling);
  });
  EXPECT_EQ(count_kind(chat, "reception_changed"), 2u);

  // Stop: the queued messages fail; delivered ones are untouched.
  queue("q1", "s-a", "s-1");
  pause("s-1", true);
  ASSERT_TRUE(eventually([&] { return row("q1").state == State::failed; }));
  EXPECT_EQ(row("q1").reason, "cancelled by Stop");
  // A failed message no longer waits for anything, so its waiting reason is cleared along with the
  // change of state.
  EXPECT_FALSE(row("q1").waiting.has_value());
  EXPECT_EQ(row("p1").state, State::delivered);

  auto dd = d;
  // set_reception checks that the chat exists and answers with an error, whereas pause_reception
  // does not check, as the next test relies on. The refusal must leave no pause behind.
  auto refused = run([dd]() -> rt::awaitable<std::optional<CollabError>> {
    auto setting = set_reception(dd, "s-nope", true);
    auto r = co_await std::move(setting);
    co_return r;
  });
  ASSERT_TRUE(refused.has_value());
  EXPECT_EQ(refused->kind, CollabError::Kind::Unknown);
  EXPECT_EQ(refused->message, "unknown session s-nope");
  EXPECT_FALSE(d->state().is_paused("s-nope"));
}

// Archiving and deleting both fail the queue. Deleting also clears the message text and ends the
// pause; an archived chat keeps both.
TEST_F(DeliveryTest, ARemovedChatsQueueFailsAndOnlyDeletionEndsItsPause) {
  auto sender = load("s-a");
  for (bool deleted : {false, true}) {
    const std::string gone = deleted ? "s-del" : "s-arch";
    queue(gone + "-1", "s-a", gone);
    pause(gone, false);
    // The entry made by the pause is awaited first, so the last entry checked below is the one
    // from the removal.
    ASSERT_TRUE(eventually([&] { return !logged_states(sender, gone + "-1").empty(); }));
    auto dd = d;
    run([dd, gone, deleted]() -> rt::awaitable<void> {
      auto settling = recipient_gone(dd, gone, deleted);
      co_await std::move(settling);
    });
    auto r = row(gone + "-1");
    EXPECT_EQ(r.state, State::failed);
    EXPECT_EQ(r.reason, deleted ? "the chat was deleted" : "the chat was archived");
    // The text is gone exactly when the chat was deleted, while the row itself stays and the
    // sender can still see the outcome.
    EXPECT_EQ(r.text.empty(), deleted);
    EXPECT_EQ(logged_states(sender, gone + "-1").back(), State::failed);
    EXPECT_EQ(d->state().is_paused(gone), !deleted);
  }
  // The store must agree with the memory: the pause of s-del is removed there too, or it would
  // return at the next start.
  EXPECT_EQ(*core::db::MessageStore(db).paused_sessions(), std::vector<std::string>{"s-arch"});
}

// The recipient gets the same answer as someone asking for an id that does not exist, so the reply
// does not reveal that the message is there.
TEST_F(DeliveryTest, OnlyTheSendingChatLearnsAMessagesStatus) {
  queue("m1", "s-a", "s-1");
  struct Case {
    const char* caller;
    const char* message;
    bool answered;
  };
  for (const auto& c : {Case{"s-a", "m1", true}, Case{"s-1", "m1", false}, Case{"s-a", "nope", false}}) {
    auto dd = d;
    std::string caller = c.caller, message = c.message;
    auto r = run([dd, caller, message]() -> rt::awaitable<std::variant<protocol::collab::CollabReceipt, CollabError>> {
      auto asking = message_status(dd, caller, message);
      auto answer = co_await std::move(asking);
      co_return answer;
    });
    if (c.answered) {
      ASSERT_TRUE(std::holds_alternative<protocol::collab::CollabReceipt>(r)) << c.caller;
      // The answer is the receipt of the stored row, the same form that the logs carry.
      EXPECT_EQ(std::get<protocol::collab::CollabReceipt>(r), row("m1").receipt());
    } else {
      ASSERT_TRUE(std::holds_alternative<CollabError>(r)) << c.caller;
      EXPECT_EQ(std::get<CollabError>(r).message, std::string("unknown message ") + c.message);
    }
  }
}

// The change counter steps once per batch and not per message, and it wakes those waiting in
// changed_since. The log entries are made per message and chat.
TEST_F(DeliveryTest, AnnouncingLogsEachChangeOncePerChatAndStepsTheCounter) {
  auto a = load("s-a");
  auto b = load("s-b");
  auto between = queue("m1", "s-a", "s-b");
  // Sender and recipient are the same chat here, so one entry must serve for both.
  auto to_self = queue("m2", "s-a", "s-a");
  auto dd = d;
  auto counter = d->state().changes();
  run([dd]() -> rt::awaitable<void> {
    auto announcing = announce(dd, std::vector<cs::MessageRow>{});
    co_await std::move(announcing);
  });
  // An empty batch is no change: stepping the counter would wake waiting tasks for nothing.
  EXPECT_EQ(d->state().changes(), counter);
  EXPECT_EQ(count_kind(a, "agent_message_delivery"), 0u);

  // The watcher starts from the counter read earlier, so it finishes even if the announcement
  // happens before it first runs.
  auto watcher = spawn(ex(), d->state().changed_since(counter));
  std::vector<cs::MessageRow> rows{between, to_self};
  run([dd, rows]() -> rt::awaitable<void> {
    auto announcing = announce(dd, rows);
    co_await std::move(announcing);
  });
  // The join returns only when the watcher has seen the change; if announcing did not step the
  // counter, the test would hang here.
  run([&watcher]() -> rt::awaitable<void> {
    auto joining = watcher.join();
    co_await std::move(joining);
  });
  EXPECT_EQ(d->state().changes(), counter + 1);
  // s-a has one entry for m1 as its sender and a single one for m2, which it sent to itself; s-b
  // has only m1.
  EXPECT_EQ(count_kind(a, "agent_message_delivery"), 2u);
  EXPECT_EQ(count_kind(b, "agent_message_delivery"), 1u);
}

}  // namespace
}  // namespace qz::collab::delivery
