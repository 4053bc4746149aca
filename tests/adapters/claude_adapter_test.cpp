// The Claude Code adapter against the scripted fake harness speaking Claude Code's stream-JSON protocol:
// everything that needs a signed-in account (turns, streamed content, tools and their approvals, usage and
// limits, interrupts, rewinds, the child's death).

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include <signal.h>

#include "adapters/agents/claude/adapter.hpp"
#include "adapters/agents/claude/shared.hpp"
#include "adapters/child.hpp"
#include "adapters/claude_support.hpp"
#include "common/proc_helpers.hpp"
#include "support/text.hpp"

namespace qz::adapters::agents::claude::adapter {
namespace {

using namespace std::chrono_literals;
using testing::count_with;
using testing::EventLog;
namespace ap = protocol::approvals;
namespace fs = std::filesystem;

// The child's side of the start: the `initialize` answer (two models, one command) and the applied settings.
const std::string kStart = R"~(
expect "request_id":"([^"]+)","request":\{"subtype":"initialize","hooks":null\}
send {"type":"control_response","response":{"subtype":"success","request_id":"$1","response":{"commands":[{"name":"review","description":"Review a change","argumentHint":"<pr>"}],"models":[{"value":"default","resolvedModel":"claude-x-1","displayName":"Default","supportedEffortLevels":["low","high"]},{"value":"opus","resolvedModel":"claude-x-1","displayName":"Opus","supportedEffortLevels":["low","high"]},{"value":"haiku","resolvedModel":"claude-h-1","displayName":"Haiku","supportedEffortLevels":[]}]}}}
expect "request_id":"([^"]+)","request":\{"subtype":"get_settings"\}
send {"type":"control_response","response":{"subtype":"success","request_id":"$1","response":{"effective":{},"applied":{"model":"claude-x-1","effort":"low"}}}}
)~";

// Runs a real ClaudeAdapter against a child process that plays a script: `expect` lines match what
// the adapter writes, `send` lines are what the child prints, and `$1` puts a captured id into an
// answer. Tests drive the adapter through blocking calls on `runtime` and compare the JSON text of
// the events collected in `log`. A test sets `opts` first, since the adapter is built from them on
// its first use, then calls `start` or `resume`, which fill `handle` and `log`; `prompt`,
// `respond` and `on_chat_now` need that handle. `TearDown` ends whatever chat is still held.
class ClaudeFake : public ::testing::Test {
 protected:
  void SetUp() override {
    // The adapter launches this program where it would launch the CLI. The script it plays is
    // named by the environment pair that `spec` adds.
    opts.program = QZ_FAKE_HARNESS;
    // Probes run only where a test calls `run_probe` itself.
    opts.background_probe = false;
    opts.timings.shutdown_grace = 2000ms;
    opts.timings.quiet_release = 50ms;
    // Kept short because the sign-in test proves that nothing is resent by waiting 200 ms, ten
    // times this delay. Raising it above that wait would let that test pass without proving
    // anything.
    opts.timings.auth_resend = 20ms;
    // The working folder of the chats and probes here. Expected texts such as `<dir>/wd/new.txt`
    // are built from it, so the name must match the one in `spec`.
    fs::create_directories(dir.path() + "/wd");
  }
  // The order matters: the shutdown is a coroutine that needs the runtime, so the chat ends first,
  // then the handle goes, then the runtime stops. The shutdown's result is ignored because in some
  // tests the child is already dead. A test that reset its handle skips the first step.
  void TearDown() override {
    if (handle) (void)rt::block_on(runtime, adapter().shutdown(handle));
    handle.reset();
    runtime.shutdown();
  }

  // Built on first use so that a test can still change `opts` before its first call, as the chat
  // folder test does with a timeout. `opts.reaps` and `opts.probe_cache` are reached through
  // pointers, which is how tests see the adapter's own reap group and cache through the fixture's
  // copy.
  ClaudeAdapter& adapter() {
    if (!adapter_) adapter_.emplace(opts);
    return *adapter_;
  }

  // Each call writes its script to a file with a new number (`script-1`, `script-2`), so a test
  // that starts several children never overwrites the script of an earlier one. The session id is
  // fresh each time too.
  SessionSpec spec(const std::string& script) {
    std::string path = dir / ("script-" + std::to_string(++scripts_));
    qz::testing::write_file(path, script);
    SessionSpec s;
    s.session_id = "s-" + text::uuid_v4();
    s.cwd = dir.path() + "/wd";
    s.env = {{"QZ_FAKE_SCRIPT", path}};
    return s;
  }

  // Starts a chat on `script` (after the start exchange) and reads the start's events.
  EventLog& start(const std::string& script) {
    // `kStart` goes in front, so `script` begins after the settings answer and its first line
    // meets whatever the adapter writes next. A test that needs another start exchange, or wants
    // to see the start's events, calls `adapter().start` itself.
    auto h = rt::block_on(runtime, adapter().start(spec(kStart + script)));
    // This function returns a reference, and gtest's ASSERT macros only work in functions
    // returning void. The exception ends the test with the adapter's error text.
    if (!h.ok()) throw std::runtime_error(h.error().to_string());
    handle = std::move(h).value();
    // Replaces the log of an earlier chat, so a test that loops must take the returned reference
    // again each round. The stream of a handle can be taken only once; a second `events` call
    // throws.
    log.emplace(adapter().events(*handle));
    // Removes the commands, model and effort events of the start, so that indexes and counts in
    // the tests begin with what the test itself caused.
    log->drain(runtime, 100ms);
    return *log;
  }

  // Resumes chat `id`, whose transcript is in the child's own config folder, on `script` (the whole child
  // side, start exchange included).
  EventLog& resume(const std::string& id, const std::string& script) {
    // The child finds this folder through the `CLAUDE_CONFIG_DIR` pair added below. Unlike
    // `start`, this helper neither adds `kStart` nor drains the log: a resume script may have to
    // check the arguments before the exchange, and the first events after a resume are what the
    // tests look for.
    const std::string cfg = dir / "cfg";
    fs::create_directories(cfg + "/projects/p");
    qz::testing::write_file(cfg + "/projects/p/" + id + ".jsonl", "{}\n");
    auto s = spec(script);
    s.env.push_back({"CLAUDE_CONFIG_DIR", cfg});
    auto h = rt::block_on(runtime, adapter().resume(s, id));
    if (!h.ok()) throw std::runtime_error(h.error().to_string());
    handle = std::move(h).value();
    log.emplace(adapter().events(*handle));
    return *log;
  }

  // On success the value is the turn's id, the same id that the turn's events carry. Tests use it
  // to tell one turn's events from another's.
  Result<std::string> prompt(const std::string& text) {
    return rt::block_on(runtime, adapter().prompt(handle, {protocol::items::TextBlock{text}}));
  }
  // `id` is the adapter's own approval id from the event, not the child's `request_id`; the
  // adapter maps one to the other when it writes the answer.
  Result<void> respond(const std::string& id, ap::ApprovalDecision d) {
    return rt::block_on(runtime, adapter().respond(handle, id, std::move(d)));
  }
  // Returns a strong reference to the chat's state. Holding on to it would keep that state alive,
  // so the test that checks its release turns it into a weak pointer at once. Read its fields
  // through `on_chat_now`.
  SharedPtr shared() const { return own_handle<ClaudeHandle>(*handle, "test").shared; }
  // Runs `fn(sh)` on the chat's strand, where its state lives, and gives its result.
  template <class F>
  auto on_chat_now(F fn) {
    // Blocks the test thread until `fn` has run. The lambdas given here return plain values rather
    // than references into the state, because the state may change as soon as they leave the
    // strand.
    return rt::block_on(runtime, on_chat_call(shared(), std::move(fn)));
  }

  // The id of the newest approval_requested event.
  std::string approval_id(const std::vector<std::string>& seen) {
    // Searches from the end, because a batch may hold more than one request and the tests answer
    // the latest.
    for (auto i = seen.rbegin(); i != seen.rend(); ++i) {
      auto at = i->find("\"type\":\"approval_requested\"");
      if (at == std::string::npos) continue;
      auto id = i->find("\"id\":\"a-");
      // Skips the six characters of `"id":"` and takes 38: the prefix `a-` and a 36-character
      // uuid. Turn and item ids are cut out with the same length elsewhere in these tests.
      return i->substr(id + 6, 38);
    }
    // Records the failure without leaving the test, as a function with a return value must. The
    // empty id then makes the following `respond` fail as well.
    ADD_FAILURE() << "no approval_requested";
    return {};
  }

  // Declared first so that it is destroyed last, after the log, the handle and the adapter, which
  // all have work or state tied to it.
  rt::Runtime runtime{rt::RuntimeOptions{.workers = 2}};
  qz::testing::ScratchDir dir;
  Options opts;
  std::optional<ClaudeAdapter> adapter_;
  std::shared_ptr<Handle> handle;
  std::optional<EventLog> log;
  int scripts_ = 0;
};

TEST_F(ClaudeFake, StartAnnouncesCommandsCatalogModelAndEffort) {
  // Calls the adapter directly, because the fixture's `start` would drain the very events compared
  // below.
  auto h = rt::block_on(runtime, adapter().start(spec(kStart + "hang\n")));
  ASSERT_TRUE(h.ok()) << h.error().to_string();
  handle = std::move(h).value();
  EventLog events(adapter().events(*handle));
  auto seen = events.drain(runtime, 100ms);
  // The settings name `claude-x-1`, which both `default` and `opus` resolve to. The chat is
  // announced under the name `opus`, not as `default` or by the resolved id.
  EXPECT_EQ(
      seen,
      (std::vector<std::string>{
          R"({"type":"session_commands","commands":[{"name":"review","description":"Review a change","argument_hint":"<pr>"}]})",
          R"({"type":"session_model","model":"opus"})", R"({"type":"session_effort","effort":"low"})"}));
  auto caps = adapter().capabilities(*handle);
  // The child lists three models and two remain: `default` is left out because `opus` stands for
  // the same resolved model. The effort `low` from the settings becomes the default of `opus`, and
  // the effort list is that of `opus`, since `haiku` offers none.
  EXPECT_EQ(caps.models, (std::vector<std::string>{"opus", "haiku"}));
  EXPECT_EQ(caps.model_options[0].default_effort, std::optional<std::string>("low"));
  EXPECT_EQ(caps.efforts, (std::vector<std::string>{"low", "high"}));
  EXPECT_FALSE(caps.collab);
  // No answer in the script mentions modes, so this count comes from the adapter itself and
  // changes when a mode is added or removed there.
  EXPECT_EQ(caps.modes.size(), 7u);
  // The event stream has one reader. Asking for it again is a programming error and throws instead
  // of returning a failed result.
  EXPECT_THROW(adapter().events(*handle), BrokenInvariant);
}

// What the child changes reaches the capabilities and the busy flag no later than the event that tells it.
TEST_F(ClaudeFake, CapabilitiesAndBusyFollowTheEventsThatReportThem) {
  // The second `expect` holds back both results until the test sends another prompt. That keeps
  // the first turn running for as long as the checks in between need, with no sleep.
  auto& events = start(R"~(
expect "type":"user"
send {"type":"system","subtype":"init","model":"opus[1m]"}
expect "type":"user"
send {"type":"result","subtype":"success","is_error":false,"terminal_reason":"completed","num_turns":1}
send {"type":"result","subtype":"success","is_error":false,"terminal_reason":"completed","num_turns":1}
hang
)~");
  EXPECT_FALSE(adapter().busy_in_background(*handle));
  ASSERT_TRUE(prompt("go").ok());
  events.until(runtime, R"({"type":"session_model","model":"opus[1m]"})");
  // `opus[1m]` was not in the start's catalog. The model reported by `init` is added right after
  // `opus`, the entry it is a variant of, instead of at the end.
  EXPECT_EQ(adapter().capabilities(*handle).models, (std::vector<std::string>{"opus", "opus[1m]", "haiku"}));
  EXPECT_TRUE(adapter().busy_in_background(*handle));  // its turn runs until the child reads the next prompt
  auto next = prompt("next");
  ASSERT_TRUE(next.ok());
  // Waits for the second turn by its id. Waiting for any `turn_completed` would stop at the first
  // turn, while the second still makes the chat busy.
  events.until(runtime, "\"type\":\"turn_completed\",\"turn\":\"" + *next + "\"");
  EXPECT_FALSE(adapter().busy_in_background(*handle));
}

TEST_F(ClaudeFake, StreamedTurnCompletesItsItemsUsageAndContext) {
  // Besides the normal path, the script sends things that must leave no item behind: a delta after
  // `message_stop`, a `command_lifecycle` line and an informational line. The two
  // `permission_denials` entries, one with a tool name and one empty, test both wordings of the
  // notice.
  auto& events = start(R"~(
expect "type":"user".*"uuid":"([^"]+)"
send {"type":"system","subtype":"status","status":"requesting"}
send {"type":"stream_event","event":{"type":"message_start","message":{"id":"m1"}}}
send {"type":"stream_event","event":{"type":"content_block_start","index":0,"content_block":{"type":"thinking"}}}
send {"type":"stream_event","event":{"type":"content_block_delta","index":0,"delta":{"type":"thinking_delta","thinking":"hmm"}}}
send {"type":"stream_event","event":{"type":"content_block_start","index":1,"content_block":{"type":"text"}}}
send {"type":"stream_event","event":{"type":"content_block_delta","index":1,"delta":{"type":"text_delta","text":"Hel"}}}
send {"type":"stream_event","event":{"type":"content_block_delta","index":1,"delta":{"type":"text_delta","text":"lo"}}}
send {"type":"assistant","message":{"id":"m1","content":[{"type":"thinking","thinking":"hmm"}]}}
send {"type":"assistant","message":{"id":"m1","content":[{"type":"text","text":"Hello"}]}}
send {"type":"stream_event","event":{"type":"message_stop"}}
send {"type":"stream_event","event":{"type":"content_block_delta","index":1,"delta":{"type":"text_delta","text":"late"}}}
send {"type":"command_lifecycle","state":"started"}
send {"type":"system","subtype":"informational","text":"fyi"}
send {"type":"rate_limit_event","rate_limit_info":{"status":"allowed","unifiedWindows":{"five_hour":{"utilization":0.25,"resetsAt":1700000000}}}}
send {"type":"result","subtype":"success","is_error":false,"terminal_reason":"completed","num_turns":1,"user_message_uuids":["$1"],"modelUsage":{"claude-x-1":{"inputTokens":10,"outputTokens":5,"cacheReadInputTokens":2,"cacheCreationInputTokens":0,"costUSD":0.5}},"total_cost_usd":0.5,"permission_denials":[{"tool_name":"Bash"},{}]}
expect "request_id":"([^"]+)","request":\{"subtype":"get_context_usage","detail":"summary"\}
send {"type":"control_response","response":{"subtype":"success","request_id":"$1","response":{"totalTokens":52000,"maxTokens":200000}}}
hang
)~");
  ASSERT_TRUE(prompt("hi").ok());
  // The adapter asks for the context usage only after the result, so this figure comes after the
  // turn's completion and the batch holds the whole turn.
  auto seen = events.until(runtime, "\"context_tokens\":52000");
  // An ASSERT, because the checks below index up to `seen[10]` and must not run on a shorter
  // batch.
  ASSERT_GE(seen.size(), 12u) << EventLog::joined(seen);
  EXPECT_NE(seen[0].find("\"type\":\"turn_started\""), std::string::npos);
  EXPECT_EQ(seen[1], R"({"type":"state_changed","state":"running"})");
  // Both streamed blocks keep their ids from start through deltas to completion.
  auto id_of = [](const std::string& s) { return s.substr(s.find("\"item_id\":\"") + 11, 38); };
  // The expected order is: reasoning started at 2, its delta at 3, text started at 4, its two
  // deltas at 5 and 6, then both completions at 7 and 8. The complete `assistant` messages close
  // the streamed items rather than creating new ones, which is why the ids must match.
  ASSERT_NE(seen[2].find("\"type\":\"item_started\""), std::string::npos) << seen[2];
  EXPECT_NE(seen[2].find("\"payload\":{\"type\":\"reasoning\",\"summary\":\"\""), std::string::npos);
  const std::string thinking = id_of(seen[2]);
  EXPECT_EQ(seen[3], R"({"type":"item_delta","item_id":")" + thinking + R"(","delta":{"type":"text","text":"hmm"}})");
  const std::string text = id_of(seen[4]);
  EXPECT_NE(text, thinking);
  EXPECT_EQ(count_with(seen, "\"item_id\":\"" + text + "\",\"delta\""), 2u);
  EXPECT_EQ(seen[7], R"({"type":"item_completed","item_id":")" + thinking +
                         R"(","payload":{"type":"reasoning","summary":"hmm","detail":null}})");
  EXPECT_EQ(seen[8], R"({"type":"item_completed","item_id":")" + text +
                         R"(","payload":{"type":"agent_message","content":[{"type":"text","text":"Hello"}]}})");
  // `message_stop` closes the message's blocks, so a delta that still names index 1 has no item to
  // go to and is dropped.
  EXPECT_EQ(count_with(seen, "late"), 0u);
  EXPECT_NE(seen[9].find("\"type\":\"session_usage\""), std::string::npos);
  // The child reports a fraction and the event a percentage: a utilization of 0.25 becomes 25.0.
  // The `five_hour` window is the one shown as the session's.
  EXPECT_NE(seen[9].find("\"session_used_pct\":25.0"), std::string::npos) << seen[9];
  EXPECT_NE(seen[10].find(R"("type":"turn_completed")"), std::string::npos);
  // The turn's usage is taken from `modelUsage`, where `cacheReadInputTokens` becomes
  // `cached_input`. The model name is the key of that object.
  EXPECT_NE(seen[10].find(R"("usage":{"input":10,"output":5,"cached_input":2,"model":"claude-x-1"})"),
            std::string::npos)
      << seen[10];
  EXPECT_EQ(count_with(seen, "\"cost_usd\":0.5"), 2u);
  EXPECT_EQ(count_with(seen, "claude: Bash call was auto-denied (no answer given in time)"), 1u);
  EXPECT_EQ(count_with(seen, "claude: tool call was auto-denied (no answer given in time)"), 1u);
  EXPECT_EQ(count_with(seen, R"({"type":"state_changed","state":"idle"})"), 1u);
}

// The child answers a prompt as soon as it reads it, possibly before the prompt has returned: the answer's
// events still come after the turn_started they belong to, turn after turn.
TEST_F(ClaudeFake, AnAnswerThatOvertakesItsPromptStillFollowsItsTurnStarted) {
  // Which comes first, the prompt's return or the child's answer, varies from run to run, so one
  // turn would prove little. Thirty turns give the race many chances to show.
  constexpr int kTurns = 30;
  std::string script;
  // Each round also answers the context-usage request that follows a completed turn, so the next
  // round starts with the next prompt. Message ids run from `m0` to `m29`, which keeps the rounds'
  // streamed blocks apart.
  for (int i = 0; i < kTurns; ++i)
    script += R"~(expect "type":"user".*"uuid":"([^"]+)"
send {"type":"system","subtype":"status","status":"requesting"}
send {"type":"stream_event","event":{"type":"message_start","message":{"id":"m)~" +
              std::to_string(i) + R"~("}}}
send {"type":"stream_event","event":{"type":"content_block_start","index":0,"content_block":{"type":"text"}}}
send {"type":"result","subtype":"success","is_error":false,"terminal_reason":"completed","num_turns":1,"user_message_uuids":["$1"]}
expect "request_id":"([^"]+)","request":\{"subtype":"get_context_usage"
send {"type":"control_response","response":{"subtype":"success","request_id":"$1","response":{}}}
)~";
  auto& events = start(script + "hang\n");
  std::set<std::string> announced;
  for (int i = 0; i < kTurns; ++i) {
    auto turn = prompt("go");
    ASSERT_TRUE(turn.ok()) << turn.error().to_string();
    // `until` hands out only events not yet read, in order, up to the match. An item seen before
    // its turn is in `announced` therefore really came too early.
    for (const auto& e : events.until(runtime, R"("type":"turn_completed")")) {
      if (e.find(R"("type":"turn_started")") != std::string::npos && e.find(turn.value()) != std::string::npos)
        announced.insert(turn.value());
      if (e.find(R"("type":"item_started")") != std::string::npos) {
        EXPECT_NE(e.find(turn.value()), std::string::npos) << e;
        EXPECT_TRUE(announced.count(turn.value())) << "turn " << i << ": " << e;
      }
    }
  }
}

TEST_F(ClaudeFake, ToolPermissionIsAskedAndAnsweredExactlyOnce) {
  // The request carries two suggestions, and the expected answer holds only the one whose
  // destination is `session`. The `localSettings` rule must not come back, because the test allows
  // for the session only. The anchors `^` and `$` make any extra field in the answer a mismatch.
  auto& events = start(R"~(
expect "type":"user".*"uuid":"([^"]+)"
send {"type":"system","subtype":"init","cwd":${cwd},"session_id":"x","model":"claude-x-1","permissionMode":"default","slash_commands":["review"],"user_message_uuids":["$1"]}
send {"type":"system","subtype":"status","status":"requesting","user_message_uuids":["$1"]}
send {"type":"stream_event","event":{"type":"message_start","message":{"id":"m1"}}}
send {"type":"stream_event","event":{"type":"content_block_start","index":0,"content_block":{"type":"tool_use","id":"tu1","name":"Bash"}}}
send {"type":"assistant","message":{"id":"m1","content":[{"type":"tool_use","id":"tu1","name":"Bash","input":{"command":"ls -la"}}]}}
send {"type":"control_request","request_id":"perm-1","request":{"subtype":"can_use_tool","tool_name":"Bash","display_name":"Bash","input":{"command":"ls -la"},"description":"ls -la","tool_use_id":"tu1","decision_reason":"asks","permission_suggestions":[{"type":"addRules","behavior":"allow","destination":"localSettings","rules":[{"toolName":"Bash"}]},{"type":"setMode","mode":"acceptEdits","destination":"session"}]}}
expect ^\{"type":"control_response","response":\{"subtype":"success","request_id":"perm-1","response":\{"behavior":"allow","updatedPermissions":\[\{"type":"setMode","mode":"acceptEdits","destination":"session"\}\]\}\}\}$
send {"type":"user","message":{"role":"user","content":[{"type":"tool_result","tool_use_id":"tu1","content":[{"type":"text","text":"a"},{"type":"image"},{"type":"text","text":"b"}]}]},"parent_tool_use_id":null,"tool_result_meta":[{"id":"tu1","permission_decision":{"decision":"accept","source":"user_temporary"}}]}
send {"type":"result","subtype":"success","is_error":false,"terminal_reason":"completed","num_turns":1}
expect "subtype":"get_context_usage"
hang
)~");
  ASSERT_TRUE(prompt("list").ok());
  auto seen = events.until(runtime, "\"type\":\"approval_requested\"");
  const std::string& asked = seen.back();
  // The command line stays one string in `argv` instead of being split at its spaces. The request
  // has no folder of its own, so `cwd` is the chat's working folder.
  EXPECT_NE(asked.find(R"("subject":{"type":"command","argv":["ls -la"],"cwd":")" + dir.path() + "/wd\"}"),
            std::string::npos)
      << asked;
  EXPECT_NE(asked.find(R"("reason":"asks")"), std::string::npos);
  EXPECT_NE(asked.find(R"~({"label":"Add rule(s) for allow (localSettings)")~"), std::string::npos);
  EXPECT_NE(asked.find(R"~({"label":"Switch permission mode to acceptEdits (session)")~"), std::string::npos);
  // The state change follows the request event, so it is read on its own; `seen` still ends with
  // the request whose id is needed next.
  auto state = events.until(runtime, "requires_action");
  const std::string id = approval_id(seen);
  ASSERT_TRUE(respond(id, ap::Allow{ap::SessionScope{}, std::nullopt}).ok());
  // The first answer removes the pending entry, so a second one finds nothing and reaches no
  // child. The script expects a single answer for `perm-1`.
  auto again = respond(id, ap::Deny{});
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().message(), "claude: no pending approval with id " + id);
  seen = events.until(runtime, "\"type\":\"turn_completed\"");
  // The resolution is reported first, then the return to `running`, then the tool's item. A client
  // can thus close its prompt before it sees the tool's output.
  EXPECT_EQ(seen[0], R"({"type":"approval_resolved","approval_id":")" + id + R"(","decision_summary":"allow-session"})")
      << EventLog::joined(seen);
  EXPECT_EQ(seen[1], R"({"type":"state_changed","state":"running"})");
  EXPECT_NE(seen[2].find(R"("payload":{"type":"command_exec","command":"ls -la","cwd":")"), std::string::npos);
  // The tool result holds text, an image and text. The texts are joined with a newline and the
  // image adds nothing, giving `a\nb`; a result not marked as an error counts as exit 0.
  EXPECT_NE(seen[2].find(R"("output":"a\nb","exit":0})"), std::string::npos) << seen[2];
}

TEST_F(ClaudeFake, QuestionsPlansAndWithdrawnRequests) {
  // The script is glued around `dir.path()` because the Write request needs an absolute path
  // inside this run's scratch folder. After the questions, the plan and the withdrawn request come
  // three requests that the adapter has to answer by itself: a dialog, an unknown subtype and an
  // elicitation of an unknown mode.
  auto& events = start(
      R"~(
expect "type":"user"
send {"type":"control_request","request_id":"q-1","request":{"subtype":"can_use_tool","tool_name":"AskUserQuestion","display_name":"AskUserQuestion","tool_use_id":"tq","input":{"questions":[{"question":"Which color?","header":"Color","options":[{"label":"Red"},{"label":"Blue","description":"cool"}],"multiSelect":true}]}}}
expect ^\{"type":"control_response","response":\{"subtype":"success","request_id":"q-1","response":\{"behavior":"allow","updatedInput":\{"questions":\[.*\],"answers":\{"Which color\?":"Red, Blue, teal"\}\}\}\}\}$
send {"type":"control_request","request_id":"p-1","request":{"subtype":"can_use_tool","tool_name":"ExitPlanMode","display_name":"ExitPlanMode","tool_use_id":"tp","input":{},"description":"the plan"}}
expect ^\{"type":"control_response","response":\{"subtype":"success","request_id":"p-1","response":\{"behavior":"deny","message":"not yet"\}\}\}$
send {"type":"control_request","request_id":"x-1","request":{"subtype":"can_use_tool","tool_name":"Write","display_name":"Write","input":{"file_path":")~" +
      dir.path() +
      R"~(/wd/new.txt","content":"one\n"},"description":"new.txt","tool_use_id":"tx","permission_suggestions":[{"type":"setMode","mode":"acceptEdits","destination":"session"}]}}
send {"type":"control_cancel_request","request_id":"x-1"}
send {"type":"control_request","request_id":"d-1","request":{"subtype":"request_user_dialog"}}
expect ^\{"type":"control_response","response":\{"subtype":"success","request_id":"d-1","response":\{"behavior":"cancelled"\}\}\}$
send {"type":"control_request","request_id":"u-1","request":{"subtype":"mystery"}}
expect ^\{"type":"control_response","response":\{"subtype":"success","request_id":"u-1","response":\{"behavior":"deny","message":"unsupported control_request"\}\}\}$
send {"type":"control_request","request_id":"e-1","request":{"subtype":"elicitation","mode":"weird"}}
expect ^\{"type":"control_response","response":\{"subtype":"success","request_id":"e-1","response":\{"action":"decline"\}\}\}$
send {"type":"result","subtype":"success","is_error":false,"terminal_reason":"completed","num_turns":1}
expect "subtype":"get_context_usage"
hang
)~");
  ASSERT_TRUE(prompt("ask me").ok());
  auto seen = events.until(runtime, "\"type\":\"approval_requested\"");
  // The wire format has no ids, so the question's text and the option's label serve as ids. They
  // must stay unchanged, because the answer sent back is keyed by the question's text.
  EXPECT_NE(
      seen.back().find(
          R"("subject":{"type":"interaction","request":{"kind":"questions","title":"Color","message":null,"questions":[{"id":"Which color?","prompt":"Which color?","options":[{"id":"Red","label":"Red","description":null},{"id":"Blue","label":"Blue","description":"cool"}],"multiple":true,"allow_custom":true,"required":true,"secret":false}])"),
      std::string::npos)
      << seen.back();
  // Selected labels and free text are joined into one string in that order: `Red`, `Blue` and
  // `teal` become `Red, Blue, teal`, which the script matches.
  json::Value answers = json::Value::parse(R"({"answers":{"Which color?":{"selected":["Red","Blue"],"text":"teal"}}})");
  ASSERT_TRUE(respond(approval_id(seen), ap::Allow{ap::OnceScope{}, answers}).ok());
  seen = events.until(runtime, "\"kind\":\"plan\"");
  // The request's description becomes the message of the plan approval. The text given with the
  // denial below goes back to the child word for word.
  EXPECT_NE(seen.back().find(R"("title":"Approve plan","message":"the plan")"), std::string::npos) << seen.back();
  ASSERT_TRUE(respond(approval_id(seen), ap::Deny{"not yet"}).ok());
  // The child cancels `x-1` before anyone answers. The approval still gets a resolution event, so
  // a client does not keep showing a request that is gone, and no answer is written for it.
  seen = events.until(runtime, "\"decision_summary\":\"withdrawn by native client\"");
  const std::string written = dir.path() + "/wd/new.txt";
  // The diff is made from the request's `content`, as `new.txt` is never created. Its header is
  // `--- a/` plus the path, so `substr(1)` drops the path's leading slash to avoid doubling it.
  EXPECT_EQ(count_with(seen, R"("subject":{"type":"file_write","path":")" + written + R"(","diff":{"unified":"--- a/)" +
                                 written.substr(1)),
            1u)
      << EventLog::joined(seen);
  seen = events.until(runtime, "\"type\":\"turn_completed\"");
  EXPECT_EQ(count_with(seen, "claude: unsupported elicitation was declined"), 1u) << EventLog::joined(seen);
  // This batch covers the last three requests. None became an approval; the child was answered
  // without the user.
  EXPECT_EQ(count_with(seen, "approval_requested"), 0u);
}

TEST_F(ClaudeFake, InterruptCancelsQueuedInputAndRewindUsesTheTurnsMessage) {
  // `second` is expected directly after `first`, although a goal is set between them: the goal is
  // held back by the adapter while a turn runs, whereas the prompt is written at once. The 200 ms
  // sleep puts time between the interrupt's answer and the aborted result.
  auto& events = start(R"~(
expect "type":"user".*"text":"first"\}\]\},"uuid":"([^"]+)"
expect "type":"user".*"text":"second"
expect "request_id":"([^"]+)","request":\{"subtype":"interrupt","cancel_queued":true\}
send {"type":"control_response","response":{"subtype":"success","request_id":"$1","response":{"still_queued":[]}}}
sleep 200
send {"type":"result","subtype":"error_during_execution","is_error":true,"terminal_reason":"aborted_streaming","num_turns":1}
expect "request_id":"([^"]+)","request":\{"subtype":"rewind_files","user_message_id":"[-0-9a-f]{36}","dry_run":false\}
send {"type":"control_response","response":{"subtype":"success","request_id":"$1","response":{"canRewind":true}}}
expect "request_id":"([^"]+)","request":\{"subtype":"rewind_files"
send {"type":"control_response","response":{"subtype":"success","request_id":"$1","response":{"canRewind":false,"error":"nothing to undo"}}}
hang
)~");
  ASSERT_TRUE(prompt("first").ok());
  auto started = events.until(runtime, "\"type\":\"turn_started\"");
  // Skips the eight characters of `"turn":"` and takes the 38 of the id.
  const std::string first = started.back().substr(started.back().find("\"turn\":\"") + 8, 38);
  ASSERT_TRUE(rt::block_on(runtime, adapter().set_goal(handle, "  ship it  ")).ok());
  ASSERT_TRUE(prompt("second").ok());
  ASSERT_TRUE(rt::block_on(runtime, adapter().interrupt(handle, true)).ok());
  auto seen = events.until(runtime, "\"error\":\"interrupted\"");
  // The goal never reached the child, so cancelling the queue must say that it was lost. The
  // spaces around the objective were trimmed when it was set.
  EXPECT_EQ(count_with(seen, "`/goal ship it` was not sent: queued input was cancelled"), 1u) << EventLog::joined(seen);
  // The queued prompt ends as `cancelled` and the running one as `interrupted`, so a client can
  // tell a prompt that never ran from one that was stopped.
  EXPECT_EQ(count_with(seen, "\"error\":\"cancelled\""), 1u);
  EXPECT_NE(seen.back().find("\"turn\":\"" + first + "\""), std::string::npos);
  // Rewinding works on a finished turn, even a failed one, because the adapter keeps the uuid it
  // sent with each prompt. The child knows messages by that uuid and not by the adapter's turn id.
  EXPECT_TRUE(rt::block_on(runtime, adapter().rewind(handle, first)).ok());
  // The child answers the request with `success` but says `canRewind: false`. That has to become
  // an error carrying the child's reason, not a silent success.
  auto declined = rt::block_on(runtime, adapter().rewind(handle, first));
  ASSERT_FALSE(declined.ok());
  EXPECT_EQ(declined.error().message(), "claude rewind_files failed: nothing to undo");
  // An unknown turn has no uuid to send, so the call fails in the adapter. The script has no line
  // for a third rewind.
  auto unknown = rt::block_on(runtime, adapter().rewind(handle, "t-nope"));
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.error().message(), "claude: no tracked user-message id for turn t-nope");
}

// The CLI ends a turn interrupted before it reached the API with its sign-in failure and an error result:
// the turn ends interrupted and the prompt is not sent again (the next line the CLI reads is the next
// prompt).
TEST_F(ClaudeFake, AnInterruptedTurnIsNeverSentAgainAfterASignInFailure) {
  auto& events = start(R"~(
expect "type":"user".*"text":"first"
expect "request_id":"([^"]+)","request":\{"subtype":"interrupt","cancel_queued":false\}
send {"type":"assistant","message":{"id":"m-1","type":"message","role":"assistant","content":[{"type":"text","text":"Not logged in · Please run /login"}]},"error":"authentication_failed","parent_tool_use_id":null}
send {"type":"user","message":{"role":"user","content":[{"type":"text","text":"[Request interrupted by user]"}]},"parent_tool_use_id":null}
send {"type":"control_response","response":{"subtype":"success","request_id":"$1","response":{"still_queued":[]}}}
send {"type":"result","subtype":"error_during_execution","is_error":true,"terminal_reason":"aborted_streaming","num_turns":1,"modelUsage":{},"model_usage_since_last_result":{}}
expect "type":"user".*"text":"second".*"uuid":"([^"]+)"
send {"type":"result","subtype":"success","is_error":false,"result":"ok","terminal_reason":"completed","num_turns":1,"user_message_uuids":["$1"]}
expect "subtype":"get_context_usage"
hang
)~");
  auto first = prompt("first");
  ASSERT_TRUE(first.ok());
  ASSERT_TRUE(rt::block_on(runtime, adapter().interrupt(handle, false)).ok());
  auto seen = events.until(runtime, "\"type\":\"turn_failed\"");
  // Neither the sign-in text nor the failure code becomes the turn's error. The
  // `aborted_streaming` reason decides, as the turn was ended by the interrupt.
  EXPECT_EQ(seen.back(), "{\"type\":\"turn_failed\",\"turn\":\"" + first.value() + "\",\"error\":\"interrupted\"}");
  // The sign-in failure is still shown.
  EXPECT_EQ(count_with(seen, "\"message\":\"Not logged in · Please run /login\""), 1u) << EventLog::joined(seen);
  // Past the resend wait: a resend would have reached the script before this prompt.
  events.drain(runtime, 200ms);
  auto second = prompt("second");
  ASSERT_TRUE(second.ok());
  // The comma after the id matters: in `turn_started` the id is the last field and is followed by
  // a brace, so this text first matches the turn's end.
  seen = events.until(runtime, "\"turn\":\"" + second.value() + "\",");
  // The result carries no `modelUsage`, so the usage is null rather than zeros.
  EXPECT_EQ(seen.back(), "{\"type\":\"turn_completed\",\"turn\":\"" + second.value() + "\",\"usage\":null}")
      << EventLog::joined(seen);
}

// Only the CLI's aborted forms end a turn as "interrupted": a turn that fails on its own while an interrupt
// is in flight keeps its own failure text.
TEST_F(ClaudeFake, OnlyAnAbortedResultReadsInterrupted) {
  // The three results differ in what marks them as aborted. The first has the reason `api_error`
  // and keeps its own text, the second has `aborted_tools`, and the third has no reason at all and
  // is recognized by its subtype `error_during_execution`.
  auto& events = start(R"~(
expect "type":"user".*"text":"one"
expect "request_id":"([^"]+)","request":\{"subtype":"interrupt"
send {"type":"control_response","response":{"subtype":"success","request_id":"$1","response":{"still_queued":[]}}}
send {"type":"result","subtype":"success","is_error":true,"terminal_reason":"api_error","result":"Not logged in · Please run /login","num_turns":1}
expect "type":"user".*"text":"two"
expect "request_id":"([^"]+)","request":\{"subtype":"interrupt"
send {"type":"control_response","response":{"subtype":"success","request_id":"$1","response":{"still_queued":[]}}}
send {"type":"result","subtype":"error_during_execution","is_error":true,"terminal_reason":"aborted_tools","num_turns":1}
expect "type":"user".*"text":"three"
expect "request_id":"([^"]+)","request":\{"subtype":"interrupt"
send {"type":"control_response","response":{"subtype":"success","request_id":"$1","response":{"still_queued":[]}}}
send {"type":"result","subtype":"error_during_execution","is_error":true,"num_turns":1}
hang
)~");
  const std::pair<const char*, const char*> cases[] = {
      {"one", "Not logged in · Please run /login"},
      {"two", "interrupted"},
      {"three", "interrupted"},
  };
  // One chat serves all three cases, so each round also shows that the previous interrupt left
  // nothing behind that changes the next turn's error.
  for (const auto& [text, error] : cases) {
    auto turn = prompt(text);
    ASSERT_TRUE(turn.ok());
    ASSERT_TRUE(rt::block_on(runtime, adapter().interrupt(handle, false)).ok());
    auto seen = events.until(runtime, "\"type\":\"turn_failed\"");
    EXPECT_EQ(seen.back(), "{\"type\":\"turn_failed\",\"turn\":\"" + turn.value() + "\",\"error\":\"" + error + "\"}")
        << text;
  }
}

TEST_F(ClaudeFake, RejectedLimitEndsTheTurnAsRateLimited) {
  // Three lines tell of the limit, with two different reset times: 1700000000 in the limit event
  // and 1700003600 after the bar in the result's text. That makes it visible which one each
  // expected event was built from.
  auto& events = start(R"~(
expect "type":"user".*"uuid":"([^"]+)"
send {"type":"rate_limit_event","rate_limit_info":{"status":"rejected","rateLimitType":"seven_day","resetsAt":1700000000,"unifiedWindows":{"seven_day":{"utilization":1,"resetsAt":1700000000}}}}
send {"type":"assistant","message":{"id":"m9","content":[{"type":"text","text":"limit hit"}]},"error":"rate_limit"}
send {"type":"result","subtype":"success","is_error":true,"terminal_reason":"completed","num_turns":1,"user_message_uuids":["$1"],"result":"Claude AI usage limit reached|1700003600"}
hang
)~");
  ASSERT_TRUE(prompt("go").ok());
  auto seen = events.until(runtime, "\"type\":\"turn_failed\"");
  // The turn's reset time comes from the result's text: 1700003600 seconds become 1700003600000
  // ms. The text names no window, so `window` is null even though the earlier event spoke of
  // `seven_day`. The subtype is `success`, so only `is_error` marks the failure.
  EXPECT_NE(
      seen.back().find(
          R"("error":"Claude AI usage limit reached|1700003600","code":{"type":"rate_limited","resets_at_ms":1700003600000,"window":null})"),
      std::string::npos)
      << seen.back();
  EXPECT_EQ(count_with(seen, R"("payload":{"type":"error","message":"limit hit","recoverable":true})"), 1u);
  // The limit event's own reset time goes to the usage report, also in milliseconds, and
  // `seven_day` is shown as the weekly window.
  EXPECT_EQ(count_with(seen, "\"weekly_resets_at_ms\":1700000000000"), 1u) << EventLog::joined(seen);
}

TEST_F(ClaudeFake, PromptsTheCliMergesEndWithTheTurnThatRanThem) {
  // The child reads all three prompts before it answers the first. The other two are therefore
  // already written and waiting when the test plays the merged result for them.
  auto& events = start(R"~(
expect "type":"user".*"uuid":"([^"]+)"
expect "type":"user"
expect "type":"user"
send {"type":"result","subtype":"success","is_error":false,"terminal_reason":"completed","num_turns":1,"user_message_uuids":["$1"],"queued_turn_count":0}
expect "subtype":"get_context_usage"
hang
)~");
  ASSERT_TRUE(prompt("one").ok());
  auto second = prompt("two");
  auto third = prompt("three");
  ASSERT_TRUE(second.ok() && third.ok());
  // A merged result names the uuids the adapter wrote; the script cannot know them, so the test stands in
  // for the CLI with them. The first result may already have started the second turn: read by turn id.
  const std::string t2 = *second, t3 = *third;
  const auto [u2, u3] = on_chat_now([t2, t3](const SharedPtr& sh) {
    return std::pair{sh->turns.uuids[t2], sh->turns.uuids[t3]};
  });
  // With an empty uuid the merged result would name no prompt of the adapter, and the waits below
  // would fail for a reason hard to see.
  ASSERT_FALSE(u2.empty() || u3.empty());
  // Turns run in the order of their prompts, and the second is announced only once the first has
  // ended. Waiting for it ensures that the merged result meets a running second turn.
  auto seen = events.until(runtime, "\"type\":\"turn_started\",\"turn\":\"" + t2 + "\"");
  EXPECT_EQ(count_with(seen, "\"type\":\"turn_completed\""), 1u) << EventLog::joined(seen);
  control::Frame merged;
  // Set by hand because this frame does not come through the parser that normally derives the kind
  // from the line.
  merged.kind = control::FrameKind::result;
  // modelUsage is the process's running total; the turn used what came since the last result.
  merged.body = json::Value::parse(
      R"({"type":"result","subtype":"success","is_error":false,"terminal_reason":"completed","num_turns":1,"queued_turn_count":0,"user_message_uuids":[")" +
      u2 + R"(",")" + u3 + R"("],"modelUsage":{"m":{"inputTokens":800,"outputTokens":40}},)" +
      R"("model_usage_since_last_result":{"m":{"inputTokens":300,"outputTokens":15}}})");
  // Frames change the chat's state, so this one is handled on the strand like those read from the
  // child. The lambda holds its own copy of the frame.
  on_chat_now([merged](const SharedPtr& sh) { handle_frame(sh, merged, "raw"); });
  seen = events.until(runtime, "\"type\":\"turn_completed\",\"turn\":\"" + t3 + "\"");
  EXPECT_EQ(count_with(seen, "\"type\":\"turn_completed\",\"turn\":\"" + t2 + "\""), 1u) << EventLog::joined(seen);
  // The third prompt never runs alone, yet it gets a start before its end, so a client sees the
  // same pair of events for each prompt.
  EXPECT_EQ(count_with(seen, "\"type\":\"turn_started\",\"turn\":\"" + t3 + "\""), 1u);
  // The usage is reported once, on the turn that ran, with the turn's own figures.
  EXPECT_EQ(count_with(seen, "\"turn\":\"" + t2 + "\",\"usage\":{\"input\":300,\"output\":15,"), 1u)
      << EventLog::joined(seen);
  EXPECT_EQ(seen.back(), "{\"type\":\"turn_completed\",\"turn\":\"" + t3 + "\",\"usage\":null}");
}

TEST_F(ClaudeFake, BackgroundAgentsHoldTheTurnUntilTheyEnd) {
  // Two background tasks are listed, but only the `local_agent` one holds the turn. The second
  // list leaves out `bg1` and keeps the shell task, which is enough for the turn to end. The
  // context-usage `expect` between them places the agent's end after the result has been handled.
  auto& events = start(R"~(
expect "type":"user".*"uuid":"([^"]+)"
send {"type":"system","subtype":"background_tasks_changed","tasks":[{"task_id":"bg1","task_type":"local_agent"},{"task_id":"sh1","task_type":"shell"}]}
send {"type":"result","subtype":"success","is_error":false,"terminal_reason":"completed","num_turns":1,"user_message_uuids":["$1"]}
expect "subtype":"get_context_usage"
send {"type":"system","subtype":"background_tasks_changed","tasks":[{"task_id":"sh1","task_type":"shell"}]}
hang
)~");
  ASSERT_TRUE(prompt("work").ok());
  auto seen = events.until(runtime, "\"type\":\"session_usage\"");
  // The result has arrived and its usage is reported, but the turn must still be open because
  // `bg1` runs.
  EXPECT_EQ(count_with(seen, "turn_completed"), 0u) << EventLog::joined(seen);
  EXPECT_TRUE(adapter().busy_in_background(*handle));
  seen = events.until(runtime, "\"type\":\"turn_completed\"");
  seen = events.until(runtime, R"({"type":"state_changed","state":"idle"})");
  EXPECT_TRUE(adapter().busy_in_background(*handle));  // the shell task still runs
}

// A background agent's report makes the CLI ask the model again with no prompt of ours. When the prompted
// turn already ended, that wake-up is a turn of its own: announced, its items carry its id, and it ends with
// its own usage. When the prompted turn is held for the agent, the wake-up finishes that turn instead.
TEST_F(ClaudeFake, AWakeUpTheCliStartsOnItsOwnIsATurn) {
  // The figures tell the totals apart from the turn's own share. The prompted turn used 100 in and
  // 4 out; the running totals here are 350 and 13, so the wake-up itself used 250 and 9, which
  // `model_usage_since_last_result` states. No prompt uuid is named, since no prompt caused this
  // result.
  const std::string wake_up = R"~(
send {"type":"system","subtype":"task_notification","task_id":"bg1","tool_use_id":"tk","status":"completed","summary":"found it"}
send {"type":"system","subtype":"background_tasks_changed","tasks":[]}
send {"type":"system","subtype":"status","status":"requesting"}
send {"type":"stream_event","event":{"type":"message_start","message":{"id":"m2"}}}
send {"type":"stream_event","event":{"type":"content_block_start","index":0,"content_block":{"type":"text"}}}
send {"type":"stream_event","event":{"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"it is done"}}}
send {"type":"assistant","message":{"id":"m2","content":[{"type":"text","text":"it is done"}]}}
send {"type":"stream_event","event":{"type":"message_stop"}}
send {"type":"result","subtype":"success","is_error":false,"terminal_reason":"completed","num_turns":1,"modelUsage":{"m":{"inputTokens":350,"outputTokens":13}},"model_usage_since_last_result":{"m":{"inputTokens":250,"outputTokens":9}}}
hang
)~";
  for (const bool held : {false, true}) {
    SCOPED_TRACE(held ? "held" : "ended");
    // The prompted turn launches the agent; with `held` the agent still runs at the turn's result.
    const std::string listed = held ? R"([{"task_id":"bg1","task_type":"local_agent"}])" : "[]";
    // The tool result says `async_launched`, so the Task item is not finished by it. Both runs
    // share all lines but the task list before the result, which alone decides whether the turn is
    // held.
    auto& events = start(R"~(
expect "type":"user".*"uuid":"([^"]+)"
send {"type":"system","subtype":"status","status":"requesting"}
send {"type":"stream_event","event":{"type":"message_start","message":{"id":"m1"}}}
send {"type":"stream_event","event":{"type":"content_block_start","index":0,"content_block":{"type":"tool_use","id":"tk","name":"Task","input":{}}}}
send {"type":"assistant","message":{"id":"m1","content":[{"type":"tool_use","id":"tk","name":"Task","input":{"prompt":"dig","run_in_background":true}}]}}
send {"type":"stream_event","event":{"type":"message_stop"}}
send {"type":"user","message":{"content":[{"type":"tool_result","tool_use_id":"tk","content":"Async agent launched"}]},"tool_use_result":{"status":"async_launched"}}
send {"type":"system","subtype":"background_tasks_changed","tasks":)~" +
                         listed + R"~(}
send {"type":"result","subtype":"success","is_error":false,"terminal_reason":"completed","num_turns":2,"user_message_uuids":["$1"],"modelUsage":{"m":{"inputTokens":100,"outputTokens":4}},"model_usage_since_last_result":{"m":{"inputTokens":100,"outputTokens":4}}}
expect "subtype":"get_context_usage"
)~" + wake_up);
    auto prompted = prompt("delegate");
    ASSERT_TRUE(prompted.ok());
    const std::string first = prompted.value();
    // The closing brackets belong to the completed message's content array. The streamed delta has
    // the same words but no `]`, so the wait does not stop at it.
    auto seen = events.until(runtime, "it is done\"}]}}");
    // Read in a second step because, when the turn was not held, the chat may already have gone
    // idle once before the wake-up. The idle state wanted here is the one after the message.
    auto rest = events.until(runtime, R"({"type":"state_changed","state":"idle"})");
    seen.insert(seen.end(), rest.begin(), rest.end());
    const std::string joined = EventLog::joined(seen);
    if (held) {
      // One turn: the prompted one ends once, after the wake-up, with the wake-up's own usage.
      EXPECT_EQ(count_with(seen, "\"type\":\"turn_started\""), 1u) << joined;
      // Had the turn ended at its result as well, this count would be two or the usage below would
      // be 100 and 4.
      EXPECT_EQ(count_with(seen, "{\"type\":\"turn_completed\",\"turn\":\"" + first + "\""), 1u) << joined;
      EXPECT_EQ(count_with(seen, R"("usage":{"input":250,"output":9,)"), 1u) << joined;
      EXPECT_EQ(count_with(seen, "\"turn\":\"" + first + "\",\"payload\":{\"type\":\"agent_message\""), 1u) << joined;
      // The next round starts another chat in the same fixture, so this one is ended here and not
      // left to `TearDown`, which knows only the last handle.
      ASSERT_TRUE(rt::block_on(runtime, adapter().shutdown(handle)).ok());
      handle.reset();
      continue;
    }
    // Two turns: the prompted one ends at its result; the wake-up opens a fresh one.
    ASSERT_EQ(count_with(seen, "\"type\":\"turn_started\""), 2u) << joined;
    // The wake-up's id is made by the adapter and returned by no call, so it is taken from the one
    // `turn_started` that does not carry the prompted turn's id.
    std::string second;
    for (const auto& e : seen)
      if (e.find("\"type\":\"turn_started\"") != std::string::npos && e.find(first) == std::string::npos)
        second = e.substr(e.find("\"turn\":\"") + 8, 38);
    ASSERT_FALSE(second.empty()) << joined;
    // Gives the position of the first matching event, or `seen.size()` when there is none.
    auto at = [&](const std::string& needle) {
      for (std::size_t i = 0; i < seen.size(); ++i)
        if (seen[i].find(needle) != std::string::npos) return i;
      return seen.size();
    };
    const std::size_t first_end = at("{\"type\":\"turn_completed\",\"turn\":\"" + first + "\"");
    const std::size_t second_start = at("{\"type\":\"turn_started\",\"turn\":\"" + second + "\"}");
    const std::size_t message = at("\"turn\":\"" + second + "\",\"payload\":{\"type\":\"agent_message\"");
    const std::size_t second_end = at("{\"type\":\"turn_completed\",\"turn\":\"" + second + "\"");
    EXPECT_LT(first_end, second_start) << joined;
    EXPECT_LT(second_start, message) << joined;
    EXPECT_LT(message, second_end) << joined;
    // The three checks above put the positions in rising order, so if the last one is a real
    // index, all four are. The lookups below depend on it.
    ASSERT_LT(second_end, seen.size()) << joined;
    EXPECT_NE(seen[first_end].find(R"("usage":{"input":100,"output":4,)"), std::string::npos) << seen[first_end];
    EXPECT_NE(seen[second_end].find(R"("usage":{"input":250,"output":9,)"), std::string::npos) << seen[second_end];
    // No item of the wake-up is left without its turn.
    EXPECT_EQ(count_with(seen, "\"turn\":\"\""), 0u) << joined;
    EXPECT_FALSE(adapter().busy_in_background(*handle));
    ASSERT_TRUE(rt::block_on(runtime, adapter().shutdown(handle)).ok());
    handle.reset();
  }
}

// A handle dropped without a shutdown (a caller that gave up on the chat) still ends the chat's event
// stream, so nothing waits on it for good.
TEST_F(ClaudeFake, DroppingTheHandleEndsTheStream) {
  // The script just hangs, so the child never closes its output by itself. The end of the stream
  // can only come from the handle's release.
  auto& events = start("hang\n");
  handle.reset();
  // The five seconds are an upper limit for waiting; the check that matters is that the stream has
  // ended, not that it fell silent.
  events.drain(runtime, 5000ms);
  EXPECT_TRUE(events.ended());
}

// A dropped handle's killed child is reaped by a task of the adapters' reap group, so joining that group
// leaves neither the task nor a zombie behind.
TEST_F(ClaudeFake, ADroppedHandlesChildIsReapedByItsOwnedTask) {
  (void)start("hang\n");
  // Read before the handle is dropped, as the process id is only reachable through it.
  const auto pid = static_cast<pid_t>(*handle->root_pid());
  handle.reset();
  // Waits until the reap tasks are finished. Checking the process earlier would race with the task
  // that collects it.
  rt::block_on(runtime, opts.reaps->drain());
  EXPECT_EQ(opts.reaps->size(), 0u);
  errno = 0;
  // Signal 0 delivers nothing and only asks whether the process exists. A zombie still counts as
  // existing, so failure with `ESRCH` proves that the child was collected, not merely killed.
  EXPECT_EQ(::kill(pid, 0), -1) << "the child is still there (a zombie: never reaped)";
  EXPECT_EQ(errno, ESRCH);
}

// The chat's own tasks (here the wait for a context-usage answer that never comes) end with its handle: a
// shutdown stops them, and a dropped handle lets the chat's state go at once instead of when they time out.
TEST_F(ClaudeFake, TheChatsTasksEndWithItsHandle) {
  const std::string unanswered = R"~(
expect "type":"user".*"uuid":"([^"]+)"
send {"type":"result","subtype":"success","is_error":false,"terminal_reason":"completed","num_turns":1,"user_message_uuids":["$1"]}
expect "subtype":"get_context_usage"
hang
)~";
  for (const bool shut_down : {true, false}) {
    SCOPED_TRACE(shut_down ? "shut down" : "dropped");
    auto& events = start(unanswered);
    ASSERT_TRUE(prompt("go").ok());
    (void)events.until(runtime, "\"type\":\"turn_completed\"");
    // A reference into the handle, so it may be used only until the `reset` below. That is why the
    // checks after the shutdown come before it.
    rt::TaskGroup& tasks = *own_handle<ClaudeHandle>(*handle, "test").tasks;
    // The turn's end is announced before the usage request is necessarily under way, so the single
    // waiting task may appear a moment later.
    ASSERT_TRUE(qz::testing::eventually([&] { return tasks.size() == 1; }));
    // Weak, so that the test does not keep alive what it wants to see released. The strong pointer
    // from `shared()` is gone at the end of this statement.
    std::weak_ptr<Shared> state = shared();
    if (shut_down) {
      ASSERT_TRUE(rt::block_on(runtime, adapter().shutdown(handle)).ok());
      EXPECT_TRUE(tasks.stopped());
      // The shutdown returns only after the task has ended; nothing is left to stop once the
      // handle goes.
      EXPECT_EQ(tasks.size(), 0u);
    }
    handle.reset();
    // `log` still exists at this point, so the check also shows that an open event stream does not
    // hold the chat's state.
    EXPECT_TRUE(qz::testing::eventually([&] { return state.expired(); }));
  }
}

TEST_F(ClaudeFake, TheChildsDeathFailsItsTurnsAndEndsTheStream) {
  // The child closes its output but keeps running, so the adapter has to judge by the closed
  // stream and not by an exit. The stderr lines include trailing spaces and a blank line to test
  // the trimming.
  auto& events = start(R"~(
expect "type":"user"
stderr first line
stderr boom  
stderr    
stderr done
close_stdout
hang
)~");
  ASSERT_TRUE(prompt("go").ok());
  auto seen = events.until(runtime, "\"type\":\"turn_failed\"");
  // Trailing spaces are cut and the blank line is dropped, which leaves three lines. The doubled
  // backslashes are there because the comparison is with JSON text, where a newline is written as
  // `\n`.
  const std::string why =
      "claude exited unexpectedly (stdout closed); its stderr ended with:\\nfirst line\\nboom\\ndone";
  EXPECT_NE(seen.back().find("\"error\":\"" + why + "\""), std::string::npos) << seen.back();
  // After the failed turn come exactly two events: the same text once as a notice for the whole
  // chat, then `idle`. Then the stream ends.
  auto rest = events.drain(runtime);
  EXPECT_EQ(rest, (std::vector<std::string>{R"({"type":"notice","level":"error","message":")" + why + "\"}",
                                            R"({"type":"state_changed","state":"idle"})"}));
  EXPECT_TRUE(events.ended());
  // Nothing waits for a child that is gone.
  auto late = prompt("again");
  ASSERT_FALSE(late.ok());
  EXPECT_EQ(late.error().message(), "claude process writer channel closed");
  // An interrupt normally waits for the child's answer. Here it fails at once with the writer's
  // error instead of running into the request timeout.
  auto r = rt::block_on(runtime, adapter().interrupt(handle, false));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "claude process writer channel closed");
}

// The CLI runs shell commands in sessions of their own, which the end of its process group does not reach:
// however the child ends (killed, shut down, its handle dropped), what it left running ends with it.
TEST_F(ClaudeFake, CommandsTheChildRunsInSessionsOfTheirOwnEndWithIt) {
  // Gone, or a zombie left for its new parent to reap.
  auto ended = [](int pid) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
    std::string stat;
    if (!std::getline(f, stat)) return true;
    // The second field is the program's name in parentheses, which may itself hold spaces or a
    // `)`, so the search starts from the end. In `123 (sh) Z 1` the last `)` is at 7 and the state
    // letter two further on, at 9.
    auto close = stat.rfind(')');
    return close == std::string::npos || close + 2 >= stat.size() || stat[close + 2] == 'Z' || stat[close + 2] == 'X';
  };
  enum class End { killed, shut_down, dropped };
  for (const End end : {End::killed, End::shut_down, End::dropped}) {
    const char* name = end == End::killed ? "killed" : end == End::shut_down ? "shut down" : "dropped";
    SCOPED_TRACE(name);
    // One file per round, so that a round can never read the process id left by the one before.
    const std::string pidfile = dir / ("own-session-" + std::to_string(static_cast<int>(end)) + ".pid");
    auto& events = start("grandchild " + pidfile + " own_session\nhang\n");
    int pid = 0;
    ASSERT_TRUE(qz::testing::eventually([&] {
      std::ifstream f(pidfile);
      return static_cast<bool>(f >> pid);
    }));
    // Guards the `kill` calls: 0 and negative numbers address whole groups of processes, and 1 is
    // the init process.
    ASSERT_GT(pid, 1);
    EXPECT_FALSE(ended(pid));
    if (end == End::killed) {
      // The minus sign sends the signal to the child's process group. The grandchild has its own
      // session and is not reached, so its end has to come from the adapter. Waiting for the error
      // notice makes sure that the adapter has noticed the death before the handle goes.
      ASSERT_TRUE(handle->root_pid());
      ::kill(-static_cast<pid_t>(*handle->root_pid()), SIGKILL);
      (void)events.until(runtime, "\"type\":\"notice\",\"level\":\"error\"");
    } else if (end == End::shut_down) {
      ASSERT_TRUE(rt::block_on(runtime, adapter().shutdown(handle)).ok());
    }
    handle.reset();
    EXPECT_TRUE(qz::testing::eventually([&] { return ended(pid); }, 20s)) << "pid " << pid << " still runs";
    // Cleans up when the check above fails, so that a failed run leaves no process behind.
    if (!ended(pid)) ::kill(pid, SIGKILL);
  }
}

TEST_F(ClaudeFake, AnUnparseableLineIsSkipped) {
  // The first bad line is no JSON at all, the second is valid JSON without a `type`. Neither may
  // stop the reader, which the message after them shows.
  auto& events = start(R"~(
expect "type":"user"
send not json
send {"no":"type"}
send {"type":"assistant","message":{"id":"z","content":[{"type":"text","text":"still here"}]}}
hang
)~");
  ASSERT_TRUE(prompt("go").ok());
  auto seen = events.until(runtime, "still here");
  EXPECT_EQ(count_with(seen, "item_completed"), 1u);
}

TEST_F(ClaudeFake, ChatFolderFilesAreOwnerOnlyAndEmptyConfigFolderIsNeverPassed) {
  // Takes effect because the adapter is not built before the `start` call further down.
  opts.timings.control_request = 300ms;
  const std::string chat = dir / "chat";
  // The child reports its own environment: each `${json_env:NAME}` puts a variable's value into a
  // command name, and command names can be read from the capabilities. The argument pattern allows
  // no `{`, so the server list must be passed as a file and not as inline JSON.
  auto s = spec(R"~(
expect_args .* --mcp-config=[^ {]+claude-mcp\.json
expect "request_id":"([^"]+)","request":\{"subtype":"initialize"
send {"type":"control_response","response":{"subtype":"success","request_id":"$1","response":{"commands":[{"name":${json_env:CLAUDE_CONFIG_DIR}},{"name":${json_env:CLAUDE_CODE_PROJECT_DIR_NAME}},{"name":${json_env:CLAUDE_CODE_ENABLE_SDK_FILE_CHECKPOINTING}},{"name":${json_env:COLLAB_TOKEN}},{"name":${json_env:EXTRA}}]}}}
expect "request_id":"([^"]+)","request":\{"subtype":"get_settings"
send {"type":"control_response","response":{"subtype":"success","request_id":"$1","response":{}}}
hang
)~");
  // Both folders lie in `chat`, which does not exist yet. The adapter has to create what it needs
  // there, and it puts `claude-mcp.json` beside them.
  s.claude_config_dir = fs::path(chat) / "claude";
  s.checkpoint_dir = fs::path(chat) / "checkpoints.git";
  s.env.push_back({"EXTRA", "from spec"});
  s.mcp_servers = {{"quillory", "/bin/collab", {"--serve"}, {{"COLLAB_TOKEN", "secret-token"}}}};
  auto h = rt::block_on(runtime, adapter().start(s));
  ASSERT_TRUE(h.ok()) << h.error().to_string();
  handle = std::move(h).value();
  auto caps = adapter().capabilities(*handle);
  std::vector<std::string> names;
  for (const auto& c : caps.commands) names.push_back(c.name);
  // Command names lose their leading slashes.
  EXPECT_EQ(names, (std::vector<std::string>{chat.substr(1) + "/claude", "qz-" + s.session_id, "1", "secret-token",
                                             "from spec"}));
  EXPECT_TRUE(caps.collab);
  // Only the owner may enter the folder (0700) or read and write the file (0600).
  EXPECT_EQ(fs::status(chat + "/claude").permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_EQ(fs::status(chat + "/claude-mcp.json").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  // The token is missing from the file on purpose of the check: the environment list above shows
  // that it reaches the child as a variable instead.
  EXPECT_EQ(qz::testing::read_file(chat + "/claude-mcp.json"),
            R"({"mcpServers":{"quillory":{"command":"/bin/collab","args":["--serve"]}}})");
  (void)rt::block_on(runtime, adapter().shutdown(handle));
  handle.reset();

  // An empty configuration folder, from the launch description or its environment pairs, never reaches the child.
  auto e = spec(R"~(
expect "request_id":"([^"]+)","request":\{"subtype":"initialize"
send {"type":"control_response","response":{"subtype":"success","request_id":"$1","response":{"commands":[{"name":${json_env:CLAUDE_CONFIG_DIR}},{"name":"end"}]}}}
expect "request_id":"([^"]+)","request":\{"subtype":"get_settings"
send {"type":"control_response","response":{"subtype":"success","request_id":"$1","response":{}}}
hang
)~");
  // Both ways of giving a folder are used with an empty value at once, so either one getting
  // through would show.
  e.claude_config_dir = fs::path();
  e.env.push_back({"CLAUDE_CONFIG_DIR", ""});
  auto eh = rt::block_on(runtime, adapter().start(e));
  ASSERT_TRUE(eh.ok()) << eh.error().to_string();
  handle = std::move(eh).value();
  caps = adapter().capabilities(*handle);
  // The first command takes its name from the variable. It got none and is left out of the list,
  // so only `end` remains.
  ASSERT_EQ(caps.commands.size(), 1u);
  EXPECT_EQ(caps.commands[0].name, "end");
}

TEST_F(ClaudeFake, AnAbandonedProbeEndsItsChild) {
  const std::string pidfile = dir / "probe.pid";
  std::string script = dir / "probe-script";
  // The child answers `initialize` but never the settings request that follows, so the probe is
  // stuck halfway when the time limit cuts it off.
  qz::testing::write_file(script, R"~(
write_pid )~" + pidfile + R"~(
expect "request_id":"([^"]+)","request":\{"subtype":"initialize"
send {"type":"control_response","response":{"subtype":"success","request_id":"$1","response":{}}}
hang
)~");
  session_spec::EnvPairs env = {{"QZ_FAKE_SCRIPT", script}};
  std::filesystem::path wd = dir.path() + "/wd";
  // There are two results inside each other: the outer one is from the time limit and the inner
  // one from the probe. The lambda captures by reference, which holds because `block_on` does not
  // return before the coroutine has ended.
  auto r = rt::block_on(runtime, [&]() -> rt::awaitable<Result<Result<protocol::session::ModelCatalog>>> {
    auto probe = run_probe(opts, env, wd);
    auto p = co_await rt::with_timeout(300ms, std::move(probe));
    co_return p;
  });
  // The outer result failed, which means the time ran out and the probe was dropped, not that the
  // probe itself reported an error.
  ASSERT_FALSE(r.ok());
  const pid_t pid = std::stoi(qz::testing::read_file(pidfile));
  bool gone = false;
  // Gives the child up to 200 times 10 ms, two seconds, to vanish. As signal 0 still finds a
  // zombie, the loop ends only when the child has also been reaped.
  for (int i = 0; i < 200 && !gone; ++i) {
    gone = ::kill(pid, 0) != 0;
    if (!gone) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(gone) << "the abandoned probe's child " << pid << " still runs";
  // A probe cut off halfway must leave no entry, or later chats in this folder would start from an
  // incomplete catalog.
  EXPECT_FALSE(opts.probe_cache->find(dir.path() + "/wd").has_value());
}

TEST_F(ClaudeFake, ProbeAsksEachModelsDefaultEffortAndCachesTheCatalog) {
  std::string script = dir / "probe-script";
  // Keeps the `initialize` part of `kStart` and replaces its settings part. The settings first
  // show `claude-h-1` without an effort; then the probe switches to `opus` and asks again to learn
  // that model's default. No switch to `haiku` is scripted, since it offers no effort levels.
  qz::testing::write_file(
      script,
      kStart.substr(0, kStart.find("expect \"request_id\":\"([^\"]+)\",\"request\":\\{\"subtype\":\"get_settings\"")) +
          R"~(
expect "request_id":"([^"]+)","request":\{"subtype":"get_settings"\}
send {"type":"control_response","response":{"subtype":"success","request_id":"$1","response":{"applied":{"model":"claude-h-1"}}}}
expect "request_id":"([^"]+)","request":\{"subtype":"apply_flag_settings","settings":\{"model":"opus"\}\}
send {"type":"control_response","response":{"subtype":"success","request_id":"$1","response":{}}}
expect "request_id":"([^"]+)","request":\{"subtype":"get_settings"\}
send {"type":"control_response","response":{"subtype":"success","request_id":"$1","response":{"applied":{"model":"claude-x-1","effort":"high"}}}}
hang
)~");
  // A folder written with a trailing or doubled separator is one cache entry.
  auto r = rt::block_on(runtime, run_probe(opts, {{"QZ_FAKE_SCRIPT", script}}, dir.path() + "/wd/"));
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  auto cached = opts.probe_cache->find(dir.path() + "//wd");
  ASSERT_TRUE(cached.has_value());
  EXPECT_EQ(*cached, r.value());
  // The default model is the one in force before the probe switched models, given by its catalog
  // name `haiku`. The later answer for `opus` must not replace it.
  EXPECT_EQ(r.value().default_model, std::optional<std::string>("haiku"));
  ASSERT_EQ(r.value().models.size(), 2u);
  EXPECT_EQ(r.value().models[0].default_effort, std::optional<std::string>("high"));
  EXPECT_EQ(r.value().models[1].default_effort, std::nullopt);

  // A chat started in that folder merges the cached defaults, without an event of its own.
  auto h = rt::block_on(
      runtime,
      adapter().start(
          spec(kStart.substr(
                   0, kStart.find("expect \"request_id\":\"([^\"]+)\",\"request\":\\{\"subtype\":\"get_settings\"")) +
               R"~(
expect "request_id":"([^"]+)","request":\{"subtype":"get_settings"\}
send {"type":"control_response","response":{"subtype":"success","request_id":"$1","response":{"applied":{"model":"claude-h-1"}}}}
hang
)~")));
  ASSERT_TRUE(h.ok()) << h.error().to_string();
  handle = std::move(h).value();
  // This chat's own settings answer names no effort and no `opus`, so `high` can only come from
  // the probe's cached catalog.
  EXPECT_EQ(adapter().capabilities(*handle).model_options[0].default_effort, std::optional<std::string>("high"));
}

TEST_F(ClaudeFake, FormsCancelledTurnsTitlesAndGoals) {
  // The Bash request has neither a tool id nor suggestions, which shows that both may be absent.
  // After the goal calls that fail, the next prompt line expected is `/goal Clear`, so a rejected
  // goal that was still sent would break the script.
  auto& events = start(R"~(
expect "type":"user"
send {"type":"control_request","request_id":"e-1","request":{"subtype":"elicitation","display_name":"Ignored","title":"Sign up","message":"Fill it","requested_schema":{"type":"object","properties":{"name":{"type":"string"}}}}}
expect ^\{"type":"control_response","response":\{"subtype":"success","request_id":"e-1","response":\{"action":"accept","content":\{"name":"x"\}\}\}\}$
send {"type":"control_request","request_id":"c-1","request":{"subtype":"can_use_tool","tool_name":"Bash","input":{"command":"rm -rf build"}}}
expect ^\{"type":"control_response","response":\{"subtype":"success","request_id":"c-1","response":\{"behavior":"deny","message":"turn cancelled"\}\}\}$
expect "request_id":"([^"]+)","request":\{"subtype":"interrupt","cancel_queued":false\}
send {"type":"control_response","response":{"subtype":"success","request_id":"$1","response":{"still_queued":[]}}}
send {"type":"result","subtype":"error_during_execution","is_error":true,"terminal_reason":"aborted_streaming","num_turns":1}
expect "request_id":"([^"]+)","request":\{"subtype":"generate_session_title","description":"fix the build","persist":false\}
send {"type":"control_response","response":{"subtype":"success","request_id":"$1","response":{"title":"  Fix the build  "}}}
expect "request_id":"([^"]+)","request":\{"subtype":"generate_session_title"
send {"type":"control_response","response":{"subtype":"success","request_id":"$1","response":{"title":"   "}}}
expect "type":"user","message":\{"role":"user","content":\[\{"type":"text","text":"/goal Clear"\}\]\}
hang
)~");
  ASSERT_TRUE(prompt("go").ok());
  auto seen = events.until(runtime, "\"type\":\"approval_requested\"");
  // The form's `title` is used and `display_name` is passed over, hence the value `Ignored` in the
  // script.
  EXPECT_NE(seen.back().find(R"("request":{"kind":"form","title":"Sign up","message":"Fill it")"), std::string::npos)
      << seen.back();
  // The user's `fields` object goes back to the child as `content`, with the action `accept`.
  ASSERT_TRUE(
      respond(approval_id(seen), ap::Allow{ap::OnceScope{}, json::Value::parse(R"({"fields":{"name":"x"}})")}).ok());
  seen = events.until(runtime, "\"type\":\"command\"");
  // Cancelling does two things in order: the open request is denied with `turn cancelled`, then
  // the turn is interrupted. The child is waiting for the permission answer, so that one goes
  // first. Queued input is not cancelled.
  ASSERT_TRUE(respond(approval_id(seen), ap::CancelTurn{}).ok());
  seen = events.until(runtime, "\"error\":\"interrupted\"");
  auto title = rt::block_on(runtime, adapter().generate_title(handle, "fix the build"));
  ASSERT_TRUE(title.ok()) << title.error().to_string();
  EXPECT_EQ(title.value(), std::optional<std::string>("Fix the build"));
  // A title of spaces only is empty after trimming. That is a valid answer meaning no title, not
  // an error.
  auto blank = rt::block_on(runtime, adapter().generate_title(handle, "again"));
  ASSERT_TRUE(blank.ok());
  EXPECT_EQ(blank.value(), std::nullopt);
  // Both are refused before anything is sent. An empty objective would turn the line into plain
  // `/goal`, which reads the goal, and `clear` would not be an objective either. The comparison
  // minds case, so `Clear` below passes.
  for (const char* objective : {"   ", " clear "}) {
    auto r = rt::block_on(runtime, adapter().set_goal(handle, objective));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "claude: a goal needs an objective");
  }
  ASSERT_TRUE(rt::block_on(runtime, adapter().set_goal(handle, "Clear")).ok());
  seen = events.until(runtime, "\"type\":\"turn_started\"");
}

TEST_F(ClaudeFake, AResumeReadsTheGoalThroughAHiddenCommand) {
  const std::string id = text::uuid_v4();
  // The `$` after the id demands that `--resume` and its value are the last arguments. The final
  // `/goal` is expected but not answered, so that the hidden command is still pending when the
  // test looks for it.
  auto& events = resume(id, R"~(
expect_args .* --resume )~" + id +
                                R"~($
)~" + kStart + R"~(
expect "type":"user","message":\{"role":"user","content":\[\{"type":"text","text":"/goal"\}\]\}.*"uuid":"([^"]+)"
send {"type":"assistant","message":{"id":"g","content":[{"type":"text","text":"Goal active: ship it (2 checks)"}]},"local_command_run":{"command":"goal"}}
send {"type":"result","subtype":"success","is_error":false,"terminal_reason":"completed","num_turns":1,"user_message_uuids":["$1"]}
expect "type":"user".*"text":"hello".*"uuid":"([^"]+)"
send {"type":"assistant","message":{"id":"h","content":[{"type":"text","text":"hi"}]}}
send {"type":"result","subtype":"success","is_error":false,"terminal_reason":"completed","num_turns":1,"user_message_uuids":["$1"]}
expect "subtype":"get_context_usage"
expect "type":"user","message":\{"role":"user","content":\[\{"type":"text","text":"/goal"\}\]\}
hang
)~");
  auto seen = events.until(runtime, "\"type\":\"session_goal\"");
  // The child says `Goal active: ship it (2 checks)`. The lead-in and the bracketed count are cut
  // off, which leaves `ship it`.
  EXPECT_NE(seen.back().find(R"("objective":"ship it")"), std::string::npos) << seen.back();
  // The hidden command's turn shows nothing else.
  seen = events.drain(runtime, 200ms);
  EXPECT_EQ(count_with(seen, "turn_"), 0u) << EventLog::joined(seen);
  EXPECT_EQ(count_with(seen, "item_"), 0u);
  auto turn = rt::block_on(runtime, adapter().prompt(handle, {protocol::items::TextBlock{"hello"}}));
  ASSERT_TRUE(turn.ok());
  seen = events.until(runtime, "\"type\":\"turn_completed\"");
  EXPECT_EQ(count_with(seen, "\"type\":\"turn_started\""), 1u);
  // The prompt answers the id its turn events carry.
  EXPECT_GE(count_with(seen, "\"turn\":\"" + *turn + "\""), 2u) << EventLog::joined(seen);
  // With a goal set, each visible turn's end reads it again, hidden.
  auto hidden_pending = [this] { return on_chat_now([](const SharedPtr& sh) { return sh->turns.hidden_pending; }); };
  // The hidden command goes out some time after the visible turn's end, so this looks for up to
  // 200 times 5 ms, one second.
  for (int i = 0; i < 200 && !hidden_pending(); ++i) std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(hidden_pending());
}

// A command given while the resume's hidden /goal runs waits for it, then goes out.
TEST_F(ClaudeFake, ACommandGivenWhileTheHiddenGoalRunsIsSentWhenItEnds) {
  // The one-second sleep keeps the hidden command running long enough for the test's prompt to
  // arrive meanwhile. No goal is set, so no further `/goal` follows the visible turn.
  auto& events = resume(text::uuid_v4(), kStart + R"~(
expect "type":"user","message":\{"role":"user","content":\[\{"type":"text","text":"/goal"\}\]\}.*"uuid":"([^"]+)"
sleep 1000
send {"type":"assistant","message":{"id":"g","content":[{"type":"text","text":"No goal set"}]},"local_command_run":{"command":"goal"}}
send {"type":"result","subtype":"success","is_error":false,"terminal_reason":"completed","num_turns":1,"user_message_uuids":["$1"]}
expect "type":"user","message":\{"role":"user","content":\[\{"type":"text","text":"/review 12"\}\]\}.*"uuid":"([^"]+)"
send {"type":"assistant","message":{"id":"r","content":[{"type":"text","text":"reviewed"}]}}
send {"type":"result","subtype":"success","is_error":false,"terminal_reason":"completed","num_turns":1,"user_message_uuids":["$1"]}
hang
)~");
  // `resume` returns while the hidden command still runs. Without this check the test could pass
  // without ever making the prompt wait.
  ASSERT_TRUE(on_chat_now([](const SharedPtr& sh) { return sh->turns.hidden_pending; }))
      << "the prompt below must come while the hidden command runs";
  auto turn = rt::block_on(runtime, adapter().prompt(handle, {protocol::items::TextBlock{"/review 12"}}));
  ASSERT_TRUE(turn.ok()) << turn.error().to_string();
  // The hidden command's turn shows no events, so the first completion seen belongs to `/review
  // 12`.
  auto seen = events.until(runtime, "\"type\":\"turn_completed\"");
  EXPECT_EQ(count_with(seen, "\"type\":\"turn_started\",\"turn\":\"" + *turn + "\""), 1u) << EventLog::joined(seen);
}

// A settings answer of another shape than expected gives no model hint, and the start goes on.
TEST_F(ClaudeFake, ASettingsAnswerOfAnotherShapeStillStarts) {
  // Cuts `kStart` right after the line that expects the settings request, so each round can add an
  // answer of its own.
  const std::string init = kStart.substr(0, kStart.find("send", kStart.find("get_settings")));
  // In the first answer `effective` is a list instead of an object; in the second it is an object
  // whose `model` is not a string. The `applied` part is well formed in both, and the model `opus`
  // is still found from it.
  for (const char* answer : {R"({"effective":["x"],"applied":{"model":"claude-x-1"}})",
                             R"({"effective":{"model":{"id":1}},"applied":{"model":"claude-x-1"}})"}) {
    auto h = rt::block_on(
        runtime,
        adapter().start(
            spec(init +
                 R"~(send {"type":"control_response","response":{"subtype":"success","request_id":"$1","response":)~" +
                 answer + "}}\nhang\n")));
    ASSERT_TRUE(h.ok()) << answer << ": " << h.error().to_string();
    // Kept in a local variable and shut down in the same round, so the fixture's `handle` stays
    // empty and `TearDown` has nothing to end.
    auto started = std::move(h).value();
    EventLog events(adapter().events(*started));
    EXPECT_EQ(count_with(events.drain(runtime, 100ms), R"({"type":"session_model","model":"opus"})"), 1u) << answer;
    (void)rt::block_on(runtime, adapter().shutdown(started));
  }
}

TEST_F(ClaudeFake, BackgroundTaskCompletesWithItsNotification) {
  // Two tools run in one message. The Task's result only says that it was launched, so its item
  // stays open until the notification; the Write is refused. A second notification for the same
  // Task follows to show that a closed item is not completed again.
  auto& events = start(R"~(
expect "type":"user"
send {"type":"assistant","message":{"id":"m","content":[{"type":"tool_use","id":"tk","name":"Task","input":{"prompt":"dig"}},{"type":"tool_use","id":"wr","name":"Write","input":{"file_path":"f.txt","content":"x\n"}}]}}
send {"type":"user","message":{"content":[{"type":"tool_result","tool_use_id":"tk","content":"launched"}]},"tool_use_result":{"status":"async_launched"}}
send {"type":"user","message":{"content":[{"type":"tool_result","tool_use_id":"wr","content":"denied","is_error":true}]}}
send {"type":"system","subtype":"task_notification","tool_use_id":"tk","status":"completed","summary":"found it"}
send {"type":"system","subtype":"task_notification","tool_use_id":"tk","status":"completed","summary":"again"}
hang
)~");
  ASSERT_TRUE(prompt("go").ok());
  auto seen = events.until(runtime, "found it");
  // The same payload appears twice, once when the item starts and once when it completes.
  // `applied` is false both times: first because the tool has not run yet, then because its result
  // is an error.
  EXPECT_EQ(
      count_with(seen,
                 R"("payload":{"type":"file_change","path":"f.txt","paths":["f.txt"],"diff":{"unified":"--- a/f.txt)"),
      2u)
      << EventLog::joined(seen);
  EXPECT_EQ(count_with(seen, R"("applied":false})"), 2u);
  // The output is the notification's summary. The text `launched` from the earlier tool result
  // must not end up there.
  EXPECT_NE(
      seen.back().find(
          R"("payload":{"type":"tool_call","name":"Task","input":{"prompt":"dig"},"output":"found it","kind":"task","presentation":null})"),
      std::string::npos)
      << seen.back();
  EXPECT_EQ(count_with(events.drain(runtime, 100ms), "again"), 0u);
}

}  // namespace
}  // namespace qz::adapters::agents::claude::adapter
