// A real ACP agent: `opencode acp`, driven through the ACP adapter, its provider the stand-in chat-completions
// service. What the SDK agents script, a shipped agent must do too: the handshake and its settings, a streamed
// turn, permissions answered once, a cancel, and reopening the stored session.

#include <gtest/gtest.h>
#include <signal.h>

#include "adapters/agents/acp/adapter.hpp"
#include "opencode_cli/fixture.hpp"

namespace qz::adapters::agents::opencode::testing {
namespace {

namespace ap = protocol::approvals;
namespace acp_adapter = acp::adapter;

class OpencodeAcp : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!opencode_installed())
      GTEST_SKIP() << "opencode is not installed at " << QZ_OPENCODE_CLI << " (scripts/setup.sh installs it)";
    fs::create_directories(dir.path() / "home");
    fs::create_directories(dir.path() / "wd");
    timings.shutdown_grace = 3000ms;
  }
  void TearDown() override {
    for (auto& h : handles)
      if (h) (void)rt::block_on(runtime, adapter().shutdown(h));
    for (int pid : pids) EXPECT_TRUE(::qz::testing::eventually([&] { return ::kill(-pid, 0) != 0; }, 15s)) << pid;
    handles.clear();
    runtime.shutdown();
  }

  acp_adapter::AcpAdapter& adapter() {
    if (!adapter_) adapter_.emplace(timings);
    return *adapter_;
  }

  SessionSpec spec(const std::string& extra_config = "") const {
    SessionSpec s;
    s.session_id = "s-" + text::uuid_v4();
    s.cwd = dir.path() / "wd";
    s.agent_cmd = std::string(QZ_OPENCODE_CLI) + " acp";
    s.env = opencode_env(dir.path() / "home", model.opencode_config(extra_config));
    return s;
  }

  HandlePtr track(Result<HandlePtr> h) {
    if (!h.ok()) {
      ADD_FAILURE() << h.error().to_string();
      return nullptr;
    }
    handles.push_back(h.value());
    if (auto c = h.value()->child_process()) pids.push_back(static_cast<int>(c->pgid));
    return h.value();
  }

  std::pair<HandlePtr, std::unique_ptr<EventLog>> open_chat(SessionSpec s) {
    auto h = track(rt::block_on(runtime, adapter().start(std::move(s))));
    if (!h) return {};
    return {h, std::make_unique<EventLog>(adapter().events(*h))};
  }

  std::string prompt(const HandlePtr& h, const std::string& text) {
    auto t =
        rt::block_on(runtime, adapter().prompt(h, {protocol::items::ContentBlock{protocol::items::TextBlock{text}}}));
    EXPECT_TRUE(t.ok()) << (t.ok() ? "" : t.error().to_string());
    return t.ok() ? t.value() : std::string();
  }

  static std::string approval_id_in(const std::vector<std::string>& events) {
    for (auto i = events.rbegin(); i != events.rend(); ++i) {
      if (i->find("\"type\":\"approval_requested\"") == std::string::npos) continue;
      auto at = i->find("\"id\":\"a-");
      if (at != std::string::npos) return i->substr(at + 6, i->find('"', at + 6) - at - 6);
    }
    return {};
  }

  rt::Runtime runtime{rt::RuntimeOptions{.workers = 2}};
  ::qz::testing::TempDir dir;
  ::qz::testing::ModelStub model;
  acp_adapter::Timings timings;
  std::optional<acp_adapter::AcpAdapter> adapter_;
  std::vector<HandlePtr> handles;
  std::vector<int> pids;
};

// The agent's handshake gives its models and modes; the configured provider's model is the current one; a
// prompt streams the stand-in's text into one agent message and the turn completes.
TEST_F(OpencodeAcp, HandshakeSettingsAndAStreamedTurn) {
  auto [h, log] = open_chat(spec());
  ASSERT_TRUE(h);
  auto caps = adapter().capabilities(*h);
  EXPECT_NE(std::find(caps.models.begin(), caps.models.end(), "stub/m1"), caps.models.end())
      << caps.models.size() << " models";
  EXPECT_EQ(caps.modes, (std::vector<std::string>{"build", "plan"}));
  EXPECT_TRUE(caps.fork);
  EXPECT_FALSE(adapter().harness_session_id(*h).value_or("").empty());

  model.script({.text = {"Hel", "lo"}});
  const std::string turn = prompt(h, "say hello");
  auto ev = log->until(runtime, "\"type\":\"turn_completed\"", 90s);
  auto all = EventLog::joined(ev);
  EXPECT_EQ(count_with(ev, R"("type":"turn_started","turn":")" + turn), 1u) << all;
  EXPECT_GE(count_with(ev, R"("content":[{"type":"text","text":"Hello"}])"), 1u) << all;
  EXPECT_EQ(count_with(ev, "\"turn_failed\""), 0u) << all;
  auto turns = model.turns();
  ASSERT_FALSE(turns.empty());
  EXPECT_NE(turns.back().body.find("say hello"), std::string::npos);

  // A model the agent offers is taken; one it lacks is refused naming the agent's values.
  ASSERT_TRUE(rt::block_on(runtime, adapter().set_model(h, "stub/m1")).ok());
  auto bad = rt::block_on(runtime, adapter().set_model(h, "stub/none"));
  ASSERT_FALSE(bad.ok());
  EXPECT_NE(bad.error().message().find("stub/m1"), std::string::npos) << bad.error().message();
}

// The catalog probe of the agent's command reads the configured provider's model as the default.
TEST_F(OpencodeAcp, CatalogProbeNamesTheConfiguredModel) {
  auto s = spec();
  auto cat = rt::block_on(runtime, adapter().probe_catalog(*s.agent_cmd, s.env, s.cwd));
  ASSERT_TRUE(cat.ok()) << cat.error().to_string();
  EXPECT_EQ(cat.value().default_model, "stub/m1");
  auto& models = cat.value().models;
  EXPECT_NE(std::find_if(models.begin(), models.end(), [](const auto& m) { return m.value == "stub/m1"; }),
            models.end());
}

// The agent asks before a shell command; each answer reaches it once and the command runs or not.
TEST_F(OpencodeAcp, PermissionAskedAndAnsweredOnce) {
  struct Case {
    ap::ApprovalDecision decision;
    std::string summary;
    bool runs;
  };
  const std::vector<Case> cases = {
      {ap::Allow{ap::OnceScope{}, std::nullopt}, "allow-once", true},
      {ap::Deny{"not now"}, "deny: not now", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.summary);
    model.script({.tool = "bash", .tool_args = R"({"command":"echo acp-hi","description":"Say hi"})"});
    model.script({.text = {"done"}});
    auto [h, log] = open_chat(spec(R"(,"permission":{"bash":"ask"})"));
    ASSERT_TRUE(h);
    prompt(h, "run it");
    auto asked = log->until(runtime, "\"approval_requested\"", 90s);
    std::string id = approval_id_in(asked);
    ASSERT_FALSE(id.empty()) << EventLog::joined(asked);
    auto r = rt::block_on(runtime, adapter().respond(h, id, c.decision));
    ASSERT_TRUE(r.ok()) << r.error().to_string();
    EXPECT_FALSE(rt::block_on(runtime, adapter().respond(h, id, c.decision)).ok()) << "a second answer finds nothing";
    auto rest = log->until(runtime, "\"type\":\"turn_completed\"", 90s);
    auto all = EventLog::joined(rest);
    EXPECT_EQ(count_with(
                  rest, R"("approval_resolved","approval_id":")" + id + R"(","decision_summary":")" + c.summary + "\""),
              1u)
        << all;
    EXPECT_EQ(count_with(rest, "\"approval_resolved\""), 1u) << all;
    EXPECT_EQ(count_with(rest, "acp-hi\\n") >= 1u, c.runs) << all;
    (void)rt::block_on(runtime, adapter().shutdown(h));
  }
}

// A cancel mid-stream ends the turn as cancelled; the stored session reopens in a new process with its
// history, and the next turn is answered.
TEST_F(OpencodeAcp, CancelThenReopenTheStoredSession) {
  auto gate = std::make_shared<::qz::testing::StubGate>();
  model.script({.text = {"Thinking", " more"}, .gate = gate});
  auto [h, log] = open_chat(spec());
  ASSERT_TRUE(h);
  const std::string turn = prompt(h, "first question");
  log->until(runtime, "\"item_delta\"", 90s);
  ASSERT_TRUE(rt::block_on(runtime, adapter().interrupt(h, true)).ok());
  auto ev = log->until(runtime, "\"state\":\"idle\"", 60s);
  gate->open();
  EXPECT_EQ(count_with(ev, R"("type":"turn_failed","turn":")" + turn + R"(","error":"cancelled")"), 1u)
      << EventLog::joined(ev);

  const std::string stored = adapter().harness_session_id(*h).value_or("");
  (void)rt::block_on(runtime, adapter().shutdown(h));
  auto again = track(rt::block_on(runtime, adapter().resume(spec(), stored)));
  ASSERT_TRUE(again);
  EXPECT_EQ(adapter().harness_session_id(*again), stored);
  EventLog log2(adapter().events(*again));
  model.script({.text = {"second answer"}});
  prompt(again, "second question");
  auto ev2 = log2.until(runtime, "\"type\":\"turn_completed\"", 90s);
  EXPECT_GE(count_with(ev2, "second answer"), 1u) << EventLog::joined(ev2);
  EXPECT_EQ(count_with(ev2, "first question"), 0u) << "the reopened history stays out of the timeline";
  auto turns = model.turns();
  ASSERT_FALSE(turns.empty());
  EXPECT_NE(turns.back().body.find("first question"), std::string::npos) << "the agent kept the conversation";
}

}  // namespace
}  // namespace qz::adapters::agents::opencode::testing
