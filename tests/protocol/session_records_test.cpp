/*
 * Pins the JSON form of session, usage, issue, receipt and agent records: the exact text written,
 * the input accepted and the wording of many refusals. Records are written as objects with keys in
 * a fixed order, and can be read from an object or from an array that gives the fields by
 * position. Reading takes two routes: straight from text, where an error ends with a line and
 * column, and through a parsed tree, where it carries no position. Where a test compares an error
 * with an empty string, it asks just that the read fails and leaves the wording free. The tests
 * share no state and can run in any order.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "helpers.hpp"
#include "protocol/session.hpp"
#include "protocol/receipt.hpp"

using namespace qz::protocol;
using qzt::read_error;
using qzt::read_ok;
using qzt::round_trip;

// Matching is exact: case, surrounding blanks and a hyphen in place of the underscore all make a
// name unknown. The error message is the rejected input itself, with nothing added, so a caller
// has to supply its own context.
TEST(Ids, HarnessFromStrIsExact) {
  EXPECT_EQ(*ids::harness_from_str("claude_code"), ids::Harness::claude_code);
  EXPECT_EQ(*ids::harness_from_str("acp"), ids::Harness::acp);
  for (std::string bad : {"Claude_Code", "claude_code ", " codex", "claude", "claude-code", ""}) {
    auto r = ids::harness_from_str(bad);
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_EQ(r.error().message(), bad);
  }
  EXPECT_EQ(ids::debug_name(ids::Harness::claude_code), "ClaudeCode");
  EXPECT_EQ(ids::debug_name(ids::SessionState::requires_action), "RequiresAction");
}

// The diagnostic names are the wire names in PascalCase, for every value.
TEST(Ids, DebugNames) {
  // The pairs are listed by hand and the loop checks just these, so a new enumerator needs its own
  // row here.
  const std::pair<ids::Harness, std::string_view> harnesses[] = {
      {ids::Harness::codex, "Codex"},
      {ids::Harness::opencode, "Opencode"},
      {ids::Harness::claude_code, "ClaudeCode"},
      {ids::Harness::acp, "Acp"},
  };
  for (const auto& [h, name] : harnesses) EXPECT_EQ(ids::debug_name(h), name);
  const std::pair<ids::SessionState, std::string_view> states[] = {
      {ids::SessionState::idle, "Idle"},
      {ids::SessionState::running, "Running"},
      {ids::SessionState::requires_action, "RequiresAction"},
  };
  for (const auto& [s, name] : states) EXPECT_EQ(ids::debug_name(s), name);
}

// An enumeration value can arrive as a plain string or as a map with one key whose value is null.
// `{"opencode":null}` and `"opencode"` therefore mean the same harness.
TEST(Ids, EnumerationReading) {
  EXPECT_EQ(read_ok<ids::Harness>(R"({"opencode":null})"), ids::Harness::opencode);
  EXPECT_EQ(read_ok<ids::SessionState>(R"("requires_action")"), ids::SessionState::requires_action);
  EXPECT_EQ(qzt::tree_ok<ids::SessionState>(R"({"running":null})"), ids::SessionState::running);
  // The key names a valid state, but the value under it must be null, so `true` is refused as not
  // being a unit.
  EXPECT_EQ(qzt::tree_error<ids::SessionState>(R"({"running":true})"), "invalid type: boolean `true`, expected unit");
  // Two keys leave the choice open, so the map is refused even though both names are known.
  EXPECT_EQ(qzt::tree_error<ids::Harness>(R"({"codex":null,"acp":null})"),
            "invalid value: map, expected map with a single key");
  EXPECT_EQ(qzt::tree_error<ids::Harness>(R"("claude")"),
            "unknown variant `claude`, expected one of `codex`, `opencode`, `claude_code`, `acp`");
  // The position is the end of the offending value: `"requires-action"` is 15 letters and signs
  // plus two quotes, hence column 17.
  EXPECT_EQ(
      read_error<ids::SessionState>(R"("requires-action")"),
      "unknown variant `requires-action`, expected one of `idle`, `running`, `requires_action` at line 1 column 17");
  EXPECT_NE(read_error<ids::Harness>(R"({"opencode":1})"), "");
  EXPECT_NE(read_error<ids::Harness>("0"), "");
  EXPECT_EQ(qzt::tree_error<events::LimitWindow>("3"), "invalid type: integer `3`, expected string or map");
  EXPECT_EQ(qz::json::to_text(events::MessageDirection::out), R"("out")");
  EXPECT_EQ(session::default_approval_mode(), "auto");
}

// Every field of this record is optional. Absent values are still written, as null, so a reader
// finds the same 19 keys in each snapshot.
TEST(UsageInfo, EmptySnapshotAndNumbers) {
  events::UsageInfo empty;
  std::string text = round_trip(empty);
  EXPECT_EQ(text,
            R"({"total_tokens":null,"input_tokens":null,"output_tokens":null,"cache_read_tokens":null,)"
            R"("cache_write_tokens":null,"reasoning_tokens":null,"token_breakdown_complete":null,"token_costs":null,)"
            R"("token_costs_epoch":null,"context_tokens":null,"context_window":null,"cost_usd":null,)"
            R"("cost_is_estimate":null,"session_used_pct":null,"session_resets_at_ms":null,"weekly_used_pct":null,)"
            R"("weekly_resets_at_ms":null,"monthly_used_pct":null,"monthly_resets_at_ms":null})");
  // With nothing required, an empty object and an empty array both read as the default record.
  EXPECT_EQ(read_ok<events::UsageInfo>("{}"), empty);
  EXPECT_EQ(read_ok<events::UsageInfo>("[]"), empty);

  // JSON has no number for NaN or infinity. Both come back as absent, so a record holding them
  // does not survive a write and a read unchanged.
  events::UsageInfo nan;
  nan.cost_usd = std::nan("");
  nan.weekly_used_pct = std::numeric_limits<double>::infinity();
  auto back = read_ok<events::UsageInfo>(qz::json::to_text(nan));
  EXPECT_FALSE(back.cost_usd.has_value());
  EXPECT_FALSE(back.weekly_used_pct.has_value());
  EXPECT_NE(nan, nan);  // NaN equals nothing

  // A cost block that is present but has no figures differs from no block at all: it is written as
  // an object of four nulls, not as null, and equality keeps the two apart.
  events::UsageInfo costs;
  costs.token_costs = usage::TokenCosts{};
  EXPECT_NE(
      round_trip(costs).find(R"("token_costs":{"input":null,"output":null,"cache_read":null,"cache_write":null})"),
      std::string::npos);
  EXPECT_NE(costs, empty);

  // Equality compares costs as numbers, so 0.0 and -0.0 match. The epoch is compared as text, and
  // a difference there alone makes two snapshots unequal.
  events::UsageInfo zero, negzero;
  zero.cost_usd = 0.0;
  negzero.cost_usd = -0.0;
  EXPECT_EQ(zero, negzero);
  events::UsageInfo e1, e2;
  e1.token_costs_epoch = "a";
  e2.token_costs_epoch = "b";
  EXPECT_NE(e1, e2);

  // A whole number is accepted for a floating-point field, so 3 reads as 3.0. Key names are
  // case-sensitive: `Total_Tokens` counts as an unknown key, and like the nested value under `x`
  // it does not stop the read.
  EXPECT_EQ(
      read_ok<events::UsageInfo>(R"({"cost_usd":3,"session_used_pct":42.5,"Total_Tokens":1,"x":{"y":[1]}})").cost_usd,
      3.0);
  // The largest 64-bit count must come through exactly. Going through a double would round
  // 18446744073709551615 up to 2^64 and lose it.
  EXPECT_EQ(read_ok<events::UsageInfo>(R"({"total_tokens":18446744073709551615})").total_tokens,
            std::numeric_limits<std::uint64_t>::max());
  // Token counts must be written as unsigned integers: 12.0 is refused although it is whole, and
  // 18446744073709551616 is one past the range. A repeated key is an error as well, so the last
  // value does not quietly win.
  for (const char* bad : {R"({"total_tokens":12.0})", R"({"total_tokens":-1})", R"({"total_tokens":"1"})",
                          R"({"total_tokens":18446744073709551616})", R"({"total_tokens":1,"total_tokens":2})",
                          R"({"token_costs_epoch":5})", "[1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19,20]", "5"})
    EXPECT_NE(read_error<events::UsageInfo>(bad), "") << bad;
  // A short array fills fields in written order and leaves the rest absent: 1, 2 and 3 go to
  // total, input and output tokens, and cache reads get nothing.
  auto three = read_ok<events::UsageInfo>("[1,2,3]");
  EXPECT_EQ(three.output_tokens, 3u);
  EXPECT_FALSE(three.cache_read_tokens);
  auto only_output = read_ok<events::UsageInfo>(R"({"token_costs":{"output":0.5}})");
  ASSERT_TRUE(only_output.token_costs);
  EXPECT_EQ(only_output.token_costs->output, 0.5);
  EXPECT_FALSE(only_output.token_costs->input);
}

// `attempts` is the one required key here. The other optional values are written as null when
// absent, but `alternatives` is left out altogether when it is empty.
TEST(LimitWait, FormAndReading) {
  usage::LimitWait w;
  EXPECT_EQ(round_trip(w), R"({"resets_at_ms":null,"window":null,"resume_at_ms":null,"attempts":0})");
  EXPECT_EQ(read_ok<usage::LimitWait>(R"({"attempts":0})"), w);
  EXPECT_EQ(read_error<usage::LimitWait>("{}"), "missing field `attempts` at line 1 column 2");
  EXPECT_EQ(read_ok<usage::LimitWait>(R"({"attempts":4294967295})").attempts, 4294967295u);
  struct Case {
    const char* text;
    const char* error;
  };
  // The columns show where reading stopped. In `{"attempts":null}` the value fills columns 13 to
  // 16, so a wrong type is reported at 16, the end of the value. A repeated key is reported at the
  // end of its second name, column 24, before its value is read. A missing field shows up at the
  // closing brace of the object that lacks it, which is the inner one at column 45 for `name`.
  for (auto c : std::initializer_list<Case>{
           {R"({"attempts":null})", "invalid type: null, expected u32 at line 1 column 16"},
           {R"({"attempts":4294967296})", "invalid value: integer `4294967296`, expected u32 at line 1 column 22"},
           {R"({"attempts":1.0})", "invalid type: floating point `1.0`, expected u32 at line 1 column 15"},
           {R"({"attempts":0,"alternatives":null})", "invalid type: null, expected a sequence at line 1 column 33"},
           {R"({"attempts":0,"window":"daily"})",
            "unknown variant `daily`, expected one of `session`, `weekly`, `monthly` at line 1 column 30"},
           {R"({"attempts":0,"window":{"weekly":1}})", "invalid type: integer `1`, expected unit at line 1 column 34"},
           {R"({"attempts":0,"attempts":1})", "duplicate field `attempts` at line 1 column 24"},
           {R"({"attempts":0,"alternatives":[{"account":"a"}]})", "missing field `name` at line 1 column 45"},
           {R"({"attempts":0,"alternatives":[null]})",
            "invalid type: null, expected struct LimitAlternative at line 1 column 34"},
           {R"([null,"weekly",null])",
            "invalid length 3, expected struct LimitWait with 5 elements at line 1 column 20"},
           {R"([null,"weekly",null,3,[],1])", "trailing characters at line 1 column 25"},
       })
    EXPECT_EQ(read_error<usage::LimitWait>(c.text), c.error) << c.text;
  // The window takes the one-key map form too, and the unknown key `x` is skipped with all that is
  // nested in it.
  EXPECT_EQ(read_ok<usage::LimitWait>(R"({"attempts":0,"window":{"weekly":null},"x":{"a":[]}})").window,
            events::LimitWindow::weekly);
  // Four elements are enough because the fourth is `attempts`. The three-element array above is
  // refused for lacking it, while the missing fifth element just leaves `alternatives` empty.
  auto arr = read_ok<usage::LimitWait>(R"([null,"weekly",null,3])");
  EXPECT_EQ(arr.attempts, 3u);
  EXPECT_EQ(arr.window, events::LimitWindow::weekly);
  // An explicit empty list is accepted but not written back, so this input does not return as the
  // same text.
  EXPECT_EQ(round_trip(read_ok<usage::LimitWait>(R"({"attempts":0,"alternatives":[]})")),
            R"({"resets_at_ms":null,"window":null,"resume_at_ms":null,"attempts":0})");

  // Inside an alternative, absent usage is written as null, while an empty usage record is written
  // out with all its keys. The two entries cover one case each.
  usage::LimitWait two;
  two.attempts = 2;
  two.alternatives.push_back({"acc1", "Work", std::nullopt});
  two.alternatives.push_back({"acc2", "Home", events::UsageInfo{}});
  std::string t = round_trip(two);
  EXPECT_NE(
      t.find(
          R"("attempts":2,"alternatives":[{"account":"acc1","name":"Work","usage":null},{"account":"acc2","name":"Home","usage":{"total_tokens":null)"),
      std::string::npos)
      << t;
  // Alternatives in array form, from a tree.
  auto tw = qzt::tree_ok<usage::LimitWait>(R"({"attempts":1,"alternatives":[["a","b"]]})");
  // Two elements suffice for an alternative, since usage may be absent. One element lacks the
  // name, and four are too many. The tree route words the surplus as a length error, where the
  // text route reports trailing characters.
  EXPECT_EQ(tw.alternatives.at(0).name, "b");
  EXPECT_EQ(qzt::tree_error<usage::LimitWait>(R"({"attempts":1,"alternatives":[["a"]]})"),
            "invalid length 1, expected struct LimitAlternative with 3 elements");
  EXPECT_EQ(qzt::tree_error<usage::LimitWait>(R"({"attempts":1,"alternatives":[["a","b",null,1]]})"),
            "invalid length 4, expected fewer elements in array");
  // The stored column: anything but blanks after the value is no wait.
  EXPECT_TRUE(usage::read_stored_limit_wait(" {\"attempts\":1}\n"));
  EXPECT_FALSE(usage::read_stored_limit_wait("{\"attempts\":1} x"));
  EXPECT_FALSE(usage::read_stored_limit_wait("{}"));
}

// A goal needs its objective and status, and the other five fields default to absent. When both
// are missing, the error names the first in field order, `objective`.
TEST(GoalAndModels, Forms) {
  session::GoalInfo g{"ship it", "active"};
  EXPECT_EQ(
      round_trip(g),
      R"({"objective":"ship it","status":"active","iterations":null,"last_reason":null,"tokens_used":null,"token_budget":null,"time_used_seconds":null})");
  EXPECT_EQ(read_ok<session::GoalInfo>(R"(["ship it","active"])"), g);
  EXPECT_EQ(read_error<session::GoalInfo>(R"({"objective":"x"})"), "missing field `status` at line 1 column 17");
  EXPECT_EQ(read_error<session::GoalInfo>(R"({})"), "missing field `objective` at line 1 column 2");
  // `iterations` stops at 32 bits, so 4294967296 is refused, while `tokens_used` below takes the
  // full 64-bit range. The array has eight elements for seven fields.
  for (const char* bad : {R"({"objective":"x","status":"a","iterations":4294967296})",
                          R"({"objective":"x","status":"a","iterations":-1})",
                          R"({"objective":"x","status":"a","time_used_seconds":1.5})",
                          R"({"objective":"x","status":"a","last_reason":5})", R"({"objective":"x","status":null})",
                          R"(["a","b",1,null,1,2,3,4])"})
    EXPECT_NE(read_error<session::GoalInfo>(bad), "") << bad;
  EXPECT_EQ(
      read_ok<session::GoalInfo>(R"({"objective":"x","status":"a","tokens_used":18446744073709551615})").tokens_used,
      std::numeric_limits<std::uint64_t>::max());

  // The options in one list may mix object and array form. `value` alone is required: a missing
  // label becomes empty text and missing efforts an empty list.
  auto opts = session::read_model_options(R"([{"value":"m"},["n","N",null,["low"]]])");
  ASSERT_TRUE(opts.ok());
  EXPECT_EQ(qz::json::to_text(opts->at(0)),
            R"({"value":"m","label":"","provider":null,"efforts":[],"default_effort":null})");
  EXPECT_EQ(opts->at(1).efforts, std::vector<std::string>{"low"});
  // Leaving a key out is allowed, but null is not a list or a string. One bad option fails the
  // whole list: in the next check the first entry is valid and still nothing is returned.
  EXPECT_FALSE(session::read_model_options(R"([{"value":"m","efforts":null}])").ok());
  EXPECT_FALSE(session::read_model_options(R"([{"value":"m"},{"value":"n","label":null}])").ok());
  EXPECT_FALSE(session::read_model_options(R"([{"label":"m"}])").ok());
  session::ModelCatalog cat{{session::ModelOption{"m", "M", "p", {"low", "high"}, "low"}}, std::nullopt, "high"};
  EXPECT_EQ(
      round_trip(cat),
      R"({"models":[{"value":"m","label":"M","provider":"p","efforts":["low","high"],"default_effort":"low"}],"default_model":null,"default_effort":"high"})");
}

// Unlike the alternatives of a limit wait, empty lists here are written as `[]`, so a reader can
// count on each key being there.
TEST(Capabilities, EveryKeyAlwaysWrittenInItsOrder) {
  EXPECT_EQ(round_trip(session::Capabilities{}),
            R"({"steer":false,"rewind":false,"fork":false,"persist_rules":false,"updated_input":false,)"
            R"("cancel_turn":false,"context_usage":false,"set_model":false,"models":[],"model_options":[],)"
            R"("set_mode":false,"modes":[],"set_effort":false,"efforts":[],"set_goal":false,"collab":false,)"
            R"("commands":[],"commands_between_turns":false})");
  session::Capabilities c;
  c.fork = true;
  c.commands_between_turns = true;
  c.models = {"m"};
  c.model_options = {session::ModelOption{"m", "M", std::nullopt, {}, std::nullopt}};
  c.commands = {session::SlashCommand{"review", "Review", std::nullopt}};
  EXPECT_EQ(round_trip(c),
            R"({"steer":false,"rewind":false,"fork":true,"persist_rules":false,"updated_input":false,)"
            R"("cancel_turn":false,"context_usage":false,"set_model":false,"models":["m"],)"
            R"("model_options":[{"value":"m","label":"M","provider":null,"efforts":[],"default_effort":null}],)"
            R"("set_mode":false,"modes":[],"set_effort":false,"efforts":[],"set_goal":false,"collab":false,)"
            R"("commands":[{"name":"review","description":"Review","argument_hint":null}],)"
            R"("commands_between_turns":true})");
}

// All fields of both references are required. An empty title is fine, but a null or missing one is
// not, as there is no default to fall back on.
TEST(Refs, PeerAndParent) {
  events::PeerRef p{"m-1/s-2", "codex", "", "laptop"};
  EXPECT_EQ(round_trip(p), R"({"handle":"m-1/s-2","agent_id":"codex","title":"","machine_name":"laptop"})");
  session::ParentRef parent{"m-1", "laptop", "s-2", "codex", "Fix it"};
  EXPECT_EQ(round_trip(parent),
            R"({"machine":"m-1","machine_name":"laptop","session_id":"s-2","agent_id":"codex","title":"Fix it"})");
  EXPECT_EQ(read_error<events::PeerRef>(R"({"handle":"h","agent_id":"a","title":"t"})"),
            "missing field `machine_name` at line 1 column 41");
  EXPECT_EQ(read_error<events::PeerRef>(R"({"agent_id":"a","machine_name":"m"})"),
            "missing field `handle` at line 1 column 35");
  EXPECT_NE(read_error<session::ParentRef>(
                R"({"machine":"m","machine_name":"n","session_id":"s","agent_id":"a","title":null})"),
            "");
  EXPECT_EQ(read_ok<session::ParentRef>(
                R"({"machine":"m","machine_name":"n","session_id":"s","agent_id":"a","title":"t","x":[1]})")
                .title,
            "t");
  // Without defaults an array must hold exactly four elements, so both three and five are refused.
  EXPECT_EQ(read_ok<events::PeerRef>(R"(["h","a","t","m"])").machine_name, "m");
  EXPECT_NE(read_error<events::PeerRef>(R"(["h","a","t"])"), "");
  EXPECT_NE(read_error<events::PeerRef>(R"(["h","a","t","m","x"])"), "");
}

// An issue link without a pull request is written with no `pr` key at all, yet a null `pr` is read
// as the same thing. Changing the written form would alter stored text, though both forms stay
// readable.
TEST(Issues, LinkAndStoredText) {
  issues::IssueLink link{issues::IssueProvider::github, "#1", "u", "t", std::nullopt};
  EXPECT_EQ(round_trip(link), R"({"provider":"github","key":"#1","url":"u","title":"t"})");
  EXPECT_EQ(read_ok<issues::IssueLink>(R"({"provider":"github","key":"#1","url":"u","title":"t","pr":null})"), link);
  link.pr = issues::IssuePr{7, "p", issues::IssuePrState::merged};
  EXPECT_EQ(round_trip(link),
            R"({"provider":"github","key":"#1","url":"u","title":"t","pr":{"number":7,"url":"p","state":"merged"}})");
  // With two known variants the message joins them with `or`. With three or more it lists them
  // after `one of`, as in the harness and window errors.
  EXPECT_EQ(qzt::tree_error<issues::IssueLink>(R"({"provider":"gitlab","key":"#1","url":"u","title":"t"})"),
            "unknown variant `gitlab`, expected `github` or `linear`");
  EXPECT_EQ(qzt::tree_error<issues::IssueLink>(R"({"key":"#1","url":"u"})"), "missing field `provider`");
  EXPECT_EQ(qzt::tree_error<issues::IssueLink>(
                R"({"provider":"linear","key":"k","url":"u","title":"t","pr":{"number":1,"url":"x"}})"),
            "missing field `state`");
  EXPECT_EQ(qzt::tree_error<issues::IssueLink>(R"(["github","k","u"])"),
            "invalid length 3, expected struct IssueLink with 5 elements");
  EXPECT_NE(read_error<issues::IssueLink>(R"({"provider":"github","key":"k","url":"u","url":"v","title":"t"})"), "");
  // The number must be an unsigned integer in its written form as well: `1e3` equals a thousand
  // but is still refused, as is a quoted digit.
  for (const char* n : {"-1", "1.5", "1e3", "\"1\""})
    EXPECT_NE(qzt::tree_error<issues::IssuePr>(std::string(R"({"number":)") + n + R"(,"url":"u","state":"open"})"), "")
        << n;
  // Stored column text.
  EXPECT_FALSE(issues::read_stored_issue(
      R"({"provider":"github","key":"k","url":"u","title":"t","pr":{"number":1,"state":"open"}})"));
  auto no_pr = issues::read_stored_issue(
      " { \"provider\" : {\"linear\":null}, \"key\":\"k\",\"url\":\"u\",\"title\":\"t\",\"pr\":null}\n");
  ASSERT_TRUE(no_pr);
  EXPECT_EQ(no_pr->provider, issues::IssueProvider::linear);
  EXPECT_FALSE(no_pr->pr);
  EXPECT_FALSE(issues::read_stored_issue(R"({"provider":"jira","key":"k","url":"u","title":"t"})"));
  // The nested pull request may also be an array, but it then needs all three elements: `[3,"u"]`
  // lacks the state and fails.
  EXPECT_TRUE(
      issues::read_stored_issue(R"({"provider":"github","key":"k","url":"u","title":"t","pr":[3,"u","closed"]})"));
  EXPECT_FALSE(issues::read_stored_issue(R"({"provider":"github","key":"k","url":"u","title":"t","pr":[3,"u"]})"));
}

// `waiting` and `reason` are optional and written as null, so the array form may stop after the
// state, its fourth element. The state accepts the one-key map but not a capitalised name.
TEST(Receipt, Form) {
  collab::CollabReceipt r{"m", "r", "h", collab::DeliveryState::queued, std::nullopt, std::nullopt};
  EXPECT_EQ(round_trip(r),
            R"({"message_id":"m","request_id":"r","to":"h","state":"queued","waiting":null,"reason":null})");
  EXPECT_EQ(read_ok<collab::CollabReceipt>(
                R"({"message_id":"m","request_id":"r","to":"h","state":{"queued":null},"waiting":null,"hops":3})"),
            r);
  EXPECT_EQ(read_ok<collab::CollabReceipt>(R"(["m","r","h","queued"])"), r);
  EXPECT_NE(read_error<collab::CollabReceipt>(R"(["m","r","h"])"), "");
  EXPECT_NE(read_error<collab::CollabReceipt>(R"({"message_id":"m","request_id":"r","to":"h","state":"Queued"})"), "");
}

// Only `id` and `display_name` are required. Absent texts become empty strings and absent links
// stay null. That is why a null `icon_dark` is accepted while a null `notes` is refused.
TEST(AgentInfo, Form) {
  auto a = read_ok<agents::AgentInfo>(R"({"id":"codex","display_name":"Codex","homepage":"x","icon_dark":null})");
  EXPECT_EQ(
      round_trip(a),
      R"({"id":"codex","display_name":"Codex","description":"","notes":"","icon_light":null,"icon_dark":null,"subscription_url":null})");
  EXPECT_EQ(qzt::tree_error<agents::AgentInfo>(R"({"id":"a","display_name":"b","notes":null})"),
            "invalid type: null, expected a string");
  EXPECT_EQ(qzt::tree_error<agents::AgentInfo>(R"({"description":"x"})"), "missing field `id`");
  EXPECT_EQ(qzt::tree_error<agents::AgentInfo>(R"(["codex"])"),
            "invalid length 1, expected struct AgentInfo with 7 elements");
  EXPECT_EQ(qzt::tree_ok<agents::AgentInfo>(R"(["codex","Codex"])").display_name, "Codex");
}
