// A chat on the real OpenCode server: a streamed turn mapped to items, permissions answered once, an
// interrupted turn, and two chats on the one server.

#include "adapters/agents/opencode/http.hpp"
#include "opencode_cli/fixture.hpp"

namespace qz::adapters::agents::opencode::testing {
namespace {

TEST_F(OpencodeServerTest, StreamedTurnBecomesItemsAndEndsIdle) {
  adapter = start_server();
  ASSERT_TRUE(adapter);
  EXPECT_TRUE(adapter->alive());
  model.script({.text = {"Hello", " world"}});
  auto [h, log] = open_chat(spec());
  ASSERT_TRUE(h);
  std::string turn = prompt(h, "hi");
  auto seen = log->until(runtime, "\"turn_completed\"", 60s);
  auto all = EventLog::joined(seen);
  EXPECT_EQ(count_with(seen, "\"turn_started\""), 1u) << all;
  EXPECT_EQ(count_with(seen, "\"state_changed\",\"state\":\"running\""), 1u) << all;
  // The user's own text is not an item; the answer is one agent message, started, streamed and completed.
  EXPECT_EQ(count_with(seen, "\"item_started\""), 1u) << all;
  EXPECT_EQ(count_with(seen, "\"item_completed\""), 1u) << all;
  EXPECT_EQ(count_with(seen, R"("delta":{"type":"text","text":"Hello"})"), 1u) << all;
  EXPECT_EQ(count_with(seen, R"("text":"Hello world")"), 1u) << all;
  // turn_started, the item's start and turn_completed name the turn prompt answered.
  EXPECT_EQ(count_with(seen, "\"turn\":\"" + turn + "\""), 3u) << all;
  EXPECT_NE(seen.back().find(R"("usage":{"input":10,"output":5,"cached_input":0,"model":"stub/m1"})"),
            std::string::npos)
      << seen.back();
  EXPECT_EQ(count_with(seen, "\"state\":\"idle\""), 1u) << all;
  // OpenCode names the chat with a request of its own beside the turn: on a busy machine after the turn.
  const std::string titled = "\"session_title\",\"title\":\"Stub title\"";
  if (count_with(seen, titled) == 0) {
    auto later = log->until(runtime, titled, 60s);
    seen.insert(seen.end(), later.begin(), later.end());
  }
  EXPECT_EQ(count_with(seen, titled), 1u) << EventLog::joined(seen);
  // The provider got the prompt.
  ASSERT_FALSE(model.turns().empty());
  EXPECT_NE(model.turns().front().body.find("\"hi\""), std::string::npos);
}

}  // namespace
}  // namespace qz::adapters::agents::opencode::testing

namespace qz::adapters::agents::opencode::testing {
namespace {

namespace ap = protocol::approvals;

std::string approval_id_in(const std::vector<std::string>& seen) {
  for (const auto& s : seen) {
    auto at = s.find("\"approval_requested\"");
    if (at == std::string::npos) continue;
    auto id = s.find("\"id\":\"a-");
    if (id == std::string::npos) continue;
    return s.substr(id + 6, s.find('"', id + 6) - id - 6);
  }
  return {};
}

// A bash call that OpenCode asks about, answered through the adapter: the decision reaches OpenCode once,
// the approval is resolved once and the tool runs (or not) accordingly.
TEST_F(OpencodeServerTest, PermissionAskedAndAnsweredOnce) {
  adapter = start_server(R"(,"permission":{"bash":"ask"})");
  ASSERT_TRUE(adapter);
  struct Case {
    ap::ApprovalDecision decision;
    std::string summary;
    std::string tool_output;  // in the completed command item
  };
  std::vector<Case> cases = {
      {ap::Allow{ap::OnceScope{}, std::nullopt}, "allow-once", R"("output":"hi\n")"},
      {ap::Deny{"not now"}, "deny: not now", "not now"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.summary);
    model.script({.tool = "bash", .tool_args = R"({"command":"echo hi","description":"Say hi"})"});
    model.script({.text = {"done"}});
    auto [h, log] = open_chat(spec());
    ASSERT_TRUE(h);
    prompt(h, "run it");
    auto asked = log->until(runtime, "\"approval_requested\"", 60s);
    // The server names no folder for a command: it runs in the chat's.
    EXPECT_NE(asked.back().find(R"("subject":{"type":"command","argv":["echo hi"],"cwd":")" +
                                (dir.path() / "wd").string() + "\""),
              std::string::npos)
        << asked.back();
    auto more = log->until(runtime, "\"state\":\"requires_action\"", 10s);
    std::string id = approval_id_in(asked);
    ASSERT_FALSE(id.empty());
    auto r = rt::block_on(runtime, adapter->respond(h, id, c.decision));
    ASSERT_TRUE(r.ok()) << r.error().to_string();
    // A second answer finds nothing pending.
    auto again = rt::block_on(runtime, adapter->respond(h, id, c.decision));
    ASSERT_FALSE(again.ok());
    EXPECT_EQ(again.error().message(), "opencode: no pending approval with id " + id);
    auto rest = log->until(runtime, "\"turn_completed\"", 60s);
    auto all = EventLog::joined(rest);
    EXPECT_EQ(count_with(rest, "\"approval_resolved\",\"approval_id\":\"" + id + "\",\"decision_summary\":\"" +
                                   c.summary + "\""),
              1u)
        << all;
    EXPECT_EQ(count_with(rest, "\"approval_resolved\""), 1u) << all;
    EXPECT_EQ(count_with(rest, "\"item_completed\"") >= 1u, true) << all;
    EXPECT_GE(count_with(rest, c.tool_output), 1u) << all;
    rt::block_on(runtime, adapter->shutdown(h)).ok();
  }
}

// An interrupt mid-stream aborts the session: the turn fails as interrupted and the chat ends idle.
TEST_F(OpencodeServerTest, InterruptAbortsTheRunningTurn) {
  adapter = start_server();
  ASSERT_TRUE(adapter);
  auto gate = std::make_shared<::qz::testing::StubGate>();
  model.script({.text = {"Thinking", " more"}, .gate = gate});
  auto [h, log] = open_chat(spec());
  ASSERT_TRUE(h);
  std::string turn = prompt(h, "long one");
  log->until(runtime, "\"item_delta\"", 60s);
  auto r = rt::block_on(runtime, adapter->interrupt(h, true));
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  auto seen = log->until(runtime, "\"state\":\"idle\"", 30s);
  gate->open();
  for (auto& e : log->drain(runtime, 1500ms)) seen.push_back(std::move(e));
  auto all = EventLog::joined(seen);
  EXPECT_EQ(count_with(seen, R"({"type":"turn_failed","turn":")" + turn + R"(","error":"interrupted"})"), 1u) << all;
  EXPECT_EQ(count_with(seen, "\"turn_completed\""), 0u) << all;
  // The answer that was streaming ends once, no later than its turn.
  auto failed = std::find_if(seen.begin(), seen.end(),
                             [](const auto& e) { return e.find("\"turn_failed\"") != std::string::npos; });
  std::vector<std::string> before(seen.begin(), failed);
  EXPECT_EQ(count_with(seen, "\"item_completed\""), 1u) << all;
  EXPECT_EQ(count_with(before, R"("content":[{"type":"text","text":"Thinking)"), 1u) << all;
}

// A message steered into a running turn is answered within that turn: one turn, both answers, and the
// model sees the steered text.
TEST_F(OpencodeServerTest, SteeringAddsToTheRunningTurn) {
  adapter = start_server();
  ASSERT_TRUE(adapter);
  auto gate = std::make_shared<::qz::testing::StubGate>();
  model.script({.text = {"First", " part"}, .gate = gate});
  model.script({.text = {"Steered answer"}});
  auto [h, log] = open_chat(spec());
  ASSERT_TRUE(h);
  std::string turn = prompt(h, "start");
  log->until(runtime, "\"item_delta\"", 60s);
  auto steered = rt::block_on(
      runtime, adapter->steer(h, {protocol::items::ContentBlock{protocol::items::TextBlock{"also this"}}}));
  ASSERT_TRUE(steered.ok()) << steered.error().to_string();
  // The steered message is queued on the server before the first answer goes on.
  ASSERT_TRUE(::qz::testing::eventually(
      [&] {
        http::Client client(adapter->base_url());
        auto m = client.send_blocking(
            http::get({"session", *adapter->harness_session_id(*h), "message"}, (dir.path() / "wd").string(), "GET"));
        return m.ok() && m.value().body.find("also this") != std::string::npos;
      },
      30s));
  gate->open();
  auto seen = log->until(runtime, "\"turn_completed\"", 60s);
  auto all = EventLog::joined(seen);
  EXPECT_EQ(count_with(seen, R"("text":"First part"}]})"), 1u) << all;
  EXPECT_EQ(count_with(seen, R"("text":"Steered answer"}]})"), 1u) << all;
  EXPECT_NE(seen.back().find("\"turn\":\"" + turn + "\""), std::string::npos) << all;
  EXPECT_EQ(count_with(log->drain(runtime, 2000ms), "\"turn_completed\""), 0u);
  auto turns = model.turns();
  ASSERT_GE(turns.size(), 2u);
  EXPECT_NE(turns.back().body.find("also this"), std::string::npos);
}

// Two chats in two folders share the one server; each gets only its own events, and shutting one down
// leaves the other working.
TEST_F(OpencodeServerTest, TwoChatsShareTheServer) {
  adapter = start_server();
  ASSERT_TRUE(adapter);
  fs::create_directories(dir.path() / "wd2");
  auto [a, alog] = open_chat(spec());
  auto [b, blog] = open_chat(spec(dir.path() / "wd2"));
  ASSERT_TRUE(a && b);
  EXPECT_NE(adapter->harness_session_id(*a), adapter->harness_session_id(*b));
  model.script({.text = {"for a"}});
  prompt(a, "first");
  auto aseen = alog->until(runtime, "\"turn_completed\"", 60s);
  EXPECT_EQ(count_with(aseen, "for a"), 2u) << EventLog::joined(aseen);
  ASSERT_TRUE(rt::block_on(runtime, adapter->shutdown(a)).ok());
  model.script({.text = {"for b"}});
  prompt(b, "second");
  auto bseen = blog->until(runtime, "\"turn_completed\"", 60s);
  EXPECT_EQ(count_with(bseen, "for b"), 2u) << EventLog::joined(bseen);
  EXPECT_EQ(count_with(bseen, "for a"), 0u) << EventLog::joined(bseen);
  // The first chat's stream ended with its shutdown.
  alog->drain(runtime);
  EXPECT_TRUE(alog->ended());
}

}  // namespace
}  // namespace qz::adapters::agents::opencode::testing
