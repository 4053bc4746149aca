// Collaboration method parameters.

#include "params_table.hpp"
#include "protocol/params/collab.hpp"

namespace qz::protocol::params {
namespace {

using testing::read_as;

// Each row gives a reader, the parameter text and the expected error, where an empty error means
// the text is accepted. Empty parameter text stands for no parameters and is read like an empty
// object: for a record with a required key it reports the missing field, while "[]" reports a
// length. Records can be written as objects or as arrays in field order, and the two forms fail
// with different messages.
TEST(CollabParams, ReaderOutcomes) {
  // The refusal lists the accepted keys in a fixed order, so adding or moving a field changes this
  // text. The wording depends on the count: three or more names follow "one of", two are joined by
  // "or", as for CollabAgentsParams, and a single name stands alone, as for CollabTreeParams.
  const std::string chats_keys =
      "one of `token`, `session_id`, `via`, `query`, `agent`, `machine`, `limit`, `cursor`, `include_archived`, "
      "`local_only`";
  // The key `extra` is there to show that this nested record ignores unknown keys, while the outer
  // records refuse them. The same text serves twice: it is a complete `via` for CollabChatsParams,
  // but CollabDispatchParams reads `via` as a ParentRef, which also requires `machine`.
  const char* peer = R"({"handle":"h","agent_id":"a","title":"t","machine_name":"m","extra":1})";
  // In array form a missing optional position is filled in, and the error gives the index of the
  // first required one that is absent, not the array's own length. So `["h"]` for
  // CollabCancelParams reports length 3, and both `[]` and `[null]` for CollabReadParams report 2,
  // the place of `handle`. Null passes for an optional key such as `limit` but not for a flag with
  // a default such as `include_archived`. Rows that use c_str() on a temporary string must stay
  // inside this call, since the temporaries live just until it returns.
  testing::run_params_cases({
      {read_as<CollabChatsParams>, "", ""},
      {read_as<CollabChatsParams>, "[]", ""},
      {read_as<CollabChatsParams>, R"({"limit":null})", ""},
      {read_as<CollabChatsParams>, R"({"limit":-1})", "invalid params: invalid value: integer `-1`, expected u32"},
      {read_as<CollabChatsParams>, R"({"limit":4294967296})",
       "invalid params: invalid value: integer `4294967296`, expected u32"},
      {read_as<CollabChatsParams>, R"({"limit":2.5})",
       "invalid params: invalid type: floating point `2.5`, expected u32"},
      {read_as<CollabChatsParams>, R"({"limit":4294967295})", ""},
      {read_as<CollabChatsParams>, R"({"include_archived":null})",
       "invalid params: invalid type: null, expected a boolean"},
      {read_as<CollabChatsParams>, R"({"archived":true})",
       "invalid params: unknown field `archived`, expected " + chats_keys},
      {read_as<CollabChatsParams>, std::string("{\"via\":").append(peer).append("}").c_str(), ""},
      {read_as<CollabChatsParams>, R"({"via":{"handle":"h","agent_id":"a","machine_name":"m"}})",
       "invalid params: missing field `title`"},
      {read_as<CollabAgentsParams>, R"({"session_id":"s"})",
       "invalid params: unknown field `session_id`, expected `token` or `local_only`"},
      {read_as<CollabDispatchParams>, "{}", "invalid params: missing field `agent_id`"},
      {read_as<CollabDispatchParams>, R"({"agent_id":"a"})", "invalid params: missing field `prompt`"},
      // Three strings put a string where the `via` record goes: a type error, not a short array.
      {read_as<CollabDispatchParams>, R"(["a","b","c"])",
       "invalid params: invalid type: string \"c\", expected struct ParentRef"},
      {read_as<CollabDispatchParams>, "[null,null,null]",
       "invalid params: invalid length 3, expected struct CollabDispatchParams with 14 elements"},
      {read_as<CollabDispatchParams>, R"([null,null,null,"a"])",
       "invalid params: invalid length 4, expected struct CollabDispatchParams with 14 elements"},
      {read_as<CollabDispatchParams>, R"([null,null,null,"agent","prompt"])", ""},
      {read_as<CollabDispatchParams>, R"([null,null,"x","agent","prompt"])",
       "invalid params: invalid type: string \"x\", expected struct ParentRef"},
      {read_as<CollabDispatchParams>, R"({"agent_id":"a","prompt":"p","read_only":null,"workspace":"Shared"})", ""},
      {read_as<CollabDispatchParams>, R"({"agent_id":"a","prompt":"p","read_only":"true"})",
       "invalid params: invalid type: string \"true\", expected a boolean"},
      {read_as<CollabDispatchParams>,
       std::string(R"({"agent_id":"a","prompt":"p","via":)").append(peer).append("}").c_str(),
       "invalid params: missing field `machine`"},
      {read_as<CollabCancelParams>, R"([null,null,null,"h"])", ""},
      {read_as<CollabCancelParams>, R"(["h"])",
       "invalid params: invalid length 3, expected struct CollabCancelParams with 4 elements"},
      {read_as<CollabDeliveryUpdateParams>, R"({"receipt":null})",
       "invalid params: invalid type: null, expected struct CollabReceipt"},
      {read_as<CollabDeliveryUpdateParams>, "[]",
       "invalid params: invalid length 0, expected struct CollabDeliveryUpdateParams with 2 elements"},
      {read_as<CollabDeliveryUpdateParams>,
       R"({"receipt":{"message_id":"m","request_id":"r","to":"t","state":"delivered","waiting":null,"reason":null}})",
       ""},
      {read_as<CollabSetReceptionParams>, R"({"session_id":"s"})", "invalid params: missing field `paused`"},
      {read_as<CollabSetReceptionParams>, R"({"session_id":"s","paused":null})",
       "invalid params: invalid type: null, expected a boolean"},
      {read_as<CollabMessageStatusParams>, R"(["t"])",
       "invalid params: invalid length 2, expected struct CollabMessageStatusParams with 3 elements"},
      {read_as<CollabSetLinkParams>, "{}", "invalid params: missing field `machine`"},
      {read_as<CollabMintTokenParams>, R"({"machine":"m"})", "invalid params: missing field `machine_name`"},
      {read_as<CollabRemoveLinkParams>, R"(["m-1"])", ""},
      {read_as<CollabRemoveLinkParams>, "[]",
       "invalid params: invalid length 0, expected struct CollabRemoveLinkParams with 1 element"},
      {read_as<CollabTreeParams>, R"("s")",
       "invalid params: invalid type: string \"s\", expected struct CollabTreeParams"},
      {read_as<CollabTreeParams>, R"({"session_id":"s","token":"t"})",
       "invalid params: unknown field `token`, expected `session_id`"},
      {read_as<CollabTranscriptParams>, "[]",
       "invalid params: invalid length 0, expected struct CollabTranscriptParams with 2 elements"},
      {read_as<CollabAttachParams>, "{}", "invalid params: missing field `name`"},
      {read_as<CollabAttachParams>, R"({"name":"n","title":null})", ""},
      {read_as<CollabAttachParams>, R"({"name":"n","title":7})",
       "invalid params: invalid type: integer `7`, expected a string"},
      {read_as<CollabAttachParams>, R"({"name":"n","agent":"a"})",
       "invalid params: unknown field `agent`, expected `name` or `title`"},
      {read_as<CollabReadParams>, R"({"handle":"h"})", ""},
      {read_as<CollabReadParams>, R"({"handle":"h","transcript":null})",
       "invalid params: invalid type: null, expected a boolean"},
      {read_as<CollabReadParams>,
       R"({"token":"t","via":null,"transcript":true,"session_id":"s","view":"v","limit":1,"cursor":"c"})",
       "invalid params: missing field `handle`"},
      {read_as<CollabReadParams>, "[]",
       "invalid params: invalid length 2, expected struct CollabReadParams with 8 elements"},
      {read_as<CollabReadParams>, R"([null])",
       "invalid params: invalid length 2, expected struct CollabReadParams with 8 elements"},
      {read_as<CollabReadParams>, R"([null,null,"h"])", ""},
      {read_as<CollabReadParams>, R"({"handle":"h","limit":4294967296})",
       "invalid params: invalid value: integer `4294967296`, expected u32"},
      {read_as<CollabReadParams>, R"({"handle":"h","via":5})",
       "invalid params: invalid type: integer `5`, expected struct PeerRef"},
      {read_as<CollabReadParams>, R"({"handle":"h","since":1})",
       "invalid params: unknown field `since`, expected one of `token`, `via`, `handle`, `transcript`, `session_id`, "
       "`view`, `limit`, `cursor`"},
      {read_as<CollabWhoamiParams>, "[]", ""},
      {read_as<CollabWhoamiParams>, "", ""},
      {read_as<CollabWhoamiParams>, R"([null,null,null])",
       "invalid params: invalid length 3, expected fewer elements in array"},
      {read_as<CollabWhoamiParams>, "1",
       "invalid params: invalid type: integer `1`, expected struct CollabWhoamiParams"},
      {read_as<CollabWhoamiParams>, R"({"Token":"t"})",
       "invalid params: unknown field `Token`, expected `token` or `session_id`"},
  });
}

// Covers a record inside a record, where the two levels follow different rules. The outer one
// refuses unknown keys, while the inner one skips them. Errors from the inner record carry no
// path, so a missing `enabled` reads as if it were a top-level field.
TEST(CollabParams, SetSettingsAndItsNestedRecord) {
  // Written without spaces and with the keys in output order, because the end of the test compares
  // it byte for byte with what the writer produces.
  const char* full =
      R"({"enabled":true,"max_children":4,"default_workspace":"worktree","external":"off","global_access":true})";
  // The row with `force` at both levels is refused for the outer one, as the expected key list,
  // just `settings`, shows. A default fills in for an absent key but not for null, so `external`
  // set to null is a type error. Whole numbers must be written as integers: 2.0 is refused
  // although its value would fit. In array form `[true,1]` stops at index 2, the required
  // `default_workspace`, and a sixth element is one too many for five fields.
  testing::run_params_cases({
      {read_as<CollabSetSettingsParams>, "", "invalid params: missing field `settings`"},
      {read_as<CollabSetSettingsParams>, R"({"settings":null})",
       "invalid params: invalid type: null, expected struct CollabSettings"},
      {read_as<CollabSetSettingsParams>, R"({"settings":{}})", "invalid params: missing field `enabled`"},
      {read_as<CollabSetSettingsParams>, R"({"settings":{"enabled":true,"default_workspace":"shared"}})",
       "invalid params: missing field `max_children`"},
      {read_as<CollabSetSettingsParams>,
       R"({"settings":{"enabled":true,"max_children":1,"default_workspace":"shared","force":1},"force":1})",
       "invalid params: unknown field `force`, expected `settings`"},
      {read_as<CollabSetSettingsParams>,
       R"({"settings":{"enabled":true,"max_children":-1,"default_workspace":"shared"}})",
       "invalid params: invalid value: integer `-1`, expected u32"},
      {read_as<CollabSetSettingsParams>,
       R"({"settings":{"enabled":true,"max_children":2.0,"default_workspace":"shared"}})",
       "invalid params: invalid type: floating point `2.0`, expected u32"},
      {read_as<CollabSetSettingsParams>,
       R"({"settings":{"enabled":true,"max_children":4294967296,"default_workspace":"shared"}})",
       "invalid params: invalid value: integer `4294967296`, expected u32"},
      {read_as<CollabSetSettingsParams>,
       R"({"settings":{"enabled":true,"max_children":1,"default_workspace":"shared","external":null}})",
       "invalid params: invalid type: null, expected a string"},
      {read_as<CollabSetSettingsParams>, R"({"settings":[true,1]})",
       "invalid params: invalid length 2, expected struct CollabSettings with 5 elements"},
      {read_as<CollabSetSettingsParams>, R"({"settings":[true,1,"s","ask",false,1]})",
       "invalid params: invalid length 6, expected fewer elements in array"},
      {read_as<CollabSetSettingsParams>, R"({"settings":"on"})",
       "invalid params: invalid type: string \"on\", expected struct CollabSettings"},
      {read_as<CollabSetSettingsParams>, "[]",
       "invalid params: invalid length 0, expected struct CollabSetSettingsParams with 1 element"},
      {read_as<CollabSetSettingsParams>, "true",
       "invalid params: invalid type: boolean `true`, expected struct CollabSetSettingsParams"},
      {read_as<CollabSetSettingsParams>, (std::string(R"({"settings":)") + full + "}").c_str(), ""},
  });

  // Absent keys take their defaults; strings are kept as given (the settings operation normalizes them).
  auto p = qz::params::parse<CollabSetSettingsParams>(
      json::Value::parse(R"([{"enabled":false,"max_children":0,"default_workspace":"Worktree","scope":"x"}])"));
  // The asserts before each use matter because the result is dereferenced right after, and a
  // failed parse holds no record.
  ASSERT_TRUE(p.ok());
  // The outer array has one element, the settings object. Its unknown `scope` is dropped,
  // `external` becomes "ask" and `global_access` false. The capital in "Worktree" survives and
  // `max_children` of 0 is accepted, so the reader checks types and the u32 range, not whether a
  // value makes sense.
  EXPECT_EQ(p->settings, (collab::CollabSettings{false, 0, "Worktree", "ask", false}));
  auto arr =
      qz::params::parse<CollabSetSettingsParams>(json::Value::parse(R"({"settings":[true,40,"shared","none"]})"));
  ASSERT_TRUE(arr.ok());
  // The two forms can be mixed: an outer object holds an inner array here. Its four elements fill
  // the first four fields in order, and the missing fifth, `global_access`, takes its default.
  EXPECT_EQ(arr->settings, (collab::CollabSettings{true, 40, "shared", "none", false}));
  // Written back always with the five keys in order.
  EXPECT_EQ(
      json::to_text(p->settings),
      R"({"enabled":false,"max_children":0,"default_workspace":"Worktree","external":"ask","global_access":false})");
  // The second key is refused before the missing required fields are looked at. Column 25 is the
  // closing quote of the repeated key: the first pair and its comma fill columns 1 to 16, and the
  // second `"enabled"` spans 17 to 25.
  EXPECT_EQ(json::from_text<collab::CollabSettings>(R"({"enabled":true,"enabled":false})").error().message(),
            "duplicate field `enabled` at line 1 column 25");
  // Reading and writing again must lose nothing. Each optional value here differs from its
  // default, so a field that the reader dropped would show up as a changed value.
  auto back = json::from_text<collab::CollabSettings>(full);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(json::to_text(*back), full);
}

}  // namespace
}  // namespace qz::protocol::params
