// The ACP adapter's pure mappings: tool calls to items (one table), permission subjects and options,
// stop reasons and usage, commands, prompts to ACP content, elicitation and Cursor answers.

#include <gtest/gtest.h>

#include "adapters/agents/acp/cursor_map.hpp"
#include "adapters/agents/acp/map.hpp"
#include "support/json/json.hpp"
#include "support/json/writer.hpp"

namespace qz::adapters::agents::acp::map {
namespace {

using json::Value;
namespace ap = protocol::approvals;

// Takes the value without looking for an error, so it is meant for literals that are valid JSON.
Value parse(const std::string& s) { return json::parse(s).value(); }
// Turns an item into its full JSON text, so that a comparison also covers members that are null or
// empty and the order they are written in.
std::string text(const items::ItemPayload& p) { return json::to_text(p); }

// Each case gives the agent's tool call, the subagent flag, which the caller works out beforehand,
// and the complete item expected.
TEST(AcpMap, ToolCallsBecomeItems) {
  struct Case {
    std::string call;
    bool subagent;
    std::string item;
  };
  // The tool name in `_meta` decides on MCP before the title does: `mcp__srv__t` there also
  // replaces the title `run`, while `Bash` there makes `mcp__a` an ordinary call that keeps its
  // title. The prefix needs both underscores, so `mcp__` alone counts and `mcp_x` does not. Kinds
  // the table does not know, such as `teleport`, become `other`. In command output the parts are
  // joined by newlines, a terminal shows as its id and an image is left out. A diff without old
  // text is written as a new file, from `-0,0`.
  const std::vector<Case> cases = {
      // Plain tool calls take their kind from the table.
      {R"({"title":"Read a.txt","kind":"read","rawInput":{"p":1}})", false,
       R"({"type":"tool_call","name":"Read a.txt","input":{"p":1},"output":"","kind":"read","presentation":null})"},
      {R"({"title":"grep","kind":"search"})", false,
       R"({"type":"tool_call","name":"grep","input":null,"output":"","kind":"search","presentation":null})"},
      {R"({"title":"get","kind":"fetch"})", false,
       R"({"type":"tool_call","name":"get","input":null,"output":"","kind":"fetch","presentation":null})"},
      {R"({"title":"hmm","kind":"think"})", false,
       R"({"type":"tool_call","name":"hmm","input":null,"output":"","kind":"other","presentation":null})"},
      {R"({"title":"x","kind":"teleport"})", false,
       R"({"type":"tool_call","name":"x","input":null,"output":"","kind":"other","presentation":null})"},
      // An edit without a diff stays a tool call of kind edit.
      {R"({"title":"Edit","kind":"edit"})", false,
       R"({"type":"tool_call","name":"Edit","input":null,"output":"","kind":"edit","presentation":null})"},
      // Subagents win over everything, MCP names over kinds.
      {R"({"title":"mcp__x__y","kind":"execute"})", true,
       R"({"type":"tool_call","name":"mcp__x__y","input":null,"output":"","kind":"task","presentation":null})"},
      {R"({"title":"mcp__x__y","kind":"execute"})", false,
       R"({"type":"tool_call","name":"mcp__x__y","input":null,"output":"","kind":"mcp","presentation":null})"},
      {R"({"title":"run","_meta":{"claudeCode":{"toolName":"mcp__srv__t"}}})", false,
       R"({"type":"tool_call","name":"mcp__srv__t","input":null,"output":"","kind":"mcp","presentation":null})"},
      {R"({"title":"mcp__a","_meta":{"claudeCode":{"toolName":"Bash"}}})", false,
       R"({"type":"tool_call","name":"mcp__a","input":null,"output":"","kind":"other","presentation":null})"},
      {R"({"title":"mcp__"})", false,
       R"({"type":"tool_call","name":"mcp__","input":null,"output":"","kind":"mcp","presentation":null})"},
      {R"({"title":"mcp_x"})", false,
       R"({"type":"tool_call","name":"mcp_x","input":null,"output":"","kind":"other","presentation":null})"},
      // Commands: cwd from the first location, exit from rawOutput when it is an integer.
      {R"({"title":"make","kind":"execute","locations":[{"path":"/w"},{"path":"/x"}],"rawOutput":{"exitCode":-1},
          "content":[{"type":"content","content":{"type":"text","text":"out"}},{"type":"content","content":{"type":"image","data":"","mimeType":"image/png"}},{"type":"terminal","terminalId":"T1"}]})",
       false, R"({"type":"command_exec","command":"make","cwd":"/w","output":"out\n[terminal T1]","exit":-1})"},
      {R"({"title":"make","kind":"execute","rawOutput":{"exitCode":1.5}})", false,
       R"({"type":"command_exec","command":"make","cwd":"","output":"","exit":null})"},
      {R"({"title":"make","kind":"execute","rawOutput":{"exitCode":"1"}})", false,
       R"({"type":"command_exec","command":"make","cwd":"","output":"","exit":null})"},
      // File changes: diffs joined, applied only when completed.
      {R"({"title":"Move","kind":"move","status":"completed","content":[{"type":"diff","path":"a","oldText":"1\n","newText":"2\n"},{"type":"diff","path":"b","newText":"n\n"}]})",
       false,
       R"({"type":"file_change","path":"a, b","paths":["a, b"],"diff":{"unified":"--- a/a\n+++ b/a\n@@ -1 +1 @@\n-1\n+2\n\n--- a/b\n+++ b/b\n@@ -0,0 +1 @@\n+n\n","synthetic_hunks":false},"applied":true})"},
      {R"({"title":"Edit","kind":"edit","status":"failed","content":[{"type":"diff","path":"a","oldText":"1\n","newText":"2\n"}]})",
       false,
       R"({"type":"file_change","path":"a","paths":["a"],"diff":{"unified":"--- a/a\n+++ b/a\n@@ -1 +1 @@\n-1\n+2\n","synthetic_hunks":false},"applied":false})"},
  };
  // The call is printed on a mismatch, since the loop gives one source line for all cases.
  for (const auto& c : cases) EXPECT_EQ(text(tool_call_to_item_payload(parse(c.call), c.subagent)), c.item) << c.call;
}

// A tool call can show that it is a subagent in its metadata or in its raw input, and one sign is
// enough.
TEST(AcpMap, SubagentDetection) {
  struct Case {
    std::string meta, raw_input;
    bool subagent;
  };
  // `"subagent":false` does not overrule the tool name `Agent`, and names are compared with case,
  // so `Task` counts and `task` does not. In the raw input `subagent_type` counts even as an empty
  // string, but not as null.
  const std::vector<Case> cases = {
      {R"({"claudeCode":{"subagent":true}})", "null", true},
      {R"({"claudeCode":{"subagent":false,"toolName":"Agent"}})", "null", true},
      {R"({"claudeCode":{"toolName":"Task"}})", "null", true},
      {R"({"claudeCode":{"toolName":"task"}})", "null", false},
      {"null", R"({"subagent_type":""})", true},
      {"null", R"({"subagent_type":null})", false},
      {"null", "null", false},
  };
  for (const auto& c : cases) {
    Value meta = parse(c.meta), raw = parse(c.raw_input);
    // A JSON null in the table stands for a member the call does not have, which the function
    // takes as a null pointer. Both values are locals that outlive the call, so the pointers stay
    // valid.
    EXPECT_EQ(is_subagent_tool_call(meta.is_null() ? nullptr : &meta, raw.is_null() ? nullptr : &raw), c.subagent)
        << c.meta << c.raw_input;
  }
}

TEST(AcpMap, PlansAndCommands) {
  // The statuses are renamed: `in_progress` becomes `active` and `completed` becomes `done`, while
  // `pending` stays. The priority has no place in the item and is dropped.
  EXPECT_EQ(
      text(plan_to_item_payload(parse(
          R"([{"content":"a","priority":"high","status":"pending"},{"content":"b","priority":"low","status":"in_progress"},{"content":"c","priority":"low","status":"completed"}])"))),
      R"({"type":"plan","steps":[{"text":"a","status":"pending"},{"text":"b","status":"active"},{"text":"c","status":"done"}]})");
  // An empty list still gives a plan item, one with no steps.
  EXPECT_EQ(text(plan_to_item_payload(parse("[]"))), R"({"type":"plan","steps":[]})");
  // Names lose the white space around them and their leading slashes. Of the four commands the
  // blank one is dropped; `//` is not blank, so it stays and ends up with an empty name, which
  // puts `plain` at index 2.
  auto cmds = map_commands(parse(
      R"([{"name":" /review ","description":"R","input":{"hint":"pr"}},{"name":"   ","description":"x"},{"name":"//","description":"s"},{"name":"plain","description":"p"}])"));
  ASSERT_EQ(cmds.size(), 3u);
  EXPECT_EQ(cmds[0].name, "review");
  EXPECT_EQ(cmds[0].argument_hint, "pr");
  EXPECT_EQ(cmds[1].name, "");
  // Without an input the hint is absent, not an empty string.
  EXPECT_EQ(cmds[2].argument_hint, std::nullopt);
}

TEST(AcpMap, PromptContentStopReasonsAndUsage) {
  EXPECT_EQ(json::dump(content_block_to_acp(items::ContentBlock(items::TextBlock{"hi"}))),
            R"({"type":"text","text":"hi"})");
  EXPECT_EQ(json::dump(content_block_to_acp(items::ContentBlock(items::ImageBlock{"image/png", "AAA"}))),
            R"({"type":"image","data":"AAA","mimeType":"image/png"})");
  // A file reference is sent as text, an `@` and the path. A relative path is joined to its root,
  // `/w` and `src/a.cpp` giving `/w/src/a.cpp`, and an absolute one is used alone.
  EXPECT_EQ(json::dump(content_block_to_acp(items::ContentBlock(items::FileReferenceBlock{"/w", "src/a.cpp"}))),
            R"({"type":"text","text":"@/w/src/a.cpp"})");
  EXPECT_EQ(json::dump(content_block_to_acp(items::ContentBlock(items::FileReferenceBlock{"/w", "/abs/b"}))),
            R"({"type":"text","text":"@/abs/b"})");

  struct Stops {
    std::string result;
    Stop stop;
  };
  // A result without a readable reason, be it null or a number, counts as a normal end of the
  // turn. A string must match exactly, so `End_turn` with a capital is unrecognized and not the
  // end it resembles.
  for (const auto& c : std::vector<Stops>{{"null", Stop::end_turn},
                                          {R"({"stopReason":5})", Stop::end_turn},
                                          {R"({"stopReason":"refusal"})", Stop::refusal},
                                          {R"({"stopReason":"End_turn"})", Stop::unrecognized}})
    EXPECT_EQ(prompt_stop(parse(c.result)).stop, c.stop) << c.result;

  // The same totals go through all the calls below, so the numbers at the end are sums over
  // several turns.
  protocol::events::UsageInfo u;
  // Usage without an output count, or with a negative one, is refused as a whole and adds nothing:
  // the total is still unset after both calls.
  EXPECT_FALSE(fold_turn_usage(u, parse(R"({"inputTokens":1})")));
  EXPECT_FALSE(fold_turn_usage(u, parse(R"({"inputTokens":-1,"outputTokens":2})")));
  EXPECT_FALSE(u.total_tokens);
  // When the agent gives no total it is the sum of the parts, here 3 + 2 + 1 + 4 = 10.
  EXPECT_TRUE(
      fold_turn_usage(u, parse(R"({"inputTokens":3,"outputTokens":2,"cachedReadTokens":1,"thoughtTokens":4})")));
  // A total that is given is taken as it is, though input and output only make 2, so the sum
  // becomes 10 + 100 = 110.
  EXPECT_TRUE(fold_turn_usage(u, parse(R"({"inputTokens":1,"outputTokens":1,"totalTokens":100})")));
  EXPECT_EQ(u.total_tokens, 110u);
  EXPECT_EQ(u.input_tokens, 4u);
  EXPECT_EQ(u.cache_read_tokens, 1u);
  // Cache writes were never reported, yet they read zero after folding, while reasoning stays
  // unset even though thought tokens went into the total.
  EXPECT_EQ(u.cache_write_tokens, 0u);
  EXPECT_EQ(u.reasoning_tokens, std::nullopt);
  // This mapping does not refuse the whole: each count is read on its own, so 2.5, not an integer,
  // becomes 0 and its neighbours are kept.
  auto t = map_token_usage(parse(R"({"inputTokens":3,"outputTokens":2.5,"cachedReadTokens":1})"), "m");
  EXPECT_EQ(t.input, 3u);
  EXPECT_EQ(t.output, 0u);
  EXPECT_EQ(t.cached_input, 1u);
  // The model is the caller's argument and not part of the usage.
  EXPECT_EQ(t.model, "m");
}

TEST(AcpMap, PermissionSubjectsAndOptions) {
  struct Subjects {
    std::string tool_call;
    std::string subject;
  };
  // A command's title goes into `argv` as one element and is not split at spaces. A missing title
  // or location leaves an empty string, so the subject keeps its shape. An edit is a file write
  // only when it brings a diff to show; without one, or without a kind, the subject is the tool
  // and its raw input.
  const std::vector<Subjects> subjects = {
      {R"({"kind":"execute","title":"npm test","locations":[{"path":"/w"}]})",
       R"({"type":"command","argv":["npm test"],"cwd":"/w"})"},
      {R"({"kind":"execute"})", R"({"type":"command","argv":[""],"cwd":""})"},
      {R"({"kind":"edit","title":"E","content":[{"type":"diff","path":"f","oldText":"a\n","newText":"b\n"}]})",
       R"({"type":"file_write","path":"f","diff":{"unified":"--- a/f\n+++ b/f\n@@ -1 +1 @@\n-a\n+b\n","synthetic_hunks":false}})"},
      {R"({"kind":"edit","title":"E"})", R"({"type":"tool","name":"E","input":null})"},
      {R"({"title":"T","rawInput":{"x":1}})", R"({"type":"tool","name":"T","input":{"x":1}})"},
  };
  for (const auto& c : subjects)
    EXPECT_EQ(json::to_text(tool_call_update_to_approval_subject(parse(c.tool_call))), c.subject) << c.tool_call;

  Value opts = read_permission_options(parse(
      R"({"options":[{"optionId":"a1","name":"A","kind":"allow_always"},{"optionId":"bad","kind":"allow_once"},{"optionId":"r1","name":"R","kind":"reject_once"},{"optionId":"ra","name":"RA","kind":"reject_always"}]})"));
  // The option `bad` has no name, and with it goes the only `allow_once`, which the first pick
  // below depends on.
  ASSERT_EQ(opts.size(), 3u) << "an option off the schema is skipped";
  struct Picks {
    ap::ApprovalDecision decision;
    std::optional<std::string> option;
  };
  // The decision sets which kinds are looked for and in what order. A denial takes `reject_once`
  // although `reject_always` is there too, and cancelling the turn takes `reject_always`.
  const std::vector<Picks> picks = {
      {ap::Allow{ap::OnceScope{}, std::nullopt}, "a1"},  // no allow_once: the second choice
      {ap::Allow{ap::PersistScope{Value()}, std::nullopt}, "a1"},
      {ap::Deny{std::nullopt}, "r1"},
      {ap::CancelTurn{}, "ra"},
  };
  for (const auto& p : picks) EXPECT_EQ(select_permission_option(opts, p.decision), p.option);
  // The last resort goes by position and not by meaning: an allow gets the id of a reject option
  // when the agent offers nothing else.
  Value only_reject = parse(R"([{"optionId":"x","name":"X","kind":"reject_once"}])");
  EXPECT_EQ(select_permission_option(only_reject, ap::Allow{ap::OnceScope{}, std::nullopt}), "x")
      << "else the first option";
  // With nothing to choose from there is no id to answer with, and the caller has to handle that.
  EXPECT_EQ(select_permission_option(Value::array(), ap::Deny{}), std::nullopt);
}

TEST(AcpMap, ElicitationRequestsAndAnswers) {
  // The request names no title, so a default for its mode is used. The schema is rebuilt from
  // known members, which is why `extra` is missing from the dump.
  auto form = elicitation_to_interaction(parse(
      R"({"mode":"form","message":"m","requestedSchema":{"type":"object","properties":{"n":{"type":"string"}},"required":["n"],"extra":1}})"));
  ASSERT_TRUE(form.ok());
  EXPECT_EQ(form.value().title, "Input required");
  EXPECT_EQ(json::dump(*form.value().schema),
            R"({"type":"object","properties":{"n":{"type":"string"}},"required":["n"]})");
  auto url = elicitation_to_interaction(
      parse(R"({"mode":"url","message":"sign in","url":"https://x.test/a","elicitationId":"e"})"));
  ASSERT_TRUE(url.ok());
  EXPECT_EQ(url.value().url, "https://x.test/a");
  EXPECT_EQ(url.value().title, "Authorization required");
  // A mode that is not known gives an error, not an interaction the user could not answer.
  auto other = elicitation_to_interaction(parse(R"({"mode":"voice","message":"m"})"));
  ASSERT_FALSE(other.ok());
  EXPECT_EQ(other.error().message(), "unsupported ACP elicitation mode");

  struct Answers {
    Value fields;
    std::string result;  // or the error text
  };
  // Strings, numbers, booleans and lists of strings, even empty ones, pass. A null, an object or a
  // list holding a number is refused. The accepted content is dumped with its keys sorted, so `z`
  // moves from first to last.
  const std::vector<Answers> answers = {
      {parse(R"({"z":"s","a":2,"f":1.5,"b":true,"l":["x"],"e":[]})"),
       R"({"action":"accept","content":{"a":2,"b":true,"e":[],"f":1.5,"l":["x"],"z":"s"}})"},
      {parse(R"({"n":null})"), "invalid ACP form response values"},
      {parse(R"({"n":{"k":1}})"), "invalid ACP form response values"},
      {parse(R"({"n":[1]})"), "invalid ACP form response values"},
  };
  // A schema that takes any fields, so that the values reach the conversion.
  auto open = elicitation_to_interaction(parse(R"({"mode":"form","message":"m","requestedSchema":{"type":"object"}})"));
  ASSERT_TRUE(open.ok());
  for (const auto& a : answers) {
    // A form's values travel in `fields`; `answers` is present but empty.
    Value input = {{"answers", Value::object()}, {"fields", a.fields}};
    auto r = elicitation_response(open.value(), ap::Allow{ap::OnceScope{}, input});
    // One text holds either outcome, so a case that fails where it should pass shows its error in
    // the comparison.
    EXPECT_EQ(r.ok() ? json::dump(r.value()) : r.error().message(), a.result) << json::dump(a.fields);
  }
  // The number 3 alone would pass the conversion, as `"a":2` does above, so this error can only
  // come from the schema, where `n` is a string.
  auto off_schema = elicitation_response(
      form.value(), ap::Allow{ap::OnceScope{}, Value{{"answers", Value::object()}, {"fields", {{"n", 3}}}}});
  ASSERT_FALSE(off_schema.ok()) << "the form's own schema is checked first";
  // Declining and cancelling are answers in their own right, not errors, and they carry no
  // content.
  EXPECT_EQ(json::dump(elicitation_response(form.value(), ap::Deny{}).value()), R"({"action":"decline"})");
  EXPECT_EQ(json::dump(elicitation_response(form.value(), ap::CancelTurn{}).value()), R"({"action":"cancel"})");
}

TEST(AcpMap, CursorQuestionsAndPlans) {
  struct Requests {
    std::string params;
    std::string error;  // empty: maps
  };
  // Questions that are not a list count as omitted, as do null params. One bad question, with an
  // empty prompt or an id that is not a string, refuses the whole request, even when the one
  // before it is good. An empty list is accepted.
  for (const auto& r : std::vector<Requests>{
           {R"({"questions":{}})", "cursor/ask_question omitted questions"},
           {"null", "cursor/ask_question omitted questions"},
           {R"({"questions":[{"id":"a","prompt":"A"},{"id":"b","prompt":""}]})",
            "cursor/ask_question has an invalid question"},
           {R"({"questions":[{"id":1,"prompt":"A"}]})", "cursor/ask_question has an invalid question"},
           {R"({"questions":[]})", ""},
       }) {
    auto m = cursor_question_to_interaction(parse(r.params));
    EXPECT_EQ(m.ok() ? std::string() : m.error().message(), r.error) << r.params;
  }
  // Members of the wrong type are handled less strictly here than a question's id: the title 5
  // gives way to the default, the option with the id 2 is dropped, and `allowMultiple` is true
  // only for a real boolean, so `yes` reads as false.
  auto q = cursor_question_to_interaction(parse(
      R"({"title":5,"questions":[{"id":"q","prompt":"P","allowMultiple":"yes","options":[{"id":"o","label":"O"},{"id":2,"label":"x"}]}]})"));
  ASSERT_TRUE(q.ok());
  EXPECT_EQ(q.value().title, "Questions");
  ASSERT_EQ(q.value().questions[0].options.size(), 1u);
  EXPECT_FALSE(q.value().questions[0].multiple);
  // The request says nothing about it, so a question is required by default.
  EXPECT_TRUE(q.value().questions[0].required);
  // An empty reason is still a reason and is sent as an empty string. Only a denial without one
  // leaves the member out, as the next check shows.
  EXPECT_EQ(json::dump(cursor_question_response(q.value(), ap::Deny{std::string()}).value()),
            R"({"outcome":{"outcome":"skipped","reason":""}})");
  EXPECT_EQ(json::dump(cursor_question_response(q.value(), ap::Deny{}).value()),
            R"({"outcome":{"outcome":"skipped"}})");
  EXPECT_EQ(json::dump(cursor_question_response(q.value(), ap::CancelTurn{}).value()),
            R"({"outcome":{"outcome":"cancelled"}})");

  // An empty plan is still text and can be reviewed, whereas a number is refused.
  auto p = cursor_plan_to_interaction(parse(R"({"plan":""})"));
  ASSERT_TRUE(p.ok());
  EXPECT_EQ(p.value().title, "Review plan");
  EXPECT_FALSE(cursor_plan_to_interaction(parse(R"({"plan":3})")).ok());
  // The answer depends on the decision alone and comes back as a plain value, with no error to
  // check. Here a denial reads `rejected`, where for questions it reads `skipped`.
  EXPECT_EQ(json::dump(cursor_plan_response(ap::Allow{ap::OnceScope{}, std::nullopt})),
            R"({"outcome":{"outcome":"accepted"}})");
  EXPECT_EQ(json::dump(cursor_plan_response(ap::Deny{std::string("no")})),
            R"({"outcome":{"outcome":"rejected","reason":"no"}})");
}

}  // namespace
}  // namespace qz::adapters::agents::acp::map
