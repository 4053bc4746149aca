// The Codex adapter's pure translations: thread items, turn failure codes, approval answers, goals, token
// usage and cost, rate limits, the model catalog, turn inputs, MCP overrides, titles and sub-agent logs.

#include <gtest/gtest.h>

#include <limits>

#include "adapters/agents/codex/map.hpp"
#include "adapters/agents/codex/models.hpp"
#include "adapters/agents/codex/requests.hpp"
#include "adapters/agents/codex/subagents.hpp"
#include "adapters/agents/codex/usage.hpp"
#include "support/json/json.hpp"

namespace qz::adapters::agents::codex {
namespace {

namespace ev = protocol::events;
namespace ap = protocol::approvals;
namespace it = protocol::items;

// Takes the parsed value without a check, so it is meant for literals that are known to be valid
// JSON.
json::Value J(std::string_view text) { return json::parse(text).value(); }

// Both members are JSON text. The payload is compared as a string, so the order of its keys and
// its explicit nulls count too.
struct ItemCase {
  const char* item;
  const char* payload;
};

TEST(CodexMap, ItemsMapToTheirPayloads) {
  // In user messages a mention is dropped, an image keeps its whole URL, and a local image becomes
  // an empty one. Reasoning joins only the strings; empty content gives a null detail, while
  // content without strings gives an empty one. Exit code 1.0 is not an integer and becomes null,
  // and 4294967297, which is 2^32 + 1, comes out as 1. A file diff gets the git header lines it
  // lacks, and one that already has a "diff --git" line is left alone. An MCP error message wins
  // over the result, and types without their own mapping travel whole as the input.
  const ItemCase cases[] = {
      {R"({"type":"userMessage","content":[{"type":"text","text":"hi"},{"type":"mention"},{"type":"image","url":"data:image/png;base64,AA"},{"type":"localImage"}]})",
       R"({"type":"user_message","content":[{"type":"text","text":"hi"},{"type":"image","media_type":"image/*","base64":"data:image/png;base64,AA"},{"type":"image","media_type":"image/*","base64":""}]})"},
      {R"({"type":"agentMessage","text":"done"})",
       R"({"type":"agent_message","content":[{"type":"text","text":"done"}]})"},
      {R"({"type":"reasoning","summary":["a",1,"b"],"content":[]})",
       R"({"type":"reasoning","summary":"a\nb","detail":null})"},
      {R"({"type":"reasoning","summary":[],"content":[1,2]})", R"({"type":"reasoning","summary":"","detail":""})"},
      {R"({"type":"commandExecution","command":"ls","cwd":"/w","aggregatedOutput":"x","exitCode":-2})",
       R"({"type":"command_exec","command":"ls","cwd":"/w","output":"x","exit":-2})"},
      {R"({"type":"commandExecution","command":"ls","exitCode":1.0})",
       R"({"type":"command_exec","command":"ls","cwd":"","output":"","exit":null})"},
      {R"({"type":"commandExecution","exitCode":4294967297})",
       R"({"type":"command_exec","command":"","cwd":"","output":"","exit":1})"},
      {R"({"type":"fileChange","status":"completed","changes":[{"path":"/a.txt","diff":"@@ -1 +1 @@\n-x\n+y\n"},{"diff":"--- a/b\n+++ b/b\n"}]})",
       R"({"type":"file_change","path":"/a.txt, ","paths":["/a.txt"],"diff":{"unified":"diff --git a/a.txt b/a.txt\n--- a/a.txt\n+++ b/a.txt\n@@ -1 +1 @@\n-x\n+y\n\ndiff --git a/ b/\n--- a/b\n+++ b/b\n","synthetic_hunks":false},"applied":true})"},
      {R"({"type":"fileChange","status":"inProgress"})",
       R"({"type":"file_change","path":"","paths":[],"diff":{"unified":"","synthetic_hunks":false},"applied":false})"},
      {R"({"type":"fileChange","changes":[{"path":"c","diff":"x\ndiff --git a/c b/c\n"}]})",
       R"({"type":"file_change","path":"c","paths":["c"],"diff":{"unified":"x\ndiff --git a/c b/c\n","synthetic_hunks":false},"applied":false})"},
      {R"({"type":"mcpToolCall","server":"s","tool":"t","arguments":{"a":1},"error":{"message":"boom"},"result":{"r":1}})",
       R"({"type":"tool_call","name":"mcp__s__t","input":{"a":1},"output":"boom","kind":"mcp","presentation":null})"},
      {R"({"type":"mcpToolCall","server":"s","tool":"t","error":null,"result":{"r":1}})",
       R"({"type":"tool_call","name":"mcp__s__t","input":null,"output":"{\"r\":1}","kind":"mcp","presentation":null})"},
      {R"({"type":"dynamicToolCall","tool":"d","contentItems":null})",
       R"({"type":"tool_call","name":"d","input":null,"output":"null","kind":"other","presentation":null})"},
      {R"({"type":"collabAgentToolCall","tool":""})",
       R"({"type":"tool_call","name":"collabAgentToolCall","input":{"type":"collabAgentToolCall","tool":""},"output":"","kind":"other","presentation":null})"},
      {R"({"type":"webSearch","query":"q"})", R"({"type":"web_search","query":"q","results":[]})"},
      {R"({"type":"plan","text":"step"})", R"({"type":"plan","steps":[{"text":"step","status":"active"}]})"},
      {R"({"type":"imageView","path":"x"})",
       R"({"type":"tool_call","name":"imageView","input":{"type":"imageView","path":"x"},"output":"","kind":"other","presentation":null})"},
      {R"(7)", R"({"type":"tool_call","name":"","input":7,"output":"","kind":"other","presentation":null})"},
  };
  // The source item is printed on failure, since the payload alone may not tell which row broke.
  for (const auto& c : cases) EXPECT_EQ(json::to_text(map::map_item_payload(J(c.item))), c.payload) << c.item;
}

TEST(CodexMap, UsageLimitFailuresNameTheirWindow) {
  struct Case {
    const char* error;
    // An empty value means that the window was never reported, which is different from 0 percent.
    std::optional<double> weekly, session;
    // The empty string stands for no code at all.
    const char* code;
  };
  // The weekly window is looked at first, so it is named when both are full. At 99 percent it is
  // not full, and the session window is named instead. With neither full the failure still counts
  // as rate limited, but without window or reset time. Only the plain string "usageLimitExceeded"
  // is recognised, not an object with that key.
  const Case cases[] = {
      {R"({"codexErrorInfo":"usageLimitExceeded"})", 100.0, 100.0,
       R"({"type":"rate_limited","resets_at_ms":7,"window":"weekly"})"},
      {R"({"codexErrorInfo":"usageLimitExceeded"})", 99.0, 100.0,
       R"({"type":"rate_limited","resets_at_ms":5,"window":"session"})"},
      {R"({"codexErrorInfo":"usageLimitExceeded"})", 10.0, std::nullopt,
       R"({"type":"rate_limited","resets_at_ms":null,"window":null})"},
      {R"({"codexErrorInfo":"other"})", 100.0, 100.0, ""},
      {R"({"codexErrorInfo":{"usageLimitExceeded":{}}})", 100.0, 100.0, ""},
      {R"(null)", 100.0, 100.0, ""},
  };
  for (const auto& c : cases) {
    ev::UsageInfo u;
    u.weekly_used_pct = c.weekly;
    // The resets 7 and 5 differ so that the expected text shows which window the time was taken
    // from.
    u.weekly_resets_at_ms = 7;
    u.session_used_pct = c.session;
    u.session_resets_at_ms = 5;
    auto code = map::turn_error_code(J(c.error), u);
    EXPECT_EQ(code ? json::to_text(*code) : std::string(), c.code) << c.error;
  }
}

TEST(CodexMap, DecisionsAnswerCommandAndFileApprovals) {
  struct Case {
    ap::ApprovalDecision decision;
    // The two kinds of approval get separate answers because only a command can carry a lasting
    // rule.
    const char* command;
    const char* file;
  };
  // A persistent allow holding a list of strings becomes a policy amendment for commands. File
  // changes have no such form and fall back to a plain accept, as does a command whose rule is not
  // a list. The text given with a denial does not reach the answer.
  const Case cases[] = {
      {ap::Allow{ap::OnceScope{}, {}}, R"({"decision":"accept"})", R"({"decision":"accept"})"},
      {ap::Allow{ap::SessionScope{}, {}}, R"({"decision":"acceptForSession"})", R"({"decision":"acceptForSession"})"},
      {ap::Allow{ap::PersistScope{J(R"(["touch","x"])")}, {}},
       R"({"decision":{"acceptWithExecpolicyAmendment":{"execpolicy_amendment":["touch","x"]}}})",
       R"({"decision":"accept"})"},
      {ap::Allow{ap::PersistScope{J(R"({"rule":1})")}, {}}, R"({"decision":"accept"})", R"({"decision":"accept"})"},
      {ap::Deny{"no"}, R"({"decision":"decline"})", R"({"decision":"decline"})"},
      {ap::CancelTurn{}, R"({"decision":"cancel"})", R"({"decision":"cancel"})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(map::command_execution_decision(c.decision).dump(), c.command);
    EXPECT_EQ(map::file_change_decision(c.decision).dump(), c.file);
  }
}

TEST(CodexMap, GoalsTakeTheirObjectiveStatusAndCounters) {
  // An upper-case letter becomes an underscore and its lower-case form, so "aB" gives "a_b" and
  // "Done" gives "_done". A missing status means active. Counters must be non-negative integers:
  // -1 and 1.5 turn into null, while 12 is kept. Without a text objective there is no goal, shown
  // here as an empty string.
  const std::pair<const char*, const char*> cases[] = {
      {R"({"objective":"o"})",
       R"({"objective":"o","status":"active","iterations":0,"last_reason":null,"tokens_used":null,"token_budget":null,"time_used_seconds":null})"},
      {R"({"objective":"o","status":"aB","tokensUsed":12,"tokenBudget":-1,"timeUsedSeconds":1.5})",
       R"({"objective":"o","status":"a_b","iterations":0,"last_reason":null,"tokens_used":12,"token_budget":null,"time_used_seconds":null})"},
      {R"({"objective":"o","status":"Done"})",
       R"({"objective":"o","status":"_done","iterations":0,"last_reason":null,"tokens_used":null,"token_budget":null,"time_used_seconds":null})"},
      {R"({"objective":3})", ""},
      {R"(null)", ""},
  };
  for (const auto& [in, out] : cases) {
    auto g = map::map_goal(J(in));
    EXPECT_EQ(g ? json::to_text(*g) : std::string(), out) << in;
  }
}

// ---- usage ------------------------------------------------------------------------------------------------

map::TokenUsageReport totals(std::string_view total) {
  // Wraps the counts in the envelope of a token usage report. It sets no "last" member, so the
  // tests that use it see running totals only.
  return map::read_token_usage(J(std::string(R"({"tokenUsage":{"total":)") + std::string(total) + "}}"));
}

TEST(CodexUsage, TokenCountsSplitTheInputIntoCacheReadsWritesAndTheRest) {
  struct Case {
    const char* total;
    const char* expect;  // input, cache read, cache write, output, reasoning
  };
  // Cache reads are capped at the input: 1200 of 1000 counts as 1000, which leaves 0 for cache
  // writes and 0 for the rest. Without a cache write count the remaining input is unknown, not
  // zero. In the last row 100 - 20 - 5 leaves 75, and the 30 reasoning tokens are capped at the 10
  // output tokens.
  const Case cases[] = {
      {R"({"inputTokens":1000,"cachedInputTokens":1200,"cacheWriteInputTokens":50,"outputTokens":5})", "0 1000 0 5 -"},
      {R"({"inputTokens":1000,"cachedInputTokens":1200,"outputTokens":5})", "- 1000 - 5 -"},
      {R"({"inputTokens":100,"cachedInputTokens":20,"cacheWriteInputTokens":5,"outputTokens":10,"reasoningOutputTokens":30})",
       "75 20 5 10 10"},
  };
  // A dash marks an unknown count, so it cannot be mistaken for a real 0.
  auto show = [](const std::optional<std::uint64_t>& n) { return n ? std::to_string(*n) : std::string("-"); };
  for (const auto& c : cases) {
    ev::UsageInfo u;
    // The return value tells whether the usage changed, which is why the second merge below must
    // say false.
    EXPECT_TRUE(map::merge_thread_token_usage(u, totals(c.total)));
    EXPECT_EQ(show(u.input_tokens) + " " + show(u.cache_read_tokens) + " " + show(u.cache_write_tokens) + " " +
                  show(u.output_tokens) + " " + show(u.reasoning_tokens),
              c.expect)
        << c.total;
    EXPECT_FALSE(map::merge_thread_token_usage(u, totals(c.total))) << "the same report changes nothing";
  }
}

TEST(CodexUsage, CostAccumulatesTheGrowthOfTheTotalsAndBecomesUnknownWhenItCannotBePriced) {
  const std::string model = "openai/gpt-5.5";
  // At this model's prices the million input tokens cost 5 dollars and the 100000 output tokens 3,
  // which makes the 8.0 expected below.
  const auto million =
      R"({"inputTokens":1000000,"cachedInputTokens":0,"cacheWriteInputTokens":0,"outputTokens":100000})";
  {
    map::CostTracker t;
    ev::UsageInfo u;
    EXPECT_TRUE(t.merge(u, totals(million), model));
    EXPECT_EQ(u.cost_usd, 8.0);
    EXPECT_EQ(u.cost_is_estimate, true);
    // The usage carries the tracker's own epoch next to the costs it computed.
    EXPECT_EQ(u.token_costs_epoch, t.epoch);
    EXPECT_FALSE(t.merge(u, totals(million), model)) << "an identical report";
    // Growth by another million input tokens adds 5 dollars.
    EXPECT_TRUE(t.merge(
        u, totals(R"({"inputTokens":2000000,"cachedInputTokens":0,"cacheWriteInputTokens":0,"outputTokens":100000})"),
        model));
    // Only the growth is priced: 8.0 plus 5.0 for the second million. The output total did not
    // move and adds nothing.
    EXPECT_EQ(u.cost_usd, 13.0);
    // A count that goes down makes the cost unknown from then on.
    EXPECT_TRUE(t.merge(
        u, totals(R"({"inputTokens":10,"cachedInputTokens":0,"cacheWriteInputTokens":0,"outputTokens":100000})"),
        model));
    // The input total fell from 2000000 to 10, so no growth can be worked out. The sum and the
    // breakdown are both cleared rather than left at their old values.
    EXPECT_FALSE(u.cost_usd);
    EXPECT_FALSE(u.token_costs);
  }
  {
    map::CostTracker t;
    ev::UsageInfo u;
    // Both other counts are there, but the split of the input between cache writes and the rest is
    // missing.
    t.merge(u, totals(R"({"inputTokens":1000000,"outputTokens":100000})"), model);
    EXPECT_FALSE(u.cost_usd) << "without cacheWriteInputTokens the input cannot be priced";
  }
  {
    map::CostTracker t;
    ev::UsageInfo u;
    // The first million goes to a model without a price. The next report grows under a priced
    // model, yet a sum of that part alone would understate the cost, so it stays unknown.
    t.merge(u, totals(million), std::string("unknown-model"));
    t.merge(u,
            totals(R"({"inputTokens":2000000,"cachedInputTokens":0,"cacheWriteInputTokens":0,"outputTokens":100000})"),
            model);
    EXPECT_FALSE(u.cost_usd) << "unknown once tokens went to an unpriced model";
  }
  {
    map::CostTracker t;
    // On a resumed thread the first report already contains tokens from before this tracker
    // existed.
    t.resumed = true;
    ev::UsageInfo u;
    t.merge(u, totals(million), model);
    EXPECT_EQ(u.cost_usd, 8.0) << "the resumed thread's whole history";
    // The total is priced all the same, but no breakdown is given for it.
    EXPECT_FALSE(u.token_costs);
  }
  {
    map::CostTracker t;
    ev::UsageInfo u;
    // With zero tokens there is no cost to show, but merge still reports a change because the
    // usage had no epoch yet.
    EXPECT_TRUE(t.merge(u, totals(R"({"inputTokens":0,"outputTokens":0})"), model)) << "the epoch is stamped";
    EXPECT_FALSE(u.cost_usd);
  }
  // Two fresh trackers never share an epoch, even when nothing has been merged into either.
  EXPECT_NE(map::CostTracker().epoch, map::CostTracker().epoch);
}

TEST(CodexUsage, RateLimitWindowsAreReadBySessionAndWeek) {
  struct Case {
    const char* value;
    // Written as session and then weekly, each as percent@reset in milliseconds, with a dash for
    // what is missing. An empty text means that no usage came back.
    const char* usage;  // session pct/reset, weekly pct/reset
  };
  // The length of a window decides its place, not its position as primary or secondary: 300
  // minutes is the session and 10080 the week. Lengths of 60 and 1440 fit neither and give no
  // result. Limits under another limitId are ignored. The map by limit id is used when it has a
  // "codex" entry; otherwise the plain rateLimits are read.
  const Case cases[] = {
      {R"({"rateLimits":{"primary":{"usedPercent":12.5,"windowDurationMins":300,"resetsAt":1700000000},"secondary":{"usedPercent":40,"windowDurationMins":10080}}})",
       "12.5@1700000000000 40@-"},
      {R"({"rateLimits":{"primary":{"usedPercent":1,"windowDurationMins":60},"secondary":{"usedPercent":2,"windowDurationMins":1440}}})",
       ""},
      {R"({"rateLimits":{"limitId":"other","primary":{"usedPercent":1,"windowDurationMins":300}}})", ""},
      {R"({"rateLimitsByLimitId":{"x":{}},"rateLimits":{"primary":{"usedPercent":3,"windowDurationMins":300}}})",
       "3@- -@-"},
      {R"({"rateLimitsByLimitId":{"codex":{"primary":{"usedPercent":5,"windowDurationMins":10080}}}})", "-@- 5@-"},
      // A reset time that overflows in milliseconds is left out, not wrapped round.
      {R"({"rateLimits":{"primary":{"usedPercent":9,"windowDurationMins":300,"resetsAt":18446744073709551615}}})",
       "9@- -@-"},
  };
  // std::to_string prints six decimals, so 12.5 arrives as "12.500000" and is cut to "12.5". For
  // 40 the loop stops at the point, which goes next, so the zero of "40" itself survives.
  auto pct = [](const std::optional<double>& p) {
    if (!p) return std::string("-");
    std::string s = std::to_string(*p);
    while (s.back() == '0') s.pop_back();
    if (s.back() == '.') s.pop_back();
    return s;
  };
  auto ms = [](const std::optional<std::uint64_t>& n) { return n ? std::to_string(*n) : std::string("-"); };
  for (const auto& c : cases) {
    auto u = map::map_rate_limits(J(c.value));
    std::string got = u ? pct(u->session_used_pct) + "@" + ms(u->session_resets_at_ms) + " " + pct(u->weekly_used_pct) +
                              "@" + ms(u->weekly_resets_at_ms)
                        : std::string();
    EXPECT_EQ(got, c.usage) << c.value;
  }
}

TEST(CodexUsage, AccountEstimatesSetTheCostAndSumGroupsWithoutWrapping) {
  ev::UsageInfo u;
  // A null threadUsage holds nothing to merge, so no change is reported.
  EXPECT_FALSE(map::merge_account_usage(u, J(R"({"threadUsage":null})")));
  EXPECT_TRUE(map::merge_account_usage(
      u,
      J(R"({"threadUsage":{"estimatedUsageUsdMicros":2500000,"groups":[{"totalTokens":10},{"totalTokens":32},{}]}})")));
  // The estimate comes in millionths of a dollar: 2500000 becomes 2.5.
  EXPECT_EQ(u.cost_usd, 2.5);
  // 10 + 32; the group without a count adds nothing.
  EXPECT_EQ(u.total_tokens, 42u);
  // The first group is already the largest 64-bit value, so adding 2 would wrap round to 1.
  EXPECT_TRUE(map::merge_account_usage(
      u, J(R"({"threadUsage":{"groups":[{"totalTokens":18446744073709551615},{"totalTokens":2}]}})")));
  EXPECT_EQ(u.total_tokens, std::numeric_limits<std::uint64_t>::max()) << "saturates instead of wrapping";
}

TEST(CodexUsage, TurnTokensComeFromTheLastReport) {
  auto report = [](const char* params) { return map::read_token_usage(J(params)); };
  // The output count of -1 is not a valid count and is shown as 0, since this form has no way to
  // say unknown.
  auto u = map::map_token_usage(
      report(R"({"tokenUsage":{"last":{"inputTokens":5,"outputTokens":-1,"cachedInputTokens":2}}})"), std::string("m"));
  ASSERT_TRUE(u);
  EXPECT_EQ(json::to_text(*u), R"({"input":5,"output":0,"cached_input":2,"model":"m"})");
  // Without a "last" object there is no turn to report, and a list in its place counts as missing.
  EXPECT_FALSE(map::map_token_usage(report(R"({"tokenUsage":{}})"), std::nullopt));
  EXPECT_FALSE(map::map_token_usage(report(R"({"tokenUsage":{"last":[1]}})"), std::nullopt));
}

// What a report holds when its members are missing or of another type: what the mappings then see.
TEST(CodexUsage, AReportReadsOnlyCountsFromObjects) {
  // Prints the presence flags u and t, the six counts of the total, then the last report and the
  // context window. A lone dash for the last report means it was absent; six dashes mean it was
  // there but held no counts.
  auto show = [](const map::TokenUsageReport& r) {
    auto n = [](const std::optional<std::uint64_t>& c) { return c ? std::to_string(*c) : std::string("-"); };
    auto counts = [&](const map::TokenCounts& c) {
      return n(c.total) + "," + n(c.input) + "," + n(c.cached_input) + "," + n(c.cache_write_input) + "," +
             n(c.output) + "," + n(c.reasoning_output);
    };
    return std::string(r.has_usage ? "u" : "-") + (r.has_total ? "t" : "-") + " " + counts(r.total) + " " +
           (r.last ? counts(*r.last) : std::string("-")) + " " + n(r.context_window);
  };
  // Presence and content are separate: a null tokenUsage still sets the first flag, and a total of
  // 7 sets the second, though neither yields a count. Negative, fractional and quoted numbers are
  // dropped one by one without spoiling their neighbours, so 9 is still read beside -1, 1.5 and
  // "2". The largest 64-bit value is kept as it is.
  const std::pair<const char*, const char*> cases[] = {
      {R"([])", "-- -,-,-,-,-,- - -"},
      {R"({"tokenUsage":null})", "u- -,-,-,-,-,- - -"},
      {R"({"tokenUsage":[{"total":{"inputTokens":1}}]})", "u- -,-,-,-,-,- - -"},
      {R"({"tokenUsage":{"total":7,"modelContextWindow":-1}})", "ut -,-,-,-,-,- - -"},
      {R"({"tokenUsage":{"total":{"totalTokens":9,"inputTokens":-1,"cachedInputTokens":1.5,"outputTokens":"2","reasoningOutputTokens":18446744073709551615},"last":{},"modelContextWindow":258400}})",
       "ut 9,-,-,-,-,18446744073709551615 -,-,-,-,-,- 258400"},
  };
  for (const auto& [params, expect] : cases) EXPECT_EQ(show(map::read_token_usage(J(params))), expect) << params;
}

// ---- catalog ----------------------------------------------------------------------------------------------

TEST(CodexCatalog, PagesConfigAndPromotionMakeTheSelectableList) {
  // The steps below share this catalog and build on each other: pages first, then the
  // configuration, then a promotion. Moving one changes what the later checks see.
  models::Catalog c;
  // Entries with an empty or missing model id are skipped, as is the empty effort. The hidden
  // model is stored without being selectable.
  auto next = c.add_page(J(R"({"data":[
      {"model":"a","displayName":"","supportedReasoningEfforts":[{"reasoningEffort":"low"},{"reasoningEffort":""},{"reasoningEffort":"high"}],"defaultReasoningEffort":"low","isDefault":true},
      {"model":"h","hidden":true,"supportedReasoningEfforts":[{"reasoningEffort":"medium"}]},
      {"model":""},{"displayName":"no id"}],"nextCursor":"p2"})"));
  ASSERT_TRUE(next.ok());
  // The cursor is handed back so that the caller can ask for the next page.
  EXPECT_EQ(next.value(), "p2");
  ASSERT_TRUE(c.add_page(J(R"({"data":[{"model":"a","displayName":"again"}]})")).ok());
  // The second page repeats "a"; the first entry wins, so neither a duplicate nor the name "again"
  // appears.
  EXPECT_EQ(c.model_values(), (std::vector<std::string>{"a"}));
  // The empty display name was replaced by the model id.
  EXPECT_EQ(c.models[0].display_name, "a");
  // An empty cursor is an error and not the end of the list; the end is a page that has no cursor,
  // as the one before.
  EXPECT_EQ(c.add_page(J(R"({"data":[],"nextCursor":""})")).error().message(),
            "codex `model/list` response has invalid nextCursor");
  EXPECT_EQ(c.add_page(J(R"({"items":[]})")).error().message(), "codex `model/list` response missing data array");
  // The configuration names the hidden model and an effort, xhigh, that neither model offers.
  c.set_config(J(R"({"model":"h","model_reasoning_effort":"xhigh"})"));
  EXPECT_EQ(c.model_values(), (std::vector<std::string>{"a", "h"})) << "a configured hidden model becomes selectable";
  EXPECT_EQ(c.default_effort_for("a"), "low") << "a configured effort the model lacks is ignored";
  auto p = c.to_protocol();
  EXPECT_EQ(p.default_model, "h");
  EXPECT_FALSE(p.default_effort) << "h has no default effort and does not offer the configured one";
  // Promoting an id that no page contained creates an entry, so find succeeds, but the entry is
  // not listed as selectable.
  c.promote("z");
  EXPECT_FALSE(c.find("z")->listed);
  EXPECT_EQ(requests::model_update_params("t", c, "nope").error().message(),
            "codex: model `nope` is not offered by model/list");
  // A model change also sends an effort. Here it is the model's default, low, because the
  // configured xhigh is not offered for "a".
  EXPECT_EQ(requests::model_update_params("t", c, "a").value().dump(),
            R"({"threadId":"t","model":"a","effort":"low"})");
  // The promoted entry has no known efforts, so each request for one is refused and the offered
  // list reads "none".
  EXPECT_EQ(requests::effort_update_params("t", c, "z", "low").error().message(),
            "codex: effort `low` is not offered for model `z` (offered: none)");
  // The offered list keeps the catalog's order and no longer contains the empty effort from the
  // page.
  EXPECT_EQ(requests::effort_update_params("t", c, "a", "max").error().message(),
            "codex: effort `max` is not offered for model `a` (offered: low, high)");
  // An effort change leaves the model out and so does not touch it.
  EXPECT_EQ(requests::effort_update_params("t", c, "a", "high").value().dump(), R"({"threadId":"t","effort":"high"})");
}

// ---- requests and titles ----------------------------------------------------------------------------------

TEST(CodexRequests, ContentBlocksBecomeInputItems) {
  // Empty text still makes an item. An image becomes a data URL built from its media type and
  // content. A file reference turns into text with a leading @: a relative path is joined to its
  // root, while an absolute one such as /x/b.rs replaces the root.
  const std::pair<it::ContentBlock, const char*> cases[] = {
      {it::TextBlock{""}, R"({"type":"text","text":""})"},
      {it::ImageBlock{"image/png", "AAA"}, R"({"type":"image","url":"data:image/png;base64,AAA"})"},
      {it::FileReferenceBlock{"/w", "src/a.rs"}, R"({"type":"text","text":"@/w/src/a.rs"})"},
      {it::FileReferenceBlock{"/w", "/x/b.rs"}, R"({"type":"text","text":"@/x/b.rs"})"},
  };
  for (const auto& [block, item] : cases) EXPECT_EQ(requests::content_block_to_user_input(block).dump(), item);
}

TEST(CodexRequests, McpServersBecomeQuotedOverrides) {
  // The first server has no arguments or environment; the second has characters that need escaping
  // and two variables.
  std::vector<McpServerSpec> servers = {{"plain", "/bin/x", {}, {}},
                                        {"q", "/bin/y", {"a\"b\\c", "d"}, {{"TOKEN", "secret"}, {"B", "2"}}}};
  auto o = requests::mcp_config_overrides(servers);
  // Two for the first server, command and args, and three for the second, which adds env_vars. A
  // server without variables gets no env_vars line, but empty args are still written out.
  ASSERT_EQ(o.size(), 5u);
  EXPECT_EQ(o[0], "mcp_servers.plain.command=\"/bin/x\"");
  EXPECT_EQ(o[1], "mcp_servers.plain.args=[]");
  // The quote and the backslash inside the argument are each escaped with a backslash, so the
  // value stays one quoted string.
  EXPECT_EQ(o[3], R"(mcp_servers.q.args=["a\"b\\c", "d"])");
  // Only the names of the variables are passed, in the order they were given.
  EXPECT_EQ(o[4], R"(mcp_servers.q.env_vars=["TOKEN", "B"])");
  for (const auto& s : o) EXPECT_EQ(s.find("secret"), std::string::npos) << "values stay off the command line";
}

TEST(CodexRequests, TitlesAreReadCleanedAndCut) {
  // Quotes and closing punctuation around the title are stripped, and runs of white space, line
  // breaks included, become one space. The long title is cut to 36 characters. A title made only
  // of quotes and dots has nothing left and counts as none. The answer must be a JSON object with
  // a text title, so the bare sentence is rejected.
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {R"({"title":"\u201cFix the build?\u201d"})", "Fix the build"},
      {R"(  {"title":"  Don't   stop\nnow!!  "} )", "Don't stop now"},
      {R"({"title":"Forty characters long title, which is cut"})", "Forty characters long title, which i"},
      {R"({"title":"'...'"})", std::nullopt},
      {R"({"title":7})", std::nullopt},
      {"Fix the build", std::nullopt},
  };
  for (const auto& [answer, title] : cases) EXPECT_EQ(requests::parse_generated_title(answer), title) << answer;
  // The instruction stays within 960 bytes and never splits a character; outer white space does not count.
  std::string header = requests::title_prompt("");
  // The fixed part of the instruction, measured with an empty message; the sizes below build on
  // it.
  EXPECT_EQ(header.size(), 413u);
  // 960 - 413 leaves 547 bytes. The 546 letters fit, but the accented letter needs two bytes and
  // would end at 548, so it is left out whole. The two leading spaces must not count, or fewer
  // letters would fit.
  std::string long_text = "  " + std::string(546, 'x') + "\u00e9tail  ";
  std::string prompt = requests::title_prompt(long_text);
  EXPECT_EQ(prompt.size(), 413u + 546u);
  EXPECT_EQ(requests::title_prompt(" short ").substr(413), "short");
}

TEST(CodexSubagents, ActivityAndChildItemsMakeOneTaskItemPerThread) {
  std::optional<std::string> own = "own";
  // The thread's own id is asked for through a callback, so it can change or become known after
  // this object is made.
  subagents::Subagents s([&] { return own; });
  // Activity that names the session's own thread is not a sub-agent and makes no row.
  EXPECT_TRUE(s.activity(J(R"({"agentThreadId":"own"})"), "t").empty());
  EXPECT_TRUE(s.activity(J(R"({"agentThreadId":"c1","kind":"completed"})"), "t").empty()) << "never started";
  // Without a kind the activity counts as a start. The name is the last part of the path, with the
  // trailing slash ignored.
  auto started = s.activity(J(R"({"agentThreadId":"c1","agentPath":"root/reviewer/"})"), "t");
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(
      json::to_text(started[0]),
      R"({"type":"item_started","item_id":"subagent-c1","turn":"t","payload":{"type":"tool_call","name":"reviewer","input":{"description":"reviewer"},"output":"","kind":"task","presentation":null}})");
  // Thread c2 was not announced by any activity, so its first item yields two events: the start of
  // a row and then the log line.
  auto first = s.child_item("c2", J(R"({"type":"commandExecution","command":"make","exitCode":1})"), "t");
  ASSERT_EQ(first.size(), 2u);
  EXPECT_EQ(json::to_text(first[1]), "{\"type\":\"item_delta\",\"item_id\":\"subagent-c2\",\"delta\":{\"type\":"
                                     "\"output\",\"text\":\"`$ make` \u2014 exit 1\\n\"}}");
  // The change has no path, so there is nothing to log, and no row is started for c3 either.
  EXPECT_TRUE(s.child_item("c3", J(R"({"type":"fileChange","changes":[{}]})"), "t").empty());
  // Text is cut at 120 characters, and the ellipsis shows that something is missing. The check
  // below gets the same mark for a second line.
  EXPECT_EQ(subagents::one_line(std::string(200, 'a')), std::string(120, 'a') + " \u2026");
  EXPECT_EQ(subagents::one_line("one\ntwo"), "one \u2026");
  // A full log takes the notice once, then nothing more.
  subagents::Subagents big([] { return std::optional<std::string>(); });
  // This message nearly fills the log, and its events are not looked at. The 16 characters that
  // follow go over the limit.
  big.child_item("c", J(R"({"type":"agentMessage","text":")" + std::string(32758, 'x') + R"("})"), "t");
  auto cut = big.child_item("c", J(R"({"type":"agentMessage","text":"0123456789012345"})"), "t");
  // One event only: the row already exists, so no start comes with the notice.
  ASSERT_EQ(cut.size(), 1u);
  EXPECT_NE(json::to_text(cut[0]).find("Sub-agent log truncated"), std::string::npos);
  EXPECT_TRUE(big.child_item("c", J(R"({"type":"agentMessage","text":"more"})"), "t").empty());
  // A row ended with its parent's cut-short turn is not ended again by the sub-agent's own end.
  s.ended("subagent-c1");
  // Thread c1 was started above, so without the call to ended this interruption would produce a
  // closing event.
  EXPECT_TRUE(s.activity(J(R"({"agentThreadId":"c1","kind":"interrupted"})"), "t").empty());
  // The row of c2 came from a child item and not from a start activity, and it is still open, so
  // the interruption ends it with one event.
  EXPECT_EQ(s.activity(J(R"({"agentThreadId":"c2","kind":"interrupted"})"), "t").size(), 1u);
}

}  // namespace
}  // namespace qz::adapters::agents::codex
