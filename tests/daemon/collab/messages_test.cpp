// Message events in both chats' logs, sender descriptions and delivery prompts.

#include "daemon/collab/messages.hpp"

#include <gtest/gtest.h>

#include "daemon/engine/fixture.hpp"

namespace qz::collab::messages {
namespace {

namespace pe = protocol::events;

std::string known_names(std::string_view id) {
  if (id == "claude_code") return "Claude Code";
  if (id == "codex") return "Codex";
  return "";
}

StoredMessage sample(std::string id = "msg-1") {
  StoredMessage m;
  m.id = std::move(id);
  m.from = {"m1/s-a", "claude_code", "Fix login", "laptop"};
  m.to = {"m1/s-b", "codex", "Review", "laptop"};
  m.text = "Please look at auth.rs";
  m.hops = 2;
  return m;
}

TEST(CollabDescribe, LabelsMachinesAndHandles) {
  struct Case {
    pe::PeerRef peer;
    std::string want;
  };
  const Case cases[] = {
      {{"m1/s-a", "claude_code", "Fix login", "laptop"}, "Claude Code \u2014 \"Fix login\" on laptop (handle m1/s-a)"},
      // A title equal to the agent's name but for ASCII case is the label alone; no machine name, no "on".
      {{"m1/s-a", "claude_code", "CLAUDE code", ""}, "CLAUDE code (handle m1/s-a)"},
      // Unknown agent (empty display name): the title.
      {{"m1/s-a", "mystery", "Notes", "desk"}, "Notes on desk (handle m1/s-a)"},
      // No agent and no title: the handle stands for the label.
      {{"m1/s-a", "", "", ""}, "m1/s-a (handle m1/s-a)"},
      // An untitled chat of a known agent: name and empty quotes.
      {{"m1/s-a", "codex", "", ""}, "Codex \u2014 \"\" (handle m1/s-a)"},
      // Case folding is ASCII only: "É" and "é" differ.
      {{"m1/s-a", "claude_code", "Claude Codé", ""}, "Claude Code \u2014 \"Claude Codé\" (handle m1/s-a)"},
  };
  for (const auto& c : cases) EXPECT_EQ(describe(c.peer, known_names), c.want) << c.peer.title;
}

TEST(CollabDeliveryText, OneReplyAndBatchesWordedForTheRecipient) {
  auto plain = sample();
  EXPECT_EQ(delivery_text({&plain, 1}, "mcp__quillory__send", known_names),
            "[Message msg-1 from Claude Code \u2014 \"Fix login\" on laptop (handle m1/s-a)]\n\n"
            "Please look at auth.rs\n\n"
            "[To answer, call mcp__quillory__send with to: m1/s-a and reply_to: msg-1. Nothing is sent back "
            "automatically.]");

  auto reply = sample("msg-2");
  reply.reply_to = "msg-0";
  auto human = sample("msg-3");
  human.human = true;
  human.text = "Ship it";
  const StoredMessage batch[] = {plain, reply, human};
  const std::string got = delivery_text(batch, "quillory_send", known_names);
  EXPECT_TRUE(got.starts_with("[3 messages arrived]\n\n[Message msg-1 from ")) << got;
  // The in-reply-to line sits right under its header.
  EXPECT_NE(got.find("(handle m1/s-a)]\n[In reply to message msg-0]\n\nPlease look"), std::string::npos) << got;
  EXPECT_NE(got.find("automatically.]\n\n[Message msg-2 from"), std::string::npos) << got;
  EXPECT_NE(got.find("[Message msg-3 from You (the user), sent from the chat \"Fix login\" on laptop]\n\nShip it\n\n"
                     "[The user reads this conversation, so answer here. To message the chat they sent it from "
                     "instead, call quillory_send with to: m1/s-a and reply_to: msg-3.]"),
            std::string::npos)
      << got;
  EXPECT_TRUE(got.ends_with("reply_to: msg-3.]")) << got;
}

class CollabMessageLogTest : public engine::testing::EngineTest {};

TEST_F(CollabMessageLogTest, BothLoadedChatsLogTheMessageAndAnUnloadedOneIsSkipped) {
  auto a = load("s-a");
  auto b = load("s-b");
  std::shared_ptr<engine::Chats> e = engine->chats().shared_from_this();
  auto m = sample();
  m.reply_to = "msg-0";
  run([e, m]() -> rt::awaitable<void> {
    co_await log_row(e, "s-a", m, pe::MessageDirection::out);
    co_await log_row(e, "s-b", m, pe::MessageDirection::in);
    co_await log_row(e, "s-archived", m, pe::MessageDirection::in);  // not loaded: nothing, no failure
    co_await log_message(e, "s-a", "brief", m.from, m.to, 1, pe::MessageDirection::out, true);
  });

  auto a_events = logged(a);
  auto b_events = logged(b);
  ASSERT_EQ(a_events.size(), 2u);
  ASSERT_EQ(b_events.size(), 1u);
  const auto& out = std::get<pe::AgentMessage>(a_events[0].payload);
  const auto& in = std::get<pe::AgentMessage>(b_events[0].payload);
  EXPECT_EQ(out.direction, pe::MessageDirection::out);
  EXPECT_EQ(in.direction, pe::MessageDirection::in);
  EXPECT_EQ(out.message_id, "msg-1");
  EXPECT_EQ(in.message_id, out.message_id);
  EXPECT_EQ(in.reply_to, "msg-0");
  EXPECT_EQ(in.hops, 2u);
  EXPECT_FALSE(in.report);
  EXPECT_EQ(in.from, m.from);
  EXPECT_EQ(in.to, m.to);

  // The brief: no message id or reply, `human` left out of the line, the report flag as given.
  const std::string line = a_events[1].to_json();
  EXPECT_NE(
      line.find(
          R"("type":"agent_message","from":{"handle":"m1/s-a","agent_id":"claude_code","title":"Fix login","machine_name":"laptop"})"),
      std::string::npos)
      << line;
  EXPECT_NE(line.find(R"("text":"brief","direction":"out","hops":1,"report":true})"), std::string::npos) << line;
  EXPECT_EQ(line.find("message_id"), std::string::npos);
  EXPECT_EQ(line.find("human"), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(engine->chats().table().session_dir("s-archived")));
}

}  // namespace
}  // namespace qz::collab::messages
