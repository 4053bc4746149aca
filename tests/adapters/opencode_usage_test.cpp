// OpenCode's message records to a chat's usage: the cost ledger's split by kind of token, the context of
// the latest message, totals from the session record and from the whole history; and the two fillers
// that read the server's lists: file-change diffs and a sub-agent's identity.

#include <gtest/gtest.h>

#include "adapters/agents/opencode/costs.hpp"
#include "adapters/agents/opencode/map.hpp"
#include "support/json/json.hpp"

namespace qz::adapters::agents::opencode::map {
namespace {

namespace it = protocol::items;
using protocol::events::UsageInfo;
using protocol::usage::TokenCosts;

// The text must be valid JSON, because value() is taken without asking whether the parse
// succeeded.
json::Value jv(std::string_view text) { return json::parse(text).value(); }

// Rates of "p/m": input 3, output 15, cache read 0.3 per million, no cache-write price.
CostRates rates() { return {{"p/m", jv(R"({"input":3,"output":15,"cache":{"read":0.3}})")}}; }

// Builds an assistant record of model "p/m", the key that rates() and the context windows use.
// Cost and tokens are spliced in as raw JSON, so a caller can pass a number, a quoted string or an
// object; the id goes between quotes unescaped and has to be plain text.
json::Value message(std::string id, std::string cost, std::string tokens) {
  return jv(R"({"id":")" + id + R"(","role":"assistant","providerID":"p","modelID":"m","cost":)" + cost +
            R"(,"tokens":)" + tokens + "}");
}

// 1000 + 200 + 50 + 4000 + 0 = 5250 tokens, the context size and session total expected further
// down. Reasoning is listed apart from output here, and the two together make the 250 output
// tokens of the expectations.
const std::string kTokens = R"({"input":1000,"output":200,"reasoning":50,"cache":{"read":4000,"write":0}})";

// Takes the four parts in the order input, output, cache read, cache write, and needs each of them
// set, since they are dereferenced. The assertion leaves only this helper when there is no split,
// so the calling test goes on after it. The tolerance absorbs rounding from multiplying and adding
// doubles.
void expect_costs(const std::optional<TokenCosts>& got, double in, double out, double read, double write) {
  ASSERT_TRUE(got);
  EXPECT_NEAR(*got->input, in, 1e-12);
  EXPECT_NEAR(*got->output, out, 1e-12);
  EXPECT_NEAR(*got->cache_read, read, 1e-12);
  EXPECT_NEAR(*got->cache_write, write, 1e-12);
}

TEST(OpencodeCosts, TheLedgerSplitsACostOnlyWhenThePricesAccountForAllOfIt) {
  CostLedger ledger;
  // 1000*3 + 250*15 + 4000*0.3 per million: 0.003 + 0.00375 + 0.0012 = 0.00795; reasoning bills as output.
  EXPECT_TRUE(ledger.update(message("m1", "0.00795", kTokens), rates()));
  expect_costs(ledger.costs(0.00795), 0.003, 0.00375, 0.0012, 0);
  // The same record again changes nothing; a total that the ledger does not add up to gives none.
  EXPECT_FALSE(ledger.update(message("m1", "0.00795", kTokens), rates()));
  // The ledger holds 0.00795, so neither a different total nor a missing one may be given its
  // split.
  EXPECT_FALSE(ledger.costs(0.01));
  EXPECT_FALSE(ledger.costs(std::nullopt));

  // The rates explain only 0.00795 of the 0.02 billed. The record is still stored, as update()
  // returning true shows, but it has no split to offer, even for its exact total.
  CostLedger off;
  EXPECT_TRUE(off.update(message("m1", "0.02", kTokens), rates()));
  EXPECT_FALSE(off.costs(0.02));

  // Cache writes without a price: no split.
  CostLedger unpriced;
  // With 250 output tokens and no reasoning, the priced kinds again add up to exactly 0.00795. The
  // nine cache-write tokens are therefore the only reason for refusing the split, even though the
  // sum matches.
  EXPECT_TRUE(unpriced.update(
      message("m1", "0.00795", R"({"input":1000,"output":250,"cache":{"read":4000,"write":9}})"), rates()));
  EXPECT_FALSE(unpriced.costs(0.00795));
}

// update() tells whether the record was stored or changed something, and empty() must agree with
// it: a refused record may not leave an entry behind, as that would count as a message without a
// split.
TEST(OpencodeCosts, UnreportedAndUnusableCostsAreNotRecorded) {
  struct Case {
    std::string record;
    bool stored;
  };
  // A cost of 0 beside all-zero tokens counts as not reported yet. A negative cost and a cost
  // given as a string are unusable, and the fourth record has no id to be stored under.
  std::vector<Case> cases = {
      {message("m1", "0", R"({"input":0,"output":0,"cache":{"read":0,"write":0}})").dump(), false},
      {message("m1", "-1", kTokens).dump(), false},
      {message("m1", "\"0.1\"", kTokens).dump(), false},
      {R"({"role":"assistant","cost":0.1})", false},
      // Reported with no cost: stored, its split all zero.
      {message("m1", "0", kTokens).dump(), true},
  };
  for (const auto& c : cases) {
    CostLedger ledger;
    EXPECT_EQ(ledger.update(jv(c.record), rates()), c.stored) << c.record;
    EXPECT_EQ(ledger.empty(), !c.stored) << c.record;
  }
  // The rates would price these tokens at 0.00795, yet a reported cost of 0 gives four zeros
  // instead of no split. A zero cost is thus not held to the rule that the prices must account for
  // it.
  CostLedger zero;
  zero.update(message("m1", "0", kTokens), rates());
  expect_costs(zero.costs(0.0), 0, 0, 0, 0);
}

TEST(OpencodeCosts, ASessionHasTokenCostsOnlyWhenEveryMessageIsSplit) {
  CostLedger ledger;
  ledger.update(message("m1", "0.00795", kTokens), rates());
  // "p/other" has no rates, so this message is stored without a split.
  ledger.update(
      jv(R"({"id":"m2","role":"assistant","providerID":"p","modelID":"other","cost":0.5,"tokens":{"input":1}})"),
      rates());
  // The total is right, 0.00795 + 0.5 = 0.50795, so it is the one unsplit message that withholds
  // the split for the whole session.
  EXPECT_FALSE(ledger.costs(0.50795));
  CostLedger both;
  both.update(message("m1", "0.00795", kTokens), rates());
  // One input token at 3 per million costs 0.000003, which takes the input part from 0.003 to
  // 0.003003 and the total to 0.007953. The record has no reasoning field, and that does not
  // prevent a split.
  both.update(message("m2", "0.000003", R"({"input":1,"output":0,"cache":{"read":0,"write":0}})"), rates());
  expect_costs(both.costs(0.007953), 0.003003, 0.00375, 0.0012, 0);
}

TEST(OpencodeCosts, ContextAndSessionTotals) {
  UsageInfo u;
  ContextWindows windows{{"p/m", 200000}};
  // The return value tells whether the usage changed, so repeating the same numbers under the same
  // id gives false below.
  EXPECT_TRUE(merge_message_context(u, message("m1", "0", kTokens), windows));
  EXPECT_EQ(u.context_tokens, 5250u);
  EXPECT_EQ(u.context_window, 200000u);
  EXPECT_FALSE(merge_message_context(u, message("m1", "0", kTokens), windows));
  // A message that has no tokens yet must not wipe out the context size of the one before it.
  EXPECT_FALSE(merge_message_context(u, message("m2", "0", R"({"input":0})"), windows));
  // A model without a known window: the size stays, the window goes.
  EXPECT_TRUE(merge_message_context(u, jv(R"({"tokens":{"input":7}})"), windows));
  EXPECT_EQ(u.context_tokens, 7u);
  EXPECT_FALSE(u.context_window);

  UsageInfo t;
  // A record without tokens is ignored as a whole: its cost of 1 is not taken over either.
  EXPECT_FALSE(merge_session_totals(t, jv(R"({"cost":1})")));
  EXPECT_TRUE(merge_session_totals(t, jv(R"({"tokens":)" + kTokens + R"(,"cost":0.5})")));
  EXPECT_EQ(t.total_tokens, 5250u);
  EXPECT_EQ(t.input_tokens, 1000u);
  EXPECT_EQ(t.output_tokens, 250u);  // reasoning included
  EXPECT_EQ(t.cache_read_tokens, 4000u);
  EXPECT_EQ(t.cache_write_tokens, 0u);
  EXPECT_EQ(t.reasoning_tokens, 50u);
  EXPECT_EQ(t.cost_usd, 0.5);
  EXPECT_EQ(t.cost_is_estimate, true);
  EXPECT_FALSE(merge_session_totals(t, jv(R"({"tokens":)" + kTokens + R"(,"cost":0.5})")));
  // Without a cost the cost stays as it was.
  EXPECT_TRUE(merge_session_totals(t, jv(R"({"tokens":{"input":1}})")));
  EXPECT_EQ(t.cost_usd, 0.5);
  // The token counts are replaced as a set, so a count missing from the newer record is cleared,
  // while the cost above survives.
  EXPECT_FALSE(t.reasoning_tokens);
}

TEST(OpencodeCosts, HistorySumsAssistantMessages) {
  ContextWindows windows{{"p/m", 1000}};
  UsageInfo u;
  // A context set beforehand shows that a history with no assistant message leaves the usage
  // exactly as it was, although the user's record carries tokens and a cost.
  u.context_tokens = 3;
  EXPECT_FALSE(merge_history_usage(u, {jv(R"({"info":{"role":"user","tokens":{"input":5},"cost":1}})")}, windows));
  EXPECT_EQ(u, [] {
    UsageInfo e;
    e.context_tokens = 3;
    return e;
  }());

  // The records come in two shapes, wrapped in "info" and bare, and both have to be counted. The
  // user's 999 tokens must not show up in any sum.
  std::vector<json::Value> history = {
      jv(R"({"info":)" +
         message("a1", "0.25", R"({"input":10,"output":2,"reasoning":1,"cache":{"read":4,"write":3}})").dump() + "}"),
      jv(R"({"info":{"role":"user","tokens":{"input":999}}})"),
      message("a2", "0.5", R"({"input":5,"output":1,"cache":{"read":0,"write":0}})"),
  };
  EXPECT_TRUE(merge_history_usage(u, history, windows));
  // The first message has 10 + 2 + 1 + 4 + 3 = 20 tokens and the second 5 + 1 = 6. Output is 2 + 1
  // reasoning + 1 = 4.
  EXPECT_EQ(u.total_tokens, 26u);
  EXPECT_EQ(u.input_tokens, 15u);
  EXPECT_EQ(u.output_tokens, 4u);
  EXPECT_EQ(u.cache_read_tokens, 4u);
  EXPECT_EQ(u.cache_write_tokens, 3u);
  // The second message reports no reasoning: no reasoning count for the session.
  EXPECT_FALSE(u.reasoning_tokens);
  // 0.25, 0.5 and their sum are exact in binary, so plain equality is enough.
  EXPECT_EQ(u.cost_usd, 0.75);
  EXPECT_EQ(u.cost_is_estimate, true);
  // The context is the last assistant message's.
  EXPECT_EQ(u.context_tokens, 6u);
  EXPECT_EQ(u.context_window, 1000u);
  EXPECT_FALSE(merge_history_usage(u, history, windows));

  // A message with tokens but no cost: no session cost.
  history.push_back(jv(R"({"info":{"role":"assistant","tokens":{"input":1,"reasoning":0}}})"));
  // Here a missing cost clears the session's cost, unlike in merge_session_totals, because a sum
  // that leaves out one message would be too low.
  EXPECT_TRUE(merge_history_usage(u, history, windows));
  EXPECT_FALSE(u.cost_usd);
  EXPECT_FALSE(u.cost_is_estimate);
}

TEST(OpencodeDiffs, EmptyFileChangesTakeTheMatchingPatches) {
  const std::string patch_a = "Index: src/a.rs\n===\n--- src/a.rs\n+++ src/a.rs\n@@ -1 +1 @@\n-x\n+y";
  // The expected texts are built with normalize_patch itself, so the cases check matching, order
  // and joining, not the normal form.
  const std::string norm_a = normalize_patch(patch_a);
  auto entry = [](std::string file, std::string patch) {
    json::Value e = json::Value::object();
    e["file"] = std::move(file);
    e["patch"] = std::move(patch);
    return e;
  };
  // Makes a change whose main path is the first of its paths, so the list may not be empty. The
  // diff is empty unless given, which is the state that may be filled.
  auto change = [](std::vector<std::string> paths, std::string diff = "") {
    return it::ItemPayload{it::FileChange{paths.front(), paths, it::UnifiedDiff{std::move(diff), false}, true}};
  };
  struct Case {
    std::string name;
    it::ItemPayload item;
    std::vector<json::Value> entries;
    std::optional<std::string> diff;  // none: unchanged
  };
  // "rc/a.rs" is a textual suffix of "/w/src/a.rs" but begins inside a folder name, so it must not
  // match. With two paths the patches follow the item's order, not that of the entries. A patch
  // given without a final newline gets one; "+a\n" gets no second one.
  std::vector<Case> cases = {
      {"suffix after a slash",
       change({"/w/src/a.rs"}),
       {entry("src/a.rs", patch_a), entry("b.rs", "+b")},
       norm_a + "\n"},
      {"bare file name", change({"/w/src/a.rs"}), {entry("a.rs", "+a\n")}, normalize_patch("+a\n")},
      {"not a path suffix", change({"/w/src/a.rs"}), {entry("rc/a.rs", "+a")}, std::nullopt},
      {"two paths in path order",
       change({"/w/b.rs", "/w/src/a.rs"}),
       {entry("src/a.rs", patch_a), entry("b.rs", "+b")},
       normalize_patch("+b") + "\n" + norm_a + "\n"},
      {"a diff already there", change({"/w/src/a.rs"}, "kept"), {entry("src/a.rs", patch_a)}, std::nullopt},
      {"empty or odd entries",
       change({"/w/a.rs"}),
       {entry("a.rs", ""), jv("3"), jv(R"({"file":1,"patch":"+x"})")},
       std::nullopt},
      {"no entries", change({"/w/a.rs"}), {}, std::nullopt},
  };
  for (auto& c : cases) {
    // Kept so that a refusal can be checked against the whole item, not only its diff.
    auto before = c.item;
    bool filled = fill_diff_from_session(c.item, c.entries);
    EXPECT_EQ(filled, c.diff.has_value()) << c.name;
    if (c.diff) EXPECT_EQ(std::get<it::FileChange>(c.item).diff.unified, *c.diff) << c.name;
    else EXPECT_EQ(c.item, before) << c.name;
  }
  // A payload that is not a file change is refused, whatever the entries hold.
  it::ItemPayload call = it::ToolCall{"bash", json::Value::object(), "", it::ToolKind::other, std::nullopt};
  EXPECT_FALSE(fill_diff_from_session(call, {entry("a.rs", "+a")}));
}

TEST(OpencodeTaskIdentity, TheChildSessionNamesTheTaskAndItsAgent) {
  struct Case {
    it::ToolPresentation before;
    std::string child;
    std::optional<std::string> label;
    std::optional<std::string> agent;
  };
  it::ToolPresentation labelled;
  labelled.task_label = "mine";
  // The j delimiter is needed where a title ends in ')' before its closing quote, as those two
  // characters would end a plain raw string. A trailing "(@...)" is cut from the title. A label
  // already present wins over the title, but the agent is still filled in; an agent that is not a
  // string is ignored.
  std::vector<Case> cases = {
      {{}, R"j({"title":"Find the bug (@general subagent)","agent":"general"})j", "Find the bug", "general"},
      {{}, R"({"title":"Find the bug","agent":"explore"})", "Find the bug", "explore"},
      {labelled, R"j({"title":"Other (@x)","agent":"general"})j", "mine", "general"},
      {labelled, R"({"title":"Other","agent":7})", "mine", std::nullopt},
      {{}, R"("not an object")", std::nullopt, std::nullopt},
  };
  for (auto& c : cases) {
    enrich_task_presentation(c.before, jv(c.child));
    EXPECT_EQ(c.before.task_label, c.label) << c.child;
    EXPECT_EQ(c.before.agent_type, c.agent) << c.child;
  }
}

}  // namespace
}  // namespace qz::adapters::agents::opencode::map
