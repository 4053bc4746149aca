// Token usage and costs of chats on the real OpenCode server: the live context and its model's window, the
// totals and the cost split by kind of token from the session record and from the history a resumed chat
// reads; and the model and variant OpenCode reports while a turn runs.

#include <thread>

#include "adapters/agents/opencode/http.hpp"
#include "opencode_cli/fixture.hpp"
#include "support/json/json.hpp"

namespace qz::adapters::agents::opencode::testing {
namespace {

// The usage of the last `session_usage` among `seen`, as JSON (null when there is none).
json::Value last_usage(const std::vector<std::string>& seen) {
  for (auto it = seen.rbegin(); it != seen.rend(); ++it)
    if (it->find("\"session_usage\"") != std::string::npos) return json::parse(*it).value()["usage"];
  return json::Value();
}

void expect_priced_turn(const json::Value& u, const std::string& all) {
  ASSERT_TRUE(u.is_object()) << all;
  EXPECT_EQ(u["total_tokens"], 15) << all;
  EXPECT_EQ(u["input_tokens"], 10) << all;
  EXPECT_EQ(u["output_tokens"], 5) << all;
  EXPECT_EQ(u["context_tokens"], 15) << all;
  EXPECT_EQ(u["context_window"], 64000) << all;
  // 10 tokens in at 3 and 5 out at 15 dollars per million.
  ASSERT_TRUE(u["cost_usd"].is_number()) << all;
  EXPECT_NEAR(u["cost_usd"].get<double>(), 0.000105, 1e-12) << all;
  EXPECT_EQ(u["cost_is_estimate"], true) << all;
  ASSERT_TRUE(u["token_costs"].is_object()) << all;
  EXPECT_NEAR(u["token_costs"]["input"].get<double>(), 0.00003, 1e-12) << all;
  EXPECT_NEAR(u["token_costs"]["output"].get<double>(), 0.000075, 1e-12) << all;
  EXPECT_EQ(u["token_costs"]["cache_read"], 0.0) << all;
  EXPECT_EQ(u["token_costs"]["cache_write"], 0.0) << all;
}

TEST_F(OpencodeServerTest, UsageCarriesContextWindowTotalsAndCostsLiveAndAfterResume) {
  model.m1_extra = R"(,"cost":{"input":3,"output":15,"cache_read":0.3},"limit":{"context":64000,"output":4096})";
  adapter = start_server();
  ASSERT_TRUE(adapter);
  model.script({.text = {"Hello"}});
  auto [h, log] = open_chat(spec());
  ASSERT_TRUE(h);
  prompt(h, "hi");
  auto seen = log->until(runtime, "\"turn_completed\"", 60s);
  // The assistant message gives the context and its model's window while the turn runs.
  auto live = std::find_if(seen.begin(), seen.end(), [](const std::string& e) {
    return e.find("\"session_usage\"") != std::string::npos &&
           e.find("\"context_window\":64000") != std::string::npos &&
           e.find("\"context_tokens\":15") != std::string::npos;
  });
  EXPECT_NE(live, seen.end()) << EventLog::joined(seen);
  // The session record brings the totals and the cost; the ledger splits it.
  auto rest = log->until(runtime, "\"cost_usd\":0.000105", 30s);
  seen.insert(seen.end(), rest.begin(), rest.end());
  auto after = log->drain(runtime, 1000ms);
  seen.insert(seen.end(), after.begin(), after.end());
  expect_priced_turn(last_usage(seen), EventLog::joined(seen));

  // A resumed chat rebuilds the same figures from the session record and its history.
  std::string id = *adapter->harness_session_id(*h);
  ASSERT_TRUE(rt::block_on(runtime, adapter->shutdown(h)).ok());
  auto resumed = rt::block_on(runtime, adapter->resume(spec(), id));
  ASSERT_TRUE(resumed.ok()) << resumed.error().to_string();
  EventLog rlog(adapter->events(*resumed.value()));
  auto replayed = rlog.until(runtime, "\"token_costs\":{", 30s);
  auto tail = rlog.drain(runtime, 1000ms);
  replayed.insert(replayed.end(), tail.begin(), tail.end());
  expect_priced_turn(last_usage(replayed), EventLog::joined(replayed));
}

// Another OpenCode front end sends a message on another model and variant while the daemon's turn runs:
// the chat reports what OpenCode now runs. A chat whose model the user chose keeps it for its own prompts.
TEST_F(OpencodeServerTest, ModelAndVariantChangedMidTurnAreReported) {
  model.more_models = R"(,"m2":{"name":"M2","tool_call":true,"variants":{"low":{}}})";
  adapter = start_server();
  ASSERT_TRUE(adapter);
  struct Case {
    std::string name;
    std::optional<std::string> chosen;  // the chat's model as the user chose it
    std::string model_after;            // the model the chat's turn reports at its end
  };
  std::vector<Case> cases = {{"opencode's default", std::nullopt, "stub/m2"},
                             {"chosen by the user", "stub/m1", "stub/m1"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto gate = std::make_shared<::qz::testing::StubGate>();
    model.script({.text = {"one", " two"}, .gate = gate});
    model.script({.text = {"other"}});
    auto s = spec();
    s.model = c.chosen;
    auto [h, log] = open_chat(s);
    ASSERT_TRUE(h);
    prompt(h, "hi");
    log->until(runtime, "\"item_delta\"", 60s);
    http::Client client(adapter->base_url());
    auto body =
        json::parse(
            R"({"parts":[{"type":"text","text":"other"}],"model":{"providerID":"stub","modelID":"m2"},"variant":"low"})")
            .value();
    auto sent = client.send_blocking(http::post({"session", *adapter->harness_session_id(*h), "prompt_async"},
                                                (dir.path() / "wd").string(), body, "POST /session/{id}/prompt_async"));
    ASSERT_TRUE(sent.ok() && sent.value().success()) << (sent.ok() ? sent.value().body : sent.error().to_string());
    auto mid = log->until(runtime, "\"session_effort\",\"effort\":\"low\"", 30s);
    EXPECT_EQ(count_with(mid, "\"session_model\",\"model\":\"stub/m2\""), 1u) << EventLog::joined(mid);
    EXPECT_EQ(count_with(mid, "\"turn_completed\""), 0u) << EventLog::joined(mid);
    gate->open();
    auto end = log->until(runtime, "\"turn_completed\"", 60s);
    EXPECT_NE(end.back().find("\"model\":\"" + c.model_after + "\""), std::string::npos) << end.back();
    ASSERT_TRUE(rt::block_on(runtime, adapter->shutdown(h)).ok());
  }
}

}  // namespace
}  // namespace qz::adapters::agents::opencode::testing
