// Session method parameters: accepted and refused inputs with their exact texts, object and array forms.

#include "params_table.hpp"
#include "protocol/params/session.hpp"

namespace qz::protocol::params {
namespace {

using testing::read_as;

// Checks how the session records read JSON parameters, in object and array form. A table compares
// complete outcome strings for many records, covering missing and unknown fields, null, wrong
// types and number limits. A second test then parses a few inputs and inspects the stored values,
// which the table cannot show because an accepted row yields just an empty string. Unknown keys
// take precedence over missing ones: `{"session_id":"s","nope":1}` names `nope` although `mode` is
// absent as well.
TEST(SessionParams, ReaderOutcomes) {
  // Lists the ten fields in record order. `workspace_path` is second, so an array has to supply
  // something for `agent_id` first, as `[null, "/w"]` does.
  const std::string create_keys =
      "one of `agent_id`, `workspace_path`, `model`, `effort`, `mode`, `title`, `worktree`, `approval_mode`, "
      "`issue`, `account`";
  // The length in an array refusal is the index of the first element that could not be left out:
  // `[]` gives 1 for `SessionCreateParams`, since `agent_id` at index 0 may be absent and
  // `workspace_path` at index 1 may not. `issue` can be omitted from an object but needs an
  // explicit null in an array. 18446744073709551616 is one above the 64-bit maximum, so it is read
  // as floating point and refused as a wrong type, not as an out-of-range integer.
  // `SessionListParams` requires nothing and so accepts null.
  testing::run_params_cases({
      {read_as<SessionCreateParams>, "{}", "invalid params: missing field `workspace_path`"},
      {read_as<SessionCreateParams>, "", "invalid params: missing field `workspace_path`"},
      {read_as<SessionCreateParams>, "[]",
       "invalid params: invalid length 1, expected struct SessionCreateParams with 10 elements"},
      {read_as<SessionCreateParams>, R"([null, "/w"])", ""},
      {read_as<SessionCreateParams>, R"({"workspace_path":"/w","agent_id":null,"worktree":null})", ""},
      {read_as<SessionCreateParams>, R"({"workspace_path":"/w","worktree":{}})",
       "invalid params: missing field `branch`"},
      {read_as<SessionCreateParams>, R"({"workspace_path":"/w","worktree":{"branch":"b","x":1}})",
       "invalid params: unknown field `x`, expected `branch` or `base_ref`"},
      {read_as<SessionCreateParams>, R"({"workspace_path":"/w","agent":"x"})",
       "invalid params: unknown field `agent`, expected " + create_keys},
      {read_as<SessionCreateParams>, R"("s-1")",
       "invalid params: invalid type: string \"s-1\", expected struct SessionCreateParams"},

      {read_as<SessionDetachParams>, R"({"subscription_id":"a","session_id":"s"})",
       "invalid params: unknown field `session_id`, expected `subscription_id`"},
      {read_as<SessionGetParams>, "[]",
       "invalid params: invalid length 0, expected struct SessionGetParams with 1 element"},
      {read_as<SessionGetParams>, R"(["s-1", "x"])",
       "invalid params: invalid length 2, expected fewer elements in array"},
      {read_as<SessionGetParams>, R"({"session_id":null})", "invalid params: invalid type: null, expected a string"},

      {read_as<SessionSetIssueParams>, R"({"session_id":"s"})", ""},
      {read_as<SessionSetIssueParams>, R"(["s"])",
       "invalid params: invalid length 1, expected struct SessionSetIssueParams with 2 elements"},
      {read_as<SessionSetIssueParams>, R"(["s", null])", ""},

      {read_as<SessionAttachParams>, R"({"subscription_id":"a","session_id":"s","tail_items":-1})",
       "invalid params: invalid value: integer `-1`, expected u32"},
      {read_as<SessionAttachParams>, R"({"subscription_id":"a","session_id":"s","tail_items":4294967296})",
       "invalid params: invalid value: integer `4294967296`, expected u32"},
      {read_as<SessionAttachParams>, R"({"subscription_id":"a","session_id":"s","since_seq":1.5})",
       "invalid params: invalid type: floating point `1.5`, expected u64"},
      {read_as<SessionAttachParams>, "{}", "invalid params: missing field `subscription_id`"},
      {read_as<SessionAttachParams>, R"({"session_id":"s","subscription_id":"a","level":null,"since_seq":null})", ""},

      {read_as<SessionSetApprovalModeParams>, R"({"session_id":"s","mode":1})",
       "invalid params: invalid type: integer `1`, expected a string"},
      {read_as<SessionSetApprovalModeParams>, R"({"session_id":"s","nope":1})",
       "invalid params: unknown field `nope`, expected `session_id` or `mode`"},
      {read_as<SessionSetHiddenParams>, R"({"session_id":"s","hidden":false,"hidden_at":null})", ""},
      {read_as<SessionSetHiddenParams>, R"({"session_id":"s","hidden":true,"x":1})",
       "invalid params: unknown field `x`, expected one of `session_id`, `hidden`, `hidden_at`"},

      {read_as<SessionSteerParams>, R"({"session_id":"s","text":"t"})", ""},
      {read_as<SessionSteerParams>, R"({"session_id":"s","text":"t","file_references":null})",
       "invalid params: invalid type: null, expected a sequence"},
      {read_as<SessionPromptParams>, R"({"session_id":"s","content":[]})", ""},
      {read_as<SessionPromptParams>, R"({"session_id":"s"})", "invalid params: missing field `content`"},

      {read_as<SessionSetLastSeenParams>, R"({"session_id":"s","seq":18446744073709551615})", ""},
      {read_as<SessionSetLastSeenParams>, R"({"session_id":"s","seq":"1"})",
       "invalid params: invalid type: string \"1\", expected u64"},
      {read_as<SessionSetLastSeenParams>, R"({"session_id":"s","seq":18446744073709551616})",
       "invalid params: invalid type: floating point `18446744073709551616.0`, expected u64"},
      {read_as<SessionSwitchAccountParams>, R"({"session_id":"s","account":"a","continue":null})", ""},
      {read_as<SessionListParams>, R"({"wait_ms":5,"bogus":1})",
       "invalid params: unknown field `bogus`, expected one of `since_version`, `wait_ms`, `include_hidden`"},
      {read_as<SessionListParams>, "null", ""},

      {read_as<SessionInterruptParams>, R"({"session_id":"s","cancel_queued":null})", ""},
      {read_as<SessionInterruptParams>, R"({"session_id":"s","cancel_queued":"yes"})",
       "invalid params: invalid type: string \"yes\", expected a boolean"},
      {read_as<SessionInterruptParams>, R"({"session_id":"s","force":true})",
       "invalid params: unknown field `force`, expected `session_id` or `cancel_queued`"},
      {read_as<SessionItemsParams>, R"({"session_id":"s","max_items":5})", "invalid params: missing field `before`"},
      {read_as<SessionItemsParams>, "", "invalid params: missing field `session_id`"},
      {read_as<SessionItemsParams>, R"({"session_id":"s","before":-1})",
       "invalid params: invalid value: integer `-1`, expected u32"},
      {read_as<SessionItemsParams>, R"({"session_id":"s","before":4294967295})", ""},
      {read_as<SessionItemsParams>, R"({"session_id":"s","before":1,"limit":1})",
       "invalid params: unknown field `limit`, expected one of `session_id`, `before`, `max_items`"},
      {read_as<SessionEventsParams>, R"(["s", 0])", ""},
      {read_as<SessionEventsParams>, R"(["s"])",
       "invalid params: invalid length 1, expected struct SessionEventsParams with 4 elements"},
      {read_as<SessionEventsParams>, R"(["s",0,0,0,0])",
       "invalid params: invalid length 5, expected fewer elements in array"},
      {read_as<SessionEventsParams>, R"({"session_id":"s","after_seq":true})",
       "invalid params: invalid type: boolean `true`, expected u64"},
      {read_as<SessionEventsParams>, R"({"session_id":"s","after_seq":0,"max_bytes":-5})",
       "invalid params: invalid value: integer `-5`, expected usize"},
      {read_as<SessionEventsParams>, R"({"session_id":"s","after_seq":18446744073709551615})", ""},
      {read_as<SessionClearGoalParams>, "5",
       "invalid params: invalid type: integer `5`, expected struct SessionClearGoalParams"},
      {read_as<SessionRewindParams>, "[]",
       "invalid params: invalid length 0, expected struct SessionRewindParams with 2 elements"},
      {read_as<SessionSetTitleParams>, R"({"session_id":"s","title":""})", ""},
      {read_as<SessionSetGoalParams>, R"({"Session_id":"s","objective":"o"})",
       "invalid params: unknown field `Session_id`, expected `session_id` or `objective`"},
  });
}

// Looks past acceptance to the stored values, for array input, for a repeated key and for a key
// whose member has a different name.
TEST(SessionParams, ValuesReachTheRecord) {
  // Elements map by position to `subscription_id`, `session_id`, `since_seq`, `level` and
  // `tail_items`. An object may list its keys in any order, but here a change in the record's
  // field order would change the meaning of the input.
  auto attach = qz::params::parse<SessionAttachParams>(json::Value::parse(R"(["sub", "s-1", 7, "status", 0])"));
  ASSERT_TRUE(attach.ok());
  // Index 2 of the array. The two numbers, 7 and 0, differ so that a mix-up between `since_seq`
  // and `tail_items` would fail.
  EXPECT_EQ(attach->since_seq, 7u);
  EXPECT_EQ(attach->level, "status");
  // The zero is given explicitly in the last position, which shows that the array is read to its
  // end.
  EXPECT_EQ(attach->tail_items, 0u);

  // A key given twice keeps its later value.
  auto twice = qz::params::parse<SessionGetParams>(json::parse(R"({"session_id":"a","session_id":"b"})").value());
  // The repeated key is not an error on this path, because the text becomes a tree before the
  // record is read and the tree holds one value per key.
  ASSERT_TRUE(twice.ok());
  EXPECT_EQ(twice->session_id, "b");

  // The JSON key is `continue`, a C++ keyword, so the member is spelled `continue_`. This input
  // confirms that the key still reaches it.
  auto account = qz::params::parse<SessionSwitchAccountParams>(
      json::Value::parse(R"({"session_id":"s","account":"work","continue":true})"));
  ASSERT_TRUE(account.ok());
  // Compares with `true` instead of testing for truth: the key also accepts null, and a truth test
  // on an optional would pass for a stored false as well.
  EXPECT_EQ(account->continue_, true);
}

}  // namespace
}  // namespace qz::protocol::params
