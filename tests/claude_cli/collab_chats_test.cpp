// Two chats of one `qz serve`, each run by the real Claude Code CLI with `qz mcp` as its collaboration server
// and signed in to the stand-in model service, which scripts the agents' tool calls: a message sent by one
// chat becomes the other's next turn, a chat blocked in `wait` is woken by a message, and a chat dispatches a
// helper whose brief is its first turn, is held to the launch limit while it runs, and reads it back.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "claude_cli/anthropic_stub.hpp"
#include "claude_cli/serve_peer.hpp"
#include "common/temp_dir.hpp"
#include "daemon/server/peer.hpp"
#include "daemon/server/serve_process.hpp"
#include "daemon/wire/frames.hpp"

namespace qz {
namespace {

namespace fs = std::filesystem;
using json::Value;
using qz::testing::ModelReply;
using server::testing::Peer;
using testing::connect_unix;
using testing::ServeProcess;
using testing::TempDir;
using namespace serve_testing;

// A scripted reply taken only by the request whose last user message holds `marker`.
ModelReply when(const std::string& marker, ModelReply reply) {
  reply.when = marker;
  return reply;
}

ModelReply tool_call(const std::string& id, const std::string& tool, const std::string& input) {
  return ModelReply::tool(id, "mcp__quillory__" + tool, json::parse(input).value());
}

class CollabChats : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!fs::exists(QZ_CLAUDE_CLI))
      GTEST_SKIP() << "the Claude Code CLI is not installed at " << QZ_CLAUDE_CLI << " (scripts/setup.sh installs it)";
    for (const char* d : {"home", "cfg", "proj", "data"}) fs::create_directories(tmp / d);
    std::ofstream(data / "machine.id") << "m-a\n";
    // Every chat may reach every other: the two chats of a test are not related by a dispatch.
    std::ofstream(data / "collab.json")
        << R"({"enabled":true,"max_children":1,"default_workspace":"shared","external":"ask","global_access":true})";
    const char* path = std::getenv("PATH");
    std::vector<std::string> env = {
        "PATH=" + fs::path(QZ_CLAUDE_CLI).parent_path().string() + (path ? std::string(":") + path : ""),
        "HOME=" + (tmp / "home").string(), "CLAUDE_CONFIG_DIR=" + (tmp / "cfg").string(),
        "CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC=1"};
    for (const auto& [k, v] : model.env()) env.push_back(k + "=" + v);
    daemon.emplace(data, std::vector<std::string>{}, std::nullopt, env);
    ASSERT_TRUE(daemon->wait_listening()) << daemon->err();
    c.emplace(connect_unix(data / "qz.sock"));
  }

  // A Claude Code chat on the project folder; "" when refused (the test has failed).
  std::string create_chat(const std::string& title) {
    auto made = c->call("session.create",
                        "{\"agent_id\":\"claude\",\"workspace_path\":" + wire::json_string((tmp / "proj").string()) +
                            ",\"title\":" + wire::json_string(title) + "}");
    EXPECT_TRUE(made.contains("result")) << made.dump() << daemon->err();
    if (!made.contains("result")) return {};
    return made["result"]["session"]["id"];
  }

  void prompt(const std::string& id, const std::string& text) {
    auto sent =
        c->call("session.prompt", "{\"session_id\":" + wire::json_string(id) + R"(,"content":[{"type":"text","text":)" +
                                      wire::json_string(text) + "}]}");
    ASSERT_TRUE(sent.contains("result")) << sent.dump() << daemon->err();
  }

  std::vector<Value> events_of(const std::string& id, const std::string& type) {
    auto page = c->call("session.events", "{\"session_id\":" + wire::json_string(id) + R"(,"after_seq":0})");
    std::vector<Value> out;
    for (const auto& e : page["result"]["events"])
      if (event_kind(e) == type) out.push_back(e["payload"]);
    return out;
  }

  std::size_t turns_done(const std::string& id) { return events_of(id, "turn_completed").size(); }

  // The agent requests to the model whose body holds `text` (and `also`, when given).
  std::size_t requests_with(const std::string& text, const std::string& also = "") {
    std::size_t n = 0;
    for (const auto& body : model.agent_requests()) {
      const std::string dumped = json::dump(body);
      if (dumped.find(text) != std::string::npos && dumped.find(also) != std::string::npos) ++n;
    }
    return n;
  }

  // Every model request's last message, one line each, and the daemon's log, for a failure's message.
  std::string requests() {
    std::string out;
    for (const auto& body : model.agent_requests()) {
      const std::string last = json::dump(body["messages"].back());
      out += (last.size() > 1500 ? last.substr(last.size() - 1500) : last) + "\n";
    }
    return out + daemon->out() + daemon->err();
  }

  std::string message_state(const std::string& sender, const std::string& id) {
    auto got = c->call("collab.message_status", "{\"session_id\":" + wire::json_string(sender) +
                                                    ",\"message_id\":" + wire::json_string(id) + "}");
    if (!got.contains("result")) return got.dump();
    return got["result"].value("state", std::string("?"));
  }

  qz::testing::AnthropicStub model;
  TempDir tmp;
  fs::path data = tmp / "data";
  std::optional<ServeProcess> daemon;
  std::optional<Peer> c;
};

TEST_F(CollabChats, AMessageSentByOneChatIsTheOtherChatsNextTurn) {
  const std::string a = create_chat("Planner");
  const std::string b = create_chat("Builder");
  ASSERT_FALSE(a.empty());
  ASSERT_FALSE(b.empty());
  model.push(when("tell the builder",
                  tool_call("toolu_s1", "send", R"({"to":"m-a/)" + b + R"(","text":"please rebuild the index"})")));
  model.push(when("[Message msg-", ModelReply::text("rebuilding now")));
  prompt(a, "tell the builder");

  // B's next turn is the message, answered by B's agent; no user message stands for it.
  ASSERT_TRUE(eventually([&] { return turns_done(b) == 1 && turns_done(a) == 1; })) << requests();
  EXPECT_EQ(requests_with("[Message msg-"), 1u) << requests();
  EXPECT_EQ(requests_with("\\n\\nplease rebuild the index\\n\\n"), 1u) << requests();
  EXPECT_EQ(requests_with("call mcp__quillory__send with to: m-a/" + a + " and reply_to: msg-"), 1u) << requests();
  EXPECT_TRUE(events_of(b, "user_message").empty());
  auto replies = events_of(b, "agent_message");
  ASSERT_EQ(replies.size(), 1u) << requests();
  EXPECT_EQ(replies[0]["direction"], "in");
  EXPECT_EQ(replies[0]["text"], "please rebuild the index");
  EXPECT_EQ(replies[0]["from"]["handle"], "m-a/" + a);
  auto sent = events_of(a, "agent_message");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["direction"], "out");
  EXPECT_EQ(sent[0]["to"]["handle"], "m-a/" + b);
  const std::string id = sent[0]["message_id"];
  EXPECT_EQ(replies[0]["message_id"], id);
  EXPECT_EQ(message_state(a, id), "delivered");

  // B's conversation as another chat reads it holds the message and B's answer.
  auto read = c->call("collab.read", "{\"session_id\":" + wire::json_string(a) +
                                         ",\"handle\":" + wire::json_string("m-a/" + b) + R"(,"view":"messages"})");
  ASSERT_TRUE(read.contains("result")) << read.dump();
  const std::string page = read["result"].dump();
  EXPECT_NE(page.find("please rebuild the index"), std::string::npos) << page;
  EXPECT_NE(page.find("rebuilding now"), std::string::npos) << page;
}

TEST_F(CollabChats, AChatBlockedInWaitIsWokenByAMessage) {
  const std::string a = create_chat("Planner");
  const std::string b = create_chat("Builder");
  ASSERT_FALSE(a.empty());
  ASSERT_FALSE(b.empty());
  model.push(when("wait for the planner", tool_call("toolu_w1", "wait", R"({"timeout_s":45})")));
  model.push(when("ready when you are", ModelReply::text("starting")));
  prompt(b, "wait for the planner");

  // B's agent is inside the wait tool before A sends.
  ASSERT_TRUE(eventually([&] {
    for (const auto& e : events_of(b, "item_started"))
      if (e.dump().find("quillory") != std::string::npos && e.dump().find("wait") != std::string::npos) return true;
    return false;
  })) << requests();
  model.push(when("ping the builder",
                  tool_call("toolu_s2", "send", R"({"to":"m-a/)" + b + R"(","text":"ready when you are"})")));
  prompt(a, "ping the builder");

  // The wait answers with the message; B's agent sees it as the tool's result in the same turn.
  ASSERT_TRUE(eventually([&] { return turns_done(b) == 1 && turns_done(a) == 1; })) << requests();
  EXPECT_EQ(requests_with("ready when you are", "toolu_w1"), 1u) << requests();
  EXPECT_EQ(requests_with("[Message msg-"), 0u) << "the wait took it, not a new turn\n" << requests();
  auto sent = events_of(a, "agent_message");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(message_state(a, sent[0]["message_id"]), "delivered");
  auto got = events_of(b, "agent_message");
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0]["direction"], "in");
  EXPECT_EQ(got[0]["text"], "ready when you are");
}

TEST_F(CollabChats, AChatDispatchesAHelperWithinItsLimitAndReadsItsConversation) {
  const std::string a = create_chat("Planner");
  ASSERT_FALSE(a.empty());
  // The helper's answer is held mid-stream, so it is still running when A asks for a second one.
  auto answer = ModelReply::text("There are 3 files");
  answer.deltas = 3;
  answer.gate = std::make_shared<qz::testing::StubGate>();
  model.push(when("start a helper", tool_call("toolu_d1", "dispatch",
                                              R"({"agent":"claude","prompt":"Count the files in the project"})")));
  model.push(when("[Brief from", answer));
  prompt(a, "start a helper");

  ASSERT_TRUE(eventually([&] { return turns_done(a) == 1; })) << requests();
  std::string handle;
  for (const auto& e : events_of(a, "agent_message"))
    if (e.value("direction", std::string()) == "out") handle = e["to"]["handle"];
  ASSERT_TRUE(handle.starts_with("m-a/s-")) << handle << requests();
  const std::string child = handle.substr(4);
  auto children = c->call("collab.children_of", "{\"parent_handle\":" + wire::json_string("m-a/" + a) + "}");
  EXPECT_NE(children.dump().find(handle), std::string::npos) << children.dump();

  // The brief is the helper's first turn, from A's agent; no user message stands for it.
  ASSERT_TRUE(eventually([&] { return requests_with("[Brief from Claude Code") == 1; })) << requests();
  EXPECT_TRUE(events_of(child, "user_message").empty());
  auto brief = events_of(child, "agent_message");
  ASSERT_EQ(brief.size(), 1u);
  EXPECT_EQ(brief[0]["from"]["handle"], "m-a/" + a);
  EXPECT_FALSE(brief[0].value("human", false));

  // A's agent is held to the launch limit while its helper runs: the refusal is the tool's answer.
  model.push(
      when("start another", tool_call("toolu_d2", "dispatch", R"({"agent":"claude","prompt":"Second helper"})")));
  prompt(a, "start another");
  ASSERT_TRUE(eventually([&] { return turns_done(a) == 2; })) << requests();
  EXPECT_GE(requests_with("1 chats launched under this chat's authority are running (the limit is 1)"), 1u)
      << requests();
  EXPECT_EQ(c->call("session.list", "{}")["result"]["sessions"].size(), 2u);
  answer.gate->open();
  ASSERT_TRUE(eventually([&] { return turns_done(child) == 1; })) << requests();

  // A reads the helper's conversation through its tool and its agent sees the helper's answer.
  model.push(
      when("read the helper", tool_call("toolu_r1", "read", R"({"handle":")" + handle + R"(","view":"messages"})")));
  prompt(a, "read the helper");
  ASSERT_TRUE(eventually([&] { return turns_done(a) == 3; })) << requests();
  std::string seen_by_a;
  for (const auto& body : model.agent_requests())
    if (json::dump(body).find("toolu_r1") != std::string::npos) seen_by_a = json::dump(body["messages"].back());
  EXPECT_NE(seen_by_a.find("There are 3 files"), std::string::npos) << requests();
  EXPECT_NE(seen_by_a.find("Count the files in the project"), std::string::npos) << requests();
}

}  // namespace
}  // namespace qz
