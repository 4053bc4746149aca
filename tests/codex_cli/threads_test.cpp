// Threads beyond a plain start against the real `codex app-server`: a fork that copies another chat's
// thread, a resume of a thread Codex has no history of (a fresh thread and a notice), goals set and
// cleared, and the model service failing a turn.

#include <fstream>

#include "codex_cli/codex_fixture.hpp"

namespace qz::adapters::agents::codex::testing {
namespace {

using Svc = qz::testing::codex::ModelService;

TEST_F(CodexCli, AForkCopiesTheThreadAndAResumeWithoutHistoryStartsAFreshOne) {
  service.then(Svc::text("parent answer"));
  auto parent = start(spec());
  ASSERT_TRUE(parent);
  EventLog parent_events(codex.events(*parent));
  ASSERT_TRUE(run(codex.prompt(parent, {text_block("parent question")})).ok());
  // The fork below copies the stored thread, so the parent's exchange has to be finished first.
  parent_events.until(runtime, "turn_completed");
  const std::string parent_thread = *codex.harness_session_id(*parent);

  service.then(Svc::text("child answer"));
  auto child = open(codex.fork(spec(), parent_thread));
  ASSERT_TRUE(child);
  EventLog child_events(codex.events(*child));
  auto child_thread = codex.harness_session_id(*child);
  ASSERT_TRUE(child_thread);
  EXPECT_NE(*child_thread, parent_thread);
  ASSERT_TRUE(run(codex.prompt(child, {text_block("child question")})).ok());
  child_events.until(runtime, "turn_completed");
  // Both threads talk to the same model service, so index 0 is the parent's request and index 1
  // the child's. The size check is an ASSERT because the next line indexes the second entry.
  auto turns = service.turns();
  ASSERT_EQ(turns.size(), 2u);
  EXPECT_NE(turns[1].body.find("parent question"), std::string::npos) << "the fork carries the parent's history";
  stop(child);
  stop(parent);

  // Shaped like a thread id, but no thread in this test's Codex home has it. The resume still has
  // to succeed, under a different id, and the notice names the requested id in parentheses.
  const std::string unknown = "01a00000-0000-7000-8000-000000000000";
  auto fresh = open(codex.resume(spec(), unknown));
  ASSERT_TRUE(fresh);
  EventLog fresh_events(codex.events(*fresh));
  auto fresh_thread = codex.harness_session_id(*fresh);
  ASSERT_TRUE(fresh_thread);
  EXPECT_NE(*fresh_thread, unknown);
  auto seen = fresh_events.until(runtime, "Codex had no stored history");
  EXPECT_NE(seen.back().find("(" + unknown + ")"), std::string::npos) << seen.back();
  stop(fresh);
}

TEST_F(CodexCli, GoalsAreSetAndClearedThroughTheThread) {
  auto h = start(spec());
  ASSERT_TRUE(h);
  EventLog events(codex.events(*h));
  auto set = run(codex.set_goal(h, "Ship the adapter"));
  ASSERT_TRUE(set.ok()) << set.error().to_string();
  auto seen = events.until(runtime, "session_goal");
  EXPECT_NE(seen.back().find("\"objective\":\"Ship the adapter\""), std::string::npos) << seen.back();
  auto cleared = run(codex.clear_goal(h));
  ASSERT_TRUE(cleared.ok()) << cleared.error().to_string();
  // This wait has to go on from where the previous one ended. If it found the earlier session_goal
  // event again, that one would still hold the objective and the null check would fail.
  seen = events.until(runtime, "session_goal");
  EXPECT_NE(seen.back().find("{\"type\":\"session_goal\",\"goal\":null}"), std::string::npos) << seen.back();
  stop(h);
}

// One row of the table below. `name` becomes the end of a test name, so it has to be unique and
// made of letters, digits and underscores.
struct ProviderFailure {
  const char* name;
  int status;
  const char* body;
  const char* code;  // the turn_failed code, as JSON text; "" for none
};

// The fixture already derives from the gtest base class, so only the parameter interface is added,
// which supplies GetParam().
class CodexProviderFailures : public CodexCli, public ::testing::WithParamInterface<ProviderFailure> {};

TEST_P(CodexProviderFailures, FailTheTurnWithTheirCode) {
  const auto& c = GetParam();
  service.then(Svc::failure(c.status, c.body));
  auto h = start(spec());
  ASSERT_TRUE(h);
  EventLog events(codex.events(*h));
  auto turn = run(codex.prompt(h, {text_block("hello?")}));
  // The prompt itself succeeds even though the service will refuse the request: the failure
  // arrives later, as an event carrying the turn id returned here.
  ASSERT_TRUE(turn.ok()) << turn.error().to_string();
  auto seen = events.until(runtime, "turn_failed", 60s);
  const std::string& failed = seen.back();
  EXPECT_NE(failed.find("\"turn\":\"" + turn.value() + "\""), std::string::npos) << failed;
  // Tests the first character, so "" takes the else branch. The 401 row thus requires that the
  // event has no code key at all, while the 429 row requires the rate_limited code.
  if (*c.code) EXPECT_NE(failed.find(c.code), std::string::npos) << EventLog::joined(seen);
  else EXPECT_EQ(failed.find("\"code\""), std::string::npos) << failed;
  stop(h);
}

// The last argument names each case by its row, as in
// Statuses/CodexProviderFailures.FailTheTurnWithTheirCode/usage_limit.
INSTANTIATE_TEST_SUITE_P(
    Statuses, CodexProviderFailures,
    ::testing::Values(
        ProviderFailure{"unauthorized", 401, R"({"error":{"message":"bad key","type":"invalid_request_error"}})", ""},
        ProviderFailure{
            "usage_limit", 429,
            R"({"error":{"type":"usage_limit_reached","message":"limit reached","plan_type":"plus","resets_in_seconds":60}})",
            "\"code\":{\"type\":\"rate_limited\""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(CodexCli, AnUnreachableModelServiceIsReportedWhileCodexRetriesUntilInterrupted) {
  // Nothing listens on port 1: every connection is refused.
  std::string config = qz::testing::read_file(codex_home() / "config.toml");
  // If the config did not hold the stub's address, find would give npos and replace would throw,
  // so the test cannot go on against the working stub by mistake.
  config.replace(config.find(service.stub.origin()), service.stub.origin().size(), "http://127.0.0.1:1");
  // The temporary stream is closed at the end of this statement, so the whole file is written
  // before Codex starts.
  std::ofstream(codex_home() / "config.toml") << config;
  auto h = start(spec());
  ASSERT_TRUE(h);
  EventLog events(codex.events(*h));
  auto turn = run(codex.prompt(h, {text_block("hello?")}));
  ASSERT_TRUE(turn.ok()) << turn.error().to_string();
  auto seen = events.until(runtime, "(retrying)", 60s);
  EXPECT_NE(seen.back().find("{\"type\":\"notice\",\"level\":\"error\""), std::string::npos) << seen.back();
  // The retry notice does not end the turn. The interrupt does, and the turn then counts as
  // failed, with "interrupted" as its error.
  ASSERT_TRUE(run(codex.interrupt(h, false)).ok());
  seen = events.until(runtime, "turn_failed");
  EXPECT_NE(seen.back().find("\"error\":\"interrupted\""), std::string::npos) << seen.back();
  stop(h);
}

}  // namespace
}  // namespace qz::adapters::agents::codex::testing

namespace qz::adapters::agents::codex::testing {
namespace {

TEST_F(CodexCli, ModelAndEffortChangesAreCheckedAgainstTheCatalogAndSent) {
  auto h = start(spec());
  ASSERT_TRUE(h);
  EventLog events(codex.events(*h));
  auto caps = codex.capabilities(*h);
  ASSERT_FALSE(caps.model_options.empty());
  auto refused = run(codex.set_model(h, "no-such-model"));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(), "codex: model `no-such-model` is not offered by model/list");
  // A listed model with efforts: switch to it, then to its last effort.
  const protocol::session::ModelOption* pick = nullptr;
  // There is no break, so the last model with efforts wins: if only the first two of three list
  // any, the second is picked. The pointer refers into the local `caps`, which has to outlive its
  // uses below.
  for (const auto& o : caps.model_options)
    if (!o.efforts.empty()) pick = &o;
  ASSERT_TRUE(pick);
  auto switched = run(codex.set_model(h, pick->value));
  ASSERT_TRUE(switched.ok()) << switched.error().to_string();
  // Capabilities are asked for again because `caps` was taken before the switch.
  EXPECT_EQ(codex.capabilities(*h).efforts, pick->efforts);
  auto bad_effort = run(codex.set_effort(h, "ludicrous"));
  ASSERT_FALSE(bad_effort.ok());
  // The message has to name the model just switched to, which shows that the effort is checked
  // against the current model.
  EXPECT_NE(
      bad_effort.error().message().find("codex: effort `ludicrous` is not offered for model `" + pick->value + "`"),
      std::string::npos);
  // back() is valid here because only a model with a non-empty effort list could be picked.
  auto effort = run(codex.set_effort(h, pick->efforts.back()));
  EXPECT_TRUE(effort.ok()) << effort.error().to_string();
  stop(h);
}

}  // namespace
}  // namespace qz::adapters::agents::codex::testing
