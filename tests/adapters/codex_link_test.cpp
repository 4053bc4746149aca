// The Codex link against a scripted app-server (the fake harness) for what the real program will not do on
// demand: questions answered, requests it cannot show declined at once, requests it settles itself,
// answers under foreign ids, a child that dies while a request waits, and a request that is never answered.

#include <gtest/gtest.h>

#include <fstream>

#include "adapters/agents/codex/account_usage.hpp"
#include "adapters/agents/codex/adapter.hpp"
#include "adapters/claude_support.hpp"
#include "adapters/child.hpp"
#include "common/proc_helpers.hpp"
#include "support/rt/rt.hpp"

namespace qz::adapters::agents::codex::adapter {
namespace {

using namespace std::chrono_literals;
using claude::testing::count_with;
using claude::testing::EventLog;
namespace ap = protocol::approvals;

// The handshake, catalog and thread start of every script, answered as a small app-server would.
constexpr std::string_view kStart =
    R"(expect ^\{"id":1,"method":"initialize","params":\{"clientInfo":\{"name":"velmar-row","version":"0.1.1"\},"capabilities":\{"experimentalApi":true\}\}\}$
send {"id":1,"result":{}}
expect "id":2,"method":"model/list","params":\{"limit":100,"includeHidden":true\}
send {"id":2,"result":{"data":[{"model":"m1","supportedReasoningEfforts":[{"reasoningEffort":"low"},{"reasoningEffort":"high"}],"defaultReasoningEffort":"low","isDefault":true}]}}
expect "id":3,"method":"config/read","params":\{"cwd":".*","includeLayers":false\}
send {"id":3,"result":{"config":{"model":null}}}
expect ^\{"id":4,"method":"thread/start","params":\{"cwd":".*","approvalPolicy":"on-request","sandbox":"workspace-write"\}\}$
send {"id":4,"result":{"thread":{"id":"th-1","name":"  Named  "},"model":"m1","reasoningEffort":null}}
expect "id":5,"method":"account/rateLimits/read"
send {"id":5,"result":{"rateLimits":{"primary":{"usedPercent":100,"windowDurationMins":10080,"resetsAt":1700000000}}}}
expect ^\{"id":6,"method":"account/usage/read","params":\{"threadId":"th-1"\}\}$
send {"id":6,"error":{"code":-32600,"message":"not here"}}
)";

// Starts the adapter against the fake harness and drives its coroutines from the test thread. The
// shared opening uses up request ids 1 to 6, so the first request a test makes goes out as id 7,
// and the scripts below count on from there.
class CodexLink : public ::testing::Test {
 protected:
  // gtest calls this before the fixture's members are destroyed, so the runtime stops while the
  // adapter, its options and the script directory still exist.
  void TearDown() override { runtime.shutdown(); }

  SessionSpec spec(std::string_view script) {
    // The counter gives each script its own file, script-1 and then script-2, so a second session
    // in one test would not overwrite the first one's script.
    const std::string path = dir / ("script-" + std::to_string(++scripts));
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before a child can open it.
    std::ofstream(path) << kStart << script;
    SessionSpec s;
    s.session_id = "s-1";
    s.cwd = dir.path();
    s.env = {{"QZ_FAKE_SCRIPT", path}};
    return s;
  }

  template <class T>
  T run(rt::awaitable<T> op) {
    // Blocks the test thread until the operation ends, so the steps of a test happen strictly in
    // the order they are written.
    return rt::block_on(runtime, std::move(op));
  }

  qz::testing::ScratchDir dir;
  int scripts = 0;
  // Has to stay above codex: members are initialised in declaration order and codex is built from
  // these options.
  Options opts{QZ_FAKE_HARNESS, Timings{5000ms, 1000ms, 1000ms}};
  CodexAdapter codex{opts};
  // Declared last and so destroyed first, before the adapter whose operations ran on it.
  rt::Runtime runtime{rt::RuntimeOptions{.workers = 2}};
};

TEST_F(CodexLink, ServerRequestsWaitForTheUserOrAreDeclinedAtOnce) {
  // Each expect holds the script until the adapter has written a matching line, so both declines
  // are proved to go out while question q1 is still open. The last expect then waits for the
  // user's answer to q1, which the test gives further down.
  auto h = run(codex.start(spec(
      R"(send {"id":"q1","method":"item/tool/requestUserInput","params":{"threadId":"th-1","isBlocking":false,"questions":[{"id":"color","question":"Which?","header":"Pick","isOther":true,"options":[{"label":"red"},{"label":"blue","description":"cool"},{"x":1}]}]}}
send {"id":9,"method":"item/permissions/requestApproval","params":{}}
expect ^\{"id":9,"result":\{"decision":"decline"\}\}$
send {"id":10,"method":"mcpServer/elicitation/request","params":{"mode":"telepathy"}}
expect ^\{"id":10,"result":\{"action":"decline","content":null,"_meta":null\}\}$
send {"id":"7","result":{}}
send {"id":-1,"result":{}}
send not json at all
send {"id":11,"method":"execCommandApproval","params":{"command":["ls",3,"-l"],"cwd":"/w","reason":"look"}}
send {"method":"serverRequest/resolved","params":{"requestId":"11"}}
send {"method":"serverRequest/resolved","params":{"requestId":11}}
expect ^\{"id":"q1","result":\{"answers":\{"color":\{"answers":\["  my own "\]\}\}\}\}$
hang
)")));
  ASSERT_TRUE(h.ok()) << h.error().to_string();
  auto handle = std::move(h).value();
  EXPECT_EQ(codex.harness_session_id(*handle), "th-1");
  EventLog events(codex.events(*handle));
  // This text belongs to the last thing the script sends before it waits for the answer, so the
  // events of the earlier lines have been collected by the time it shows up.
  auto seen = events.until(runtime, "resolved by native client");
  const std::string all = EventLog::joined(seen);
  // The thread was named with two spaces on either side; the title event carries the trimmed name.
  EXPECT_EQ(count_with(seen, R"({"type":"session_title","title":"Named"})"), 1u) << all;
  EXPECT_EQ(count_with(seen, R"({"type":"session_model","model":"m1"})"), 1u) << all;
  EXPECT_EQ(count_with(seen, R"({"type":"session_effort","effort":"low"})"), 1u) << "the catalog's default: " << all;
  // The window of 10080 minutes is 7 x 24 x 60, one week, so it fills the weekly fields although
  // it arrived as "primary". The reset time goes from seconds to milliseconds: 1700000000 becomes
  // 1700000000000.
  EXPECT_EQ(count_with(seen, R"("weekly_used_pct":100.0,"weekly_resets_at_ms":1700000000000)"), 1u) << all;
  // The header becomes the title and each label doubles as the option's id. The third option,
  // {"x":1}, has no label and is left out, and a missing description becomes null.
  EXPECT_EQ(
      count_with(
          seen,
          R"("subject":{"type":"interaction","request":{"kind":"questions","title":"Pick","message":null,"questions":[{"id":"color","prompt":"Which?","options":[{"id":"red","label":"red","description":null},{"id":"blue","label":"blue","description":"cool"}],"multiple":false,"allow_custom":true,"required":false,"secret":false}])"),
      1u)
      << all;
  EXPECT_EQ(count_with(seen, R"({"type":"state_changed","state":"requires_action"})"), 1u) << "once for both: " << all;
  EXPECT_EQ(count_with(seen, "codex: unhandled server request `item/permissions/requestApproval` was auto-declined"),
            1u)
      << all;
  EXPECT_EQ(count_with(seen, "codex: unsupported interaction `mcpServer/elicitation/request` was declined"), 1u) << all;
  // The command arrived as ["ls",3,"-l"]; the number is no string and is dropped from argv.
  EXPECT_EQ(count_with(seen, R"("subject":{"type":"command","argv":["ls","-l"],"cwd":"/w"},"reason":"look")"), 1u)
      << all;
  EXPECT_EQ(count_with(seen, "approval_resolved"), 1u) << "a text id never matches a numeric one: " << all;
  // The question's approval id, from its request.
  auto asked = seen[0];
  for (const auto& s : seen)
    if (s.find("\"kind\":\"questions\"") != std::string::npos) asked = s;
  // The search text begins at the key, so skipping the 6 characters of "id":" lands on the value.
  // The id is 38 characters long: "a-" and 36 more.
  auto at = asked.find("\"id\":\"a-");
  ASSERT_NE(at, std::string::npos);
  const std::string approval = asked.substr(at + 6, 38);
  // An answer the question does not allow is refused and the question keeps waiting; custom text goes as typed.
  auto wrong = run(codex.respond(
      handle, approval,
      ap::Allow{ap::OnceScope{}, json::parse(R"({"answers":{"color":{"selected":["green"]}}})").value()}));
  // "green" is neither of the offered options, red and blue, and "selected" is not the member that
  // carries custom text.
  EXPECT_FALSE(wrong.ok());
  // The same approval id works again because the refused answer did not use it up. The spaces
  // around "my own" must survive, as the script's anchored pattern for q1 contains them.
  auto answered = run(
      codex.respond(handle, approval,
                    ap::Allow{ap::OnceScope{}, json::parse(R"({"answers":{"color":{"text":"  my own "}}})").value()}));
  ASSERT_TRUE(answered.ok()) << answered.error().to_string();
  seen = events.until(runtime, "approval_resolved");
  EXPECT_NE(seen.back().find("\"decision_summary\":\"allow-once\""), std::string::npos) << seen.back();
  // The accepted answer removed the approval, so a second one gets the error for an id that is not
  // pending, even though it is a denial this time.
  auto twice = run(codex.respond(handle, approval, ap::Deny{}));
  ASSERT_FALSE(twice.ok());
  EXPECT_EQ(twice.error().message(), "codex: no pending approval with id " + approval);
  ASSERT_TRUE(run(codex.shutdown(handle)).ok());
  // Shutdown closes the event stream; reading what is left is what lets ended() become true.
  events.drain(runtime);
  EXPECT_TRUE(events.ended());
}

TEST_F(CodexLink, AChildThatDiesFailsTheWaitingRequestAndTheTurnAtOnce) {
  // The script reads the steer request and exits without answering it, so at that moment both a
  // request and a running turn are waiting on the child.
  auto h = run(codex.start(spec(
      R"(expect ^\{"id":7,"method":"turn/start","params":\{"threadId":"th-1","input":\[\{"type":"text","text":"go"\}\]\}\}$
send {"id":7,"result":{"turn":{"id":"n-1"}}}
send {"method":"turn/started","params":{"threadId":"th-1","turn":{"id":"n-1"}}}
expect "id":8,"method":"turn/steer","params":\{"threadId":"th-1","expectedTurnId":"n-1","input":\[\{"type":"text","text":"more"\}\]\}
exit 3
)")));
  ASSERT_TRUE(h.ok()) << h.error().to_string();
  auto handle = std::move(h).value();
  EventLog events(codex.events(*handle));
  auto turn = run(codex.prompt(handle, {protocol::items::TextBlock{"go"}}));
  ASSERT_TRUE(turn.ok()) << turn.error().to_string();
  // The script's pattern wants expectedTurnId "n-1", so the adapter must have kept the server's
  // turn id from the exchange before.
  auto steered = run(codex.steer(handle, {protocol::items::TextBlock{"more"}}));
  ASSERT_FALSE(steered.ok());
  // The same sentence is expected twice, in the error of the waiting request and in the event that
  // fails the turn. It speaks of the closed output; the exit status 3 does not appear in it.
  const std::string reason = "codex app-server exited unexpectedly (stdout closed)";
  // The reason stands in quotes because the message shows the error as JSON, and here that is a
  // plain string.
  EXPECT_EQ(steered.error().message(), "codex `turn/steer` returned an error: \"" + reason + "\"");
  auto seen = events.drain(runtime, 2s);
  EXPECT_EQ(count_with(seen, "{\"type\":\"turn_started\",\"turn\":\"" + turn.value() + "\"}"), 1u)
      << EventLog::joined(seen);
  EXPECT_EQ(
      count_with(seen, "{\"type\":\"turn_failed\",\"turn\":\"" + turn.value() + "\",\"error\":\"" + reason + "\"}"), 1u)
      << EventLog::joined(seen);
  EXPECT_TRUE(events.ended());
  // Shutting down a handle whose child has already gone still succeeds.
  ASSERT_TRUE(run(codex.shutdown(handle)).ok());
}

// A dropped handle's killed child is reaped by a task of the adapters' reap group, so draining that group
// leaves neither the task nor a zombie behind.
TEST_F(CodexLink, ADroppedHandlesChildIsReapedByItsOwnedTask) {
  // The child hangs after the opening, so it cannot end by itself before the handle is dropped.
  auto h = run(codex.start(spec("hang\n")));
  ASSERT_TRUE(h.ok()) << h.error().to_string();
  auto handle = std::move(h).value();
  // Copied out now, because the handle and its child record are gone after the reset.
  const auto pid = static_cast<pid_t>(handle->child_process()->pid);
  handle.reset();
  // Waits for the reap task that the dropped handle left behind; checking the process before this
  // would race with it.
  run(opts.reaps->drain());
  EXPECT_EQ(opts.reaps->size(), 0u);
  errno = 0;
  // Signal 0 delivers nothing and only tests whether the process exists. A zombie still counts as
  // existing, so failure with ESRCH shows that the child was reaped and not merely killed.
  EXPECT_EQ(::kill(pid, 0), -1) << "the child is still there (a zombie: never reaped)";
  EXPECT_EQ(errno, ESRCH);
}

TEST_F(CodexLink, AnUnansweredRequestTimesOutAndALateAnswerIsDropped) {
  // Set before the adapter is built from these options, and kept short since the test sits through
  // the whole wait.
  opts.timings.request = 300ms;
  CodexAdapter quick(opts);
  auto h =
      run(quick.start(spec(R"(expect "id":7,"method":"thread/goal/set","params":\{"threadId":"th-1","objective":"o"\}
expect "id":8,"method":"thread/goal/clear"
send {"id":7,"result":{}}
send {"id":8,"result":{}}
hang
)")));
  ASSERT_TRUE(h.ok()) << h.error().to_string();
  auto handle = std::move(h).value();
  auto set = run(quick.set_goal(handle, "o"));
  ASSERT_FALSE(set.ok());
  EXPECT_EQ(set.error().message(), "codex `thread/goal/set` timed out waiting for a response");
  // Succeeds only if the stale answer to id 7 neither completes this request wrongly nor breaks
  // the link.
  auto cleared = run(quick.clear_goal(handle));
  EXPECT_TRUE(cleared.ok()) << cleared.error().to_string();
  ASSERT_TRUE(run(quick.shutdown(handle)).ok());
}

}  // namespace
}  // namespace qz::adapters::agents::codex::adapter

namespace qz::adapters::agents::codex::usage {
namespace {

using namespace std::chrono_literals;

// One run of the probe. The name becomes the test's suffix, so it must be unique and made of
// letters, digits and underscores.
struct ProbeCase {
  const char* name;
  const char* script;
  const char* outcome;  // the usage's weekly percentage, or the sentence
};

class CodexUsageProbe : public ::testing::TestWithParam<ProbeCase> {};

TEST_P(CodexUsageProbe, AnswersWithTheWindowsOrSaysWhyNot) {
  const auto& c = GetParam();
  qz::testing::ScratchDir dir;
  const std::string script = dir / "script";
  std::ofstream(script) << c.script;
  const std::string pidfile = dir / "pid";
  rt::Runtime runtime{rt::RuntimeOptions{.workers = 2}};
  // The 500 ms limit covers the scripts that never answer. The result is a variant: the usage on
  // success, or else a sentence to show the user.
  auto got = rt::block_on(
      runtime, account_usage_with(QZ_FAKE_HARNESS, {{"QZ_FAKE_SCRIPT", script}, {"PIDFILE", pidfile}}, 500ms));
  std::string shown;
  if (auto* u = std::get_if<protocol::events::UsageInfo>(&got))
    shown = "weekly " + std::to_string(static_cast<int>(*u->weekly_used_pct));
  else shown = std::get<std::string>(got);
  EXPECT_EQ(shown, c.outcome);
  // The child's group is gone, whatever the outcome, and the child itself was reaped before the answer.
  // Every script writes its pid first, so an empty file means the check below would prove nothing.
  auto pid = qz::testing::read_file(pidfile);
  ASSERT_FALSE(pid.empty()) << "the fake harness wrote no pid to " << pidfile;
  // Checked once and without waiting, since the reaping must already have happened when the answer
  // came back.
  EXPECT_NE(::kill(std::stoi(pid), 0), 0) << "the probe answered before reaping " << pid;
  // A negative pid addresses the whole process group. Other members may take a moment to
  // disappear, so this check is repeated for up to 5 seconds.
  EXPECT_TRUE(qz::testing::eventually([&] { return ::kill(-std::stoi(pid), 0) != 0; }, 5s)) << pid;
  runtime.shutdown();
}

// The scripts wait for request 2 before they answer request 1, so the probe must send both without
// waiting for the first answer. In the first case initialize is never answered and the usage still
// comes through. A 60-minute window is neither the session's nor the week's, which gives "without
// account rate-limit windows". The silent case says "within 0s" because the 500 ms limit is
// printed in whole seconds.
INSTANTIATE_TEST_SUITE_P(
    Answers, CodexUsageProbe,
    ::testing::Values(
        ProbeCase{"windows_after_noise", R"(write_pid ${env:PIDFILE}
expect ^\{"id":1,"method":"initialize","params":\{"clientInfo":\{"name":"velmar-row","version":"0.1.1"\},"capabilities":\{"experimentalApi":false\}\}\}$
expect ^\{"id":2,"method":"account/rateLimits/read","params":\{\}\}$
send {"method":"account/updated","params":{}}
send 
send not json
send {"id":2,"result":{"rateLimits":{"secondary":{"usedPercent":40,"windowDurationMins":10080}}}}
hang
)",
                  "weekly 40"},
        ProbeCase{
            "initialize_error", R"(write_pid ${env:PIDFILE}
skip_until "id":2
send {"id":1,"error":{"code":-1,"message":"no"}}
hang
)",
            R"(Codex couldn't report its account: codex `initialize` returned an error: {"code":-1,"message":"no"})"},
        ProbeCase{"no_windows", R"(write_pid ${env:PIDFILE}
skip_until "id":2
send {"id":1,"result":{}}
send {"id":2,"result":{"rateLimits":{"primary":{"usedPercent":1,"windowDurationMins":60}}}}
hang
)",
                  "Codex answered without account rate-limit windows."},
        ProbeCase{
            "exits", R"(write_pid ${env:PIDFILE}
skip_until "id":2
exit 0
)",
            "Codex couldn't report its account: codex app-server exited before answering account/rateLimits/read"},
        ProbeCase{
            "silent", R"(write_pid ${env:PIDFILE}
hang
)",
            "Codex couldn't report its account: codex app-server didn't answer account/rateLimits/read within 0s"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(CodexUsageProbeSpawn, AMissingProgramIsSaidSo) {
  rt::Runtime runtime{rt::RuntimeOptions{.workers = 1}};
  auto got = rt::block_on(runtime, account_usage_with("/nonexistent/codex", {}, 500ms));
  ASSERT_TRUE(std::holds_alternative<std::string>(got));
  // rfind with position 0 tests for a prefix. The system's own reason follows it and is left out
  // of the comparison, as its wording can differ.
  EXPECT_EQ(std::get<std::string>(got).rfind("Codex couldn't report its account: spawning `codex app-server`: ", 0), 0u)
      << std::get<std::string>(got);
  runtime.shutdown();
}

}  // namespace
}  // namespace qz::adapters::agents::codex::usage
