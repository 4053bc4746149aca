// Sending a message through a real engine with the daemon's collaboration services: the refusals in their
// order (nothing stored or logged), repeats and conflicts of request ids, the hop, size, hourly and queue
// limits, delivery into an idle chat, a busy chat served when its turn ends (the engine's kick), and the
// payload hash's exact bytes.

#include <gtest/gtest.h>

#include <algorithm>

#include "daemon/collab/send_fixture.hpp"
#include "core/db/collab_store.hpp"
#include "daemon/collab/directory/status.hpp"

namespace qz::collab::delivery {
namespace {

namespace cs = core::db::collab_store;
namespace pp = protocol::params;
using Kind = CollabError::Kind;
using State = cs::DeliveryState;

// Each test loads chats into the fixture's engine, sends through `send_now` and compares the
// receipt with what the store, the chats' logs and the adapter's lines show. A chat marked running
// by `busy` keeps its messages queued, which makes the queue's length an exact count of the stored
// messages. The delivery tests run a scripted harness instead and look for its prompts. The hash
// test at the end needs no engine and calls `payload_hash` directly.
class SendTest : public collab_test::SendingEngineTest {
 protected:
  // Counts in the log's list of event kinds, so a message shows up here only once it was logged,
  // whatever the store holds. `std::count` returns a signed number; the cast lets it be compared
  // with unsigned literals.
  std::size_t messages_logged(const engine::SessionPtr& s) {
    auto k = kinds(s);
    return std::size_t(std::count(k.begin(), k.end(), "agent_message"));
  }
  // Searches each line's text for the quoted word instead of parsing it, and keeps whole lines, so
  // that a test can look inside for the message's header and text. Before there is an adapter the
  // list is empty.
  std::vector<std::string> prompts() {
    std::vector<std::string> out;
    if (!adapter) return out;
    for (const auto& line : adapter->sent())
      if (line.find("\"prompt\"") != std::string::npos) out.push_back(line);
    return out;
  }
};

// Each case starts from a send that would succeed, s-a's agent to s-b, and spoils it in its own
// way. Where a case breaks two rules, the expected error tells which check runs first.
TEST_F(SendTest, RefusalsComeInTheirOrderAndLeaveNothingBehind) {
  auto a = load("s-a");
  auto b = load("s-b");
  auto c = load("s-c");
  load("s-gone");
  // Archived rather than never loaded: the chat is still known, so sending to it gives `Archived`,
  // while the unheard-of s-never gives `Unknown`.
  ASSERT_TRUE(archive_or_delete("archive", "s-gone").ok());
  collab->attach_external("ext-bot", "Bot");
  // A message between two other chats, which s-a may not answer.
  cs::NewMessage other;
  // Goes straight into the store, past the checks and logging of `send`. Its recipient is s-c, so
  // it can't disturb the count of s-b's queue taken at the end.
  other.id = "msg-bc";
  other.sender_key = here + "/s-b";
  other.sender_ref = qz::collab::peer_ref(*collab, b->meta_copy());
  other.sender_session = "s-b";
  other.recipient_ref = qz::collab::peer_ref(*collab, c->meta_copy());
  other.recipient_session = "s-c";
  other.text = "between b and c";
  other.request_id = "r-bc";
  other.payload_hash = "h";
  ASSERT_TRUE(core::db::MessageStore(db).insert_message(other, 100).ok());

  struct Case {
    const char* name;
    std::function<void(pp::CollabSendParams&)> change;
    Kind kind;
    std::string message;
  };
  const std::string link_text =
      "machine `m-far` isn't linked (Options \u2192 Agents \u2192 Collaboration lists the machines agents may use)";
  // The size case has 16385 bytes, one more than 16 * 1024, and the refusal rounds up: 17 KB. The
  // white-space case ends with U+3000, a wide space of three bytes in UTF-8, so trimming that knew
  // ASCII alone would let it pass as text.
  std::vector<Case> cases{
      {"hops above 16, before the empty text",
       [](auto& p) {
         // 17 is the first count refused; 16 passes in the limits test below. The blank text would
         // give `InvalidParams` by itself, so `HopLimit` proves that hops are checked before the
         // text.
         p.hops = 17;
         p.text = " ";
       },
       Kind::HopLimit, "this message has crossed 17 chats; stop relaying and report to the user"},
      {"only white space", [](auto& p) { p.text = " \n\t\u3000 "; }, Kind::InvalidParams, "a message needs text"},
      {"one byte too long", [](auto& p) { p.text = std::string(16385, 'x'); }, Kind::LimitReached,
       "a message can be at most 16 KB; this one is 17 KB. Send less, or point to a file"},
      {"no caller", [](auto& p) { p.token.reset(); }, Kind::InvalidParams,
       "invalid params: `token`, `session_id` or `via` is required"},
      {"a token nobody holds", [](auto& p) { p.token = std::string(64, 'a'); }, Kind::Unknown,
       "unknown session token (the chat was archived, or the daemon restarted)"},
      {"parent of a chat without one", [](auto& p) { p.to = "parent"; }, Kind::InvalidParams,
       "this chat has no parent to send to"},
      {"parent of an outside participant",
       [&](auto& p) {
         // Swaps the caller: the token now belongs to the outside participant, so "parent" gets
         // another answer than for s-a, a chat that merely has no parent.
         p.token = collab->token_of("ext-bot");
         p.to = "parent";
       },
       Kind::InvalidParams, "only a chat that another chat started has a parent"},
      {"parent of a linked machine's chat",
       [](auto& p) {
         // The token set by `from_agent` goes, which leaves `via` alone to name the caller.
         p.token.reset();
         p.via = protocol::events::PeerRef{"m-far/s-1", "claude", "t", "far"};
         p.to = "parent";
       },
       Kind::InvalidParams, "only a chat that another chat started has a parent"},
      {"\"Parent\" is a handle", [](auto& p) { p.to = "Parent"; }, Kind::Unknown, "unknown chat " + here + "/Parent"},
      {"its own bare id", [](auto& p) { p.to = "s-a"; }, Kind::InvalidParams, "a chat can't send a message to itself"},
      {"its own handle", [&](auto& p) { p.to = here + "/s-a"; }, Kind::InvalidParams,
       "a chat can't send a message to itself"},
      {"a linked machine's chat to itself",
       [](auto& p) {
         // The target equals the caller's own handle and is also on another machine. The expected
         // error is the one for a message to itself, so that check comes before the one on the
         // machine.
         p.token.reset();
         p.via = protocol::events::PeerRef{"m-far/s-1", "", "", ""};
         p.to = "m-far/s-1";
       },
       Kind::InvalidParams, "a chat can't send a message to itself"},
      {"a linked machine's chat to a third machine",
       [](auto& p) {
         // A caller on a linked machine may only reach chats here. The same kind of target from a
         // local chat, as in the case of m-far/s-1 below, is refused for its missing link instead.
         p.token.reset();
         p.via = protocol::events::PeerRef{"m-far/s-1", "", "", ""};
         p.to = "m-3/s-9";
       },
       Kind::InvalidParams, "m-3/s-9 isn't on this machine"},
      {"a reply to another pair's message", [](auto& p) { p.reply_to = "msg-bc"; }, Kind::InvalidParams,
       "reply_to `msg-bc` isn't a message this chat sent or received"},
      {"a reply to nothing", [](auto& p) { p.reply_to = "msg-none"; }, Kind::InvalidParams,
       "reply_to `msg-none` isn't a message this chat sent or received"},
      {"a chat that never was", [](auto& p) { p.to = "s-never"; }, Kind::Unknown, "unknown chat " + here + "/s-never"},
      {"an archived chat", [](auto& p) { p.to = "s-gone"; }, Kind::Archived,
       here + "/s-gone is archived; the user can restore it"},
      {"a machine without a link", [](auto& p) { p.to = "m-far/s-1"; }, Kind::InvalidParams, link_text},
      {"not a handle", [](auto& p) { p.to = "/s-1"; }, Kind::InvalidParams, "`/s-1` isn't a handle"},
  };
  // The parameters are built anew for each case, so no change leaks into the next. `ASSERT_FALSE`
  // ends the test if a send succeeds, before its error would be read.
  for (const auto& c : cases) {
    auto p = from_agent("s-a", "s-b");
    c.change(p);
    auto r = send_now(p);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error().kind, c.kind) << c.name << ": " << r.error().debug();
    EXPECT_EQ(r.error().message, c.message) << c.name;
  }
  // Nothing stored, logged or counted: the hour still allows all 60 of s-a's messages.
  EXPECT_EQ(*core::db::MessageStore(db).queued_count("s-b"), 0u);
  EXPECT_EQ(messages_logged(a), 0u);
  EXPECT_EQ(messages_logged(b), 0u);
  // While s-b runs, the messages wait for its turn to end; 60 of them stay under the queue's limit
  // of 100.
  busy(b);
  // A single refusal charged to s-a above would make the last send, i = 59, the 61st of the hour
  // and fail it.
  for (int i = 0; i < 60; ++i) ASSERT_TRUE(send_now(from_agent("s-a", "s-b", "m" + std::to_string(i))).ok()) << i;
}

TEST_F(SendTest, ARepeatedRequestAnswersTheFirstMessageAndAnotherPayloadConflicts) {
  auto a = load("s-a");
  auto b = load("s-b");
  busy(b);
  // The padding is trimmed before the text is stored, as the row's "first" shows below. The repeat
  // sends the same padded text again.
  auto p = from_agent("s-a", "s-b", "  first  ");
  p.request_id = "r-1";
  auto first = send_now(p);
  ASSERT_TRUE(first.ok()) << first.error().debug();
  EXPECT_TRUE(first->message_id.starts_with("msg-")) << first->message_id;
  // 36 is the 4 characters of "msg-" and 32 more.
  EXPECT_EQ(first->message_id.size(), 36u);
  EXPECT_EQ(first->request_id, "r-1");
  EXPECT_EQ(first->to, here + "/s-b");
  EXPECT_EQ(first->state, State::queued);
  EXPECT_EQ(first->waiting, cs::DeliveryWait::turn);
  EXPECT_EQ(row(first->message_id).text, "first");
  EXPECT_EQ(messages_logged(a), 1u);
  EXPECT_EQ(messages_logged(b), 1u);

  p.report = true;  // makes no difference
  // The whole receipt must match, state and wait included; it can, because s-b is still running
  // and the first message still queued.
  auto again = send_now(p);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(*again, *first);
  EXPECT_EQ(*core::db::MessageStore(db).queued_count("s-b"), 1u);
  EXPECT_EQ(messages_logged(a), 1u);
  EXPECT_EQ(messages_logged(b), 1u);

  // Makes the other recipient a real chat; otherwise that case could be refused as an unknown chat
  // and say nothing about the request id.
  load("s-c");
  struct Case {
    const char* name;
    std::function<void(pp::CollabSendParams&)> change;
  };
  // One difference per case. The reply names a message that s-a itself sent, so it is a valid
  // `reply_to` and only the reused request id can refuse it.
  std::vector<Case> conflicts{
      {"other text", [](auto& q) { q.text = "second"; }},
      {"another recipient", [](auto& q) { q.to = "s-c"; }},
      {"a reply", [&](auto& q) { q.reply_to = first->message_id; }},
  };
  for (const auto& c : conflicts) {
    auto q = p;
    c.change(q);
    auto r = send_now(q);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error().kind, Kind::RequestConflict) << c.name;
    EXPECT_EQ(r.error().message, "request id r-1 was already used for a different message; use a new request id");
  }

  // The user in that chat has a request-id space of its own; a message id stands in for a request id.
  auto by_user = from_user("s-a", "s-b", "first");
  // Same chat, request id and text as the agent's message. Only the sender key differs, with
  // "human:" before the handle, and that is enough to make it a new message.
  by_user.request_id = "r-1";
  auto user_sent = send_now(by_user);
  ASSERT_TRUE(user_sent.ok());
  EXPECT_NE(user_sent->message_id, first->message_id);
  EXPECT_TRUE(row(user_sent->message_id).human);
  EXPECT_EQ(row(user_sent->message_id).sender_key, "human:" + here + "/s-a");
  auto with_id = from_agent("s-a", "s-b", "named");
  with_id.message_id = "msg-mine";
  auto named = send_now(with_id);
  ASSERT_TRUE(named.ok());
  EXPECT_EQ(named->message_id, "msg-mine");
  EXPECT_EQ(named->request_id, "msg-mine");
  // Without either, every call is a new message.
  auto plain = from_agent("s-a", "s-b", "same");
  auto one = send_now(plain);
  auto two = send_now(plain);
  ASSERT_TRUE(one.ok() && two.ok());
  EXPECT_NE(one->message_id, two->message_id);
  EXPECT_TRUE(one->request_id.starts_with("req-"));
  // The agent's first, the user's, "msg-mine" and the two plain ones make 5; the repeat and the
  // three conflicts added nothing.
  EXPECT_EQ(*core::db::MessageStore(db).queued_count("s-b"), 5u);
}

// The sends are split so that one limit is met at a time: when the agent's hour runs out, s-c
// holds 59 messages, well below the 100 that would refuse them for the queue.
TEST_F(SendTest, HopSizeHourAndQueueLimits) {
  load("s-a");
  auto b = load("s-b");
  auto c = load("s-c");
  busy(b);
  busy(c);
  // 16388 bytes as sent, 16384 once the two at each end are trimmed. It passes only because the
  // size is measured after trimming.
  auto sixteen = from_agent("s-a", "s-b", " \n" + std::string(16384, 'y') + "\n ");
  sixteen.hops = 16;
  auto sent = send_now(sixteen);
  ASSERT_TRUE(sent.ok()) << sent.error().debug();
  EXPECT_EQ(row(sent->message_id).hops, 16u);
  EXPECT_EQ(row(sent->message_id).text, std::string(16384, 'y'));

  // The agent's hour holds 60 (one spent above); the user's own messages are never counted.
  for (int i = 0; i < 59; ++i) ASSERT_TRUE(send_now(from_agent("s-a", "s-c", "a" + std::to_string(i))).ok()) << i;
  // The hour goes by sender, not by recipient: 1 message to s-b and 59 to s-c make 60, so this one
  // is refused.
  auto over = send_now(from_agent("s-a", "s-c", "one more"));
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error().kind, Kind::LimitReached);
  EXPECT_EQ(over.error().message,
            "the chats started from this one have sent 60 agent messages in the last hour; stop messaging and report "
            "to the user");
  // Sent from the same chat whose agent has just been refused, so the user isn't held up by the
  // agent's spent hour.
  for (int i = 0; i < 41; ++i) ASSERT_TRUE(send_now(from_user("s-a", "s-c", "u" + std::to_string(i))).ok()) << i;
  // 59 + 41 = 100 queued for s-c: the next is refused whoever sends it.
  auto full = send_now(from_user("s-a", "s-c", "the 101st"));
  ASSERT_FALSE(full.ok());
  EXPECT_EQ(full.error().kind, Kind::LimitReached);
  EXPECT_EQ(full.error().message, here + "/s-c already has 100 messages waiting; try again once it has caught up");
  // The refused message was not stored: still 100, not 101.
  EXPECT_EQ(*core::db::MessageStore(db).queued_count("s-c"), 100u);
}

TEST_F(SendTest, AnIdleChatTakesTheMessageAtOnceABusyOneWhenItsTurnEndsAndAParticipantPullsIt) {
  load("s-a");
  auto b = load("s-b");
  // The script opens turn t0 and holds it until it reads "go", then completes it and waits for a
  // prompt. The test thus decides when the chat stops being busy.
  go_live("s-b", b,
          "send {\"type\":\"turn_started\",\"turn\":\"t0\"}\n"
          "expect go\n"
          "send {\"type\":\"turn_completed\",\"turn\":\"t0\",\"usage\":null}\n"
          "expect \"prompt\"\n"
          "hang\n");
  // The turn's start arrives asynchronously. Without this wait the send could find the chat idle
  // and be delivered at once.
  ASSERT_TRUE(eventually([&] { return b->meta_copy().state == protocol::ids::SessionState::running; }));
  auto held = send_now(from_agent("s-a", "s-b", "while you work"));
  ASSERT_TRUE(held.ok()) << held.error().debug();
  EXPECT_EQ(held->state, State::queued);
  EXPECT_EQ(held->waiting, cs::DeliveryWait::turn);
  EXPECT_TRUE(prompts().empty());

  // The turn ends: the engine kicks delivery, which hands the message over as the next prompt.
  auto live = b->with_live([](auto& l) { return l; });
  ASSERT_TRUE(live);
  ASSERT_TRUE(adapter->write_for_test(live->handle, "go").ok());
  // The receipt in `held` is a snapshot from the time of sending, so the current state is polled
  // from the stored row.
  ASSERT_TRUE(eventually([&] { return row(held->message_id).state == State::delivered; }))
      << cs::state_text(row(held->message_id).state);
  auto sent = prompts();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_NE(sent[0].find("while you work"), std::string::npos) << sent[0];
  EXPECT_NE(sent[0].find("[Message " + held->message_id + " from "), std::string::npos) << sent[0];

  // An outside participant collects its messages with waits: the message waits "pull".
  collab->attach_external("ext-bot", "Bot");
  auto pulled = send_now(from_agent("s-a", "ext-bot", "for the bot"));
  ASSERT_TRUE(pulled.ok()) << pulled.error().debug();
  EXPECT_EQ(pulled->state, State::queued);
  EXPECT_EQ(pulled->waiting, cs::DeliveryWait::pull);
}

// There is no polling here: the receipt already says delivered and the prompt is looked for right
// after, so `send` must have handed it over before it returned.
TEST_F(SendTest, AnIdleLiveChatIsPromptedBeforeSendAnswers) {
  load("s-a");
  auto b = load("s-b");
  go_live("s-b", b, "expect \"prompt\"\nhang\n");
  auto sent = send_now(from_user("s-a", "s-b", "from the user"));
  ASSERT_TRUE(sent.ok()) << sent.error().debug();
  EXPECT_EQ(sent->state, State::delivered);
  EXPECT_FALSE(sent->waiting);
  ASSERT_EQ(prompts().size(), 1u);
  // The prompt's header names the user as the sender although the message was sent in chat s-a.
  EXPECT_NE(prompts()[0].find("from You (the user)"), std::string::npos) << prompts()[0];
}

TEST(PayloadHash, IsTheDigestOfTheCompactArray) {
  struct Case {
    std::string target, text;
    std::optional<std::string> reply_to;
    bool human;
    const char* expected;
  };
  // The second text mixes what a JSON writer may treat in different ways: quotes, a backslash,
  // control characters, 0x7f, a two-byte letter and a slash. Escaping one of them otherwise gives
  // another digest. It also sets `reply_to` and `human`, which the first case leaves out.
  const std::vector<Case> cases{
      {"m-1/s-b", "hello", std::nullopt, false, "a326f5e1f5e55475d468fb822615c2aff8000d6cf4cd5d36fb7af536f8364f38"},
      {"m-1/s-b", "say \"hi\"\\ then\n\ttab \x01 \x7f \xc3\xa9/ok", "msg-1", true,
       "4be5e93896927335ba11c188966055840846f57d5ab645d10694281b2ebb3882"},
  };
  for (const auto& c : cases) EXPECT_EQ(payload_hash(c.target, c.text, c.reply_to, c.human), c.expected) << c.text;
}

}  // namespace
}  // namespace qz::collab::delivery
