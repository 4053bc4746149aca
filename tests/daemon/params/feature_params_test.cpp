// Parameter records of the collaboration messages and runtime calls, skills fetch, push registration,
// Slack, account linking, self-update, tasks, usage, issues and the file system.

#include "params_table.hpp"
#include "protocol/params/account_push_slack.hpp"
#include "protocol/params/collab.hpp"
#include "protocol/params/git_push_update.hpp"
#include "protocol/params/harness_skills.hpp"
#include "protocol/params/machine_tools.hpp"
#include "protocol/params/tasks.hpp"

namespace qz::protocol::params {
namespace {

using testing::read_as;

// Required keys are reported one at a time in field order, so an empty CollabSendParams names `to`
// and, once that is given, `text`. The rows also tell optional keys from defaulted ones:
// CollabWaitParams takes null for `watch` and `cursor`, while null for `hops` is a type error.
TEST(FeatureParams, CollaborationMessagesAndRuntimeCalls) {
  // Holds the four keys a `via` record needs here. The row that uses it appends to a temporary
  // string, so it has to stay within the call that reads it.
  const char* peer = R"({"handle":"h","agent_id":"a","title":"t","machine_name":"m"})";
  // Four array elements are too few for CollabSendParams because `text` sits at index 4; with five
  // the remaining six fields are filled in. A nested failure is reported without its path, so a
  // `runtime` lacking its secret names `secret` alone. CollabCallParams has no `runtime` key at
  // all and refuses it by name, whatever it holds.
  testing::run_params_cases({
      {read_as<CollabSendParams>, "", "invalid params: missing field `to`"},
      {read_as<CollabSendParams>, R"({"to":"parent"})", "invalid params: missing field `text`"},
      {read_as<CollabSendParams>, R"({"to":"m/s","text":"hi","hops":null})",
       "invalid params: invalid type: null, expected u32"},
      {read_as<CollabSendParams>, R"({"to":"m/s","text":"hi","human":"yes"})",
       "invalid params: invalid type: string \"yes\", expected a boolean"},
      {read_as<CollabSendParams>,
       std::string(R"({"to":"m/s","text":"hi","via":)")
           .append(peer)
           .append(R"(,"message_id":"x","human":true})")
           .c_str(),
       ""},
      {read_as<CollabSendParams>, R"({"to":"m/s","text":"hi","from":"me"})",
       "invalid params: unknown field `from`, expected one of `token`, `session_id`, `via`, `to`, `text`, `hops`, "
       "`report`, "
       "`reply_to`, `request_id`, `message_id`, `human`"},
      {read_as<CollabSendParams>, R"([null,null,null,"m/s"])",
       "invalid params: invalid length 4, expected struct CollabSendParams with 11 elements"},
      {read_as<CollabSendParams>, R"([null,null,null,"m/s","hi"])", ""},
      {read_as<CollabWaitParams>, "{}", "invalid params: missing field `token`"},
      {read_as<CollabWaitParams>, R"({"token":"t","watch":null,"handles":["a"],"timeout_ms":0,"cursor":null})", ""},
      {read_as<CollabWaitParams>, R"({"token":"t","watch":"m/s"})",
       "invalid params: invalid type: string \"m/s\", expected a sequence"},
      {read_as<CollabWaitParams>, R"({"token":"t","timeout_ms":-1})",
       "invalid params: invalid value: integer `-1`, expected u64"},
      {read_as<CollabAckParams>, R"({"token":"t"})", "invalid params: missing field `cursor`"},
      {read_as<CollabAckParams>, R"({"token":"t","cursor":"c","watch":[]})",
       "invalid params: unknown field `watch`, expected `token` or `cursor`"},
      {read_as<RuntimeCaller>, R"({"session":"x"})", "invalid params: missing field `secret`"},
      {read_as<RuntimeCaller>, R"({"secret":"s","token":"t"})",
       "invalid params: unknown field `token`, expected `secret` or `session`"},
      {read_as<RuntimeCaller>, R"(["s"])", ""},
      {read_as<CollabToolsParams>, "{}", "invalid params: missing field `runtime`"},
      {read_as<CollabToolsParams>, R"({"runtime":{"session":"x"}})", "invalid params: missing field `secret`"},
      {read_as<CollabCallParams>, R"({"token":"t"})", "invalid params: missing field `tool`"},
      {read_as<CollabCallParams>, R"({"tool":"send","arguments":{"to":"x"},"request_id":null})", ""},
      {read_as<CollabCallParams>, R"({"tool":"wait","runtime":{}})",
       "invalid params: unknown field `runtime`, expected one of `token`, `tool`, `arguments`, `request_id`, `cursor`"},
  });
  auto call = qz::params::parse<CollabCallParams>(json::Value::parse(R"({"tool":"status"})"));
  ASSERT_TRUE(call.ok());
  // Absent arguments become an empty object and not null, so code that looks up keys in them needs
  // no separate case.
  EXPECT_EQ(call->arguments, json::Value::object());
  auto send = qz::params::parse<CollabSendParams>(json::Value::parse(R"({"to":"m/s","text":"hi"})"));
  ASSERT_TRUE(send.ok());
  // A plain message starts with a hop count of zero and with both flags off; a sender has to set
  // them explicitly.
  EXPECT_EQ(send->hops, 0u);
  EXPECT_FALSE(send->report || send->human);
}

// Several records here have just one or two required keys, so their empty, null and positional
// forms show which keys may be left out. AccountLinkStartParams accepts no parameters at all,
// whereas SkillsFetchParams reports its missing `source` for the same input.
TEST(FeatureParams, SkillsPushSlackAccountAndUpdate) {
  // The six PushRegisterParams fields are all needed, so an array of two fails at index 2,
  // directly after the given values. GatewayUpdateParams accepts a lone version because
  // `when_idle` has a default, yet null for that flag is refused. An upload's `signature` may be
  // null, so the last row fails for `x` and nothing else. Sizes are unsigned 64-bit, which makes
  // -1 a value error and not a type error.
  testing::run_params_cases({
      {read_as<SkillsFetchParams>, "", "invalid params: missing field `source`"},
      {read_as<SkillsFetchParams>, R"({"source":"https://github.com/o/r","ref":"main"})",
       "invalid params: unknown field `ref`, expected `source`"},
      {read_as<PushRegisterParams>, R"({"device_id":"d","platform":"ios","grant":"g","device_pubkey":"k","label":"l"})",
       "invalid params: missing field `host_id`"},
      {read_as<PushRegisterParams>, R"(["d","ios","g","k","l","h"])", ""},
      {read_as<PushRegisterParams>, R"(["d","ios"])",
       "invalid params: invalid length 2, expected struct PushRegisterParams with 6 elements"},
      {read_as<PushUnregisterParams>, "{}", "invalid params: missing field `device_id`"},
      {read_as<PushUnregisterParams>, R"({"device_id":null})", "invalid params: invalid type: null, expected a string"},
      {read_as<SlackSetParams>, R"({"bot_token":"xoxb-1","user_id":"U1"})", "invalid params: missing field `team`"},
      {read_as<SlackSetParams>, R"({"bot_token":"xoxb-1","user_id":"U1","team":"acme","machine":null})", ""},
      {read_as<SlackSetParams>, R"({"bot_token":"xoxb-1","user_id":"U1","team":"acme","channel":"c"})",
       "invalid params: unknown field `channel`, expected one of `bot_token`, `user_id`, `team`, `machine`"},
      {read_as<AccountLinkStartParams>, "", ""},
      {read_as<AccountLinkStartParams>, R"({"label":null})", ""},
      {read_as<AccountLinkStartParams>, R"({"label":5})",
       "invalid params: invalid type: integer `5`, expected a string"},
      {read_as<AccountLinkStartParams>, R"({"name":"x"})", "invalid params: unknown field `name`, expected `label`"},
      {read_as<GatewayUpdateParams>, "{}", "invalid params: missing field `version`"},
      {read_as<GatewayUpdateParams>, R"({"version":"1.2.3","when_idle":null})",
       "invalid params: invalid type: null, expected a boolean"},
      {read_as<GatewayUpdateParams>, R"(["1.2.3"])", ""},
      {read_as<GatewayUploadBeginParams>, R"({"size":1,"sha256":"ab","version":"1"})", ""},
      {read_as<GatewayUploadBeginParams>, R"({"size":-1,"sha256":"ab","version":"1"})",
       "invalid params: invalid value: integer `-1`, expected u64"},
      {read_as<GatewayUploadBeginParams>, R"({"size":1,"sha256":"ab"})", "invalid params: missing field `version`"},
      {read_as<GatewayUploadBeginParams>, R"({"size":1,"sha256":"ab","version":"1","signature":null,"x":1})",
       "invalid params: unknown field `x`, expected one of `size`, `sha256`, `version`, `signature`"},
  });
}

// Goes in two stages: the table checks what the readers accept, and the lambdas after it check the
// rules applied to a record once it has been read, such as ranges, row limits and the filtering of
// commands.
TEST(FeatureParams, TasksUsageIssuesAndFiles) {
  // TaskCreateParams and FsSearchParams begin with an optional field, so a positional caller has
  // to put null there to reach the required ones. A grouping can be a plain name or an object with
  // that name as its one key and null as its value; both mean the same variant. The offset
  // 2147483648 is one more than an i32 holds and fails in the reader, while smaller values that
  // are still too large pass here and are refused by the later check.
  testing::run_params_cases({
      {read_as<TaskGetParams>, "{}", "invalid params: missing field `task_id`"},
      {read_as<TaskCancelParams>, R"({"task_id":"t","force":true})",
       "invalid params: unknown field `force`, expected `task_id`"},
      {read_as<TaskStartParams>, R"(["t"])", ""},
      {read_as<TaskRetryParams>, R"(7)", "invalid params: invalid type: integer `7`, expected struct TaskRetryParams"},
      {read_as<TaskCreateParams>, R"({"workspace_path":"/w"})", "invalid params: missing field `prompt`"},
      {read_as<TaskCreateParams>, R"([null,"/w","do it"])", ""},
      {read_as<TaskCreateParams>, R"([null,"/w"])",
       "invalid params: invalid length 2, expected struct TaskCreateParams with 6 elements"},
      {read_as<TaskCreateParams>, R"({"workspace_path":"/w","prompt":"p","model":"m"})",
       "invalid params: unknown field `model`, expected one of `agent_id`, `workspace_path`, `prompt`, `branch`, "
       "`base_ref`, `setup_commands`"},
      {read_as<UsageSummaryParams>, "", "invalid params: missing field `from_ms`"},
      {read_as<UsageSummaryParams>, R"({"from_ms":1,"to_ms":2,"group_by":["day","model"],"utc_offset_min":null})", ""},
      {read_as<UsageSummaryParams>, R"({"from_ms":1,"to_ms":2,"group_by":[{"day":null}]})", ""},
      {read_as<UsageSummaryParams>, R"({"from_ms":1,"to_ms":2,"group_by":["week"]})",
       "invalid params: unknown variant `week`, expected one of `day`, `agent`, `project`, `session`, `model`"},
      {read_as<UsageSummaryParams>, R"({"from_ms":1,"to_ms":2,"group_by":"day"})",
       "invalid params: invalid type: string \"day\", expected a sequence"},
      {read_as<UsageSummaryParams>, R"({"from_ms":1.0,"to_ms":2,"group_by":[]})",
       "invalid params: invalid type: floating point `1.0`, expected u64"},
      {read_as<UsageSummaryParams>, R"({"from_ms":1,"to_ms":2,"group_by":[],"utc_offset_min":2147483648})",
       "invalid params: invalid value: integer `2147483648`, expected i32"},
      {read_as<UsageSummaryParams>, R"({"from_ms":1,"to_ms":2,"group_by":[],"tz":"UTC"})",
       "invalid params: unknown field `tz`, expected one of `from_ms`, `to_ms`, `group_by`, `utc_offset_min`"},
      {read_as<UsageSummaryParams>, R"([1,2])",
       "invalid params: invalid length 2, expected struct UsageSummaryParams with 4 elements"},
      {read_as<UsageSetSettingsParams>, "", "invalid params: missing field `continue_at_reset`"},
      {read_as<UsageSetSettingsParams>, R"({"continue_at_reset":true,"switch_accounts_on_limit":null})", ""},
      {read_as<UsageSetSettingsParams>, "[]",
       "invalid params: invalid length 0, expected struct UsageSetSettingsParams with 2 elements"},
      {read_as<IssueStatusParams>, "", ""},
      {read_as<IssueStatusParams>, R"({"path":null})", ""},
      {read_as<IssueGetParams>, R"({"path":"/p","number":-3})",
       "invalid params: invalid value: integer `-3`, expected u64"},
      {read_as<IssueGetParams>, R"({"path":"/p","number":1.5})",
       "invalid params: invalid type: floating point `1.5`, expected u64"},
      {read_as<IssueGetParams>, R"({"path":"/p"})", "invalid params: missing field `number`"},
      {read_as<IssueListParams>, R"({"path":"/p","limit":4294967296})",
       "invalid params: invalid value: integer `4294967296`, expected u32"},
      {read_as<IssueListParams>, R"({"path":"/p","query":null,"mine":null,"limit":null})", ""},
      {read_as<IssueListParams>, R"({"path":"/p","state":"open"})",
       "invalid params: unknown field `state`, expected one of `path`, `query`, `mine`, `limit`"},
      {read_as<FsListParams>, "", ""},
      {read_as<FsListParams>, R"({"path":"~","hidden":true})",
       "invalid params: unknown field `hidden`, expected `path`"},
      {read_as<FsSearchParams>, R"({"session_id":"s"})", "invalid params: missing field `query`"},
      {read_as<FsSearchParams>, R"([null,"~/src","main"])", ""},
      {read_as<FsMkdirParams>, R"({"parent":"/p","name":null})",
       "invalid params: invalid type: null, expected a string"},
      {read_as<FsMkdirParams>, R"({"name":"n"})", "invalid params: missing field `parent`"},
  });

  // Parses first and then asks for a refusal, so the text has to pass the reader. The refusal is
  // optional, and having none is turned into an empty string to let each case be a single
  // comparison.
  auto usage = [](const char* text) {
    auto p = qz::params::parse<UsageSummaryParams>(json::Value::parse(text));
    EXPECT_TRUE(p.ok()) << text;
    auto refusal = usage_request_refusal(*p);
    return refusal ? std::string(*refusal) : std::string();
  };
  // The range must be longer than zero, so equal ends are refused. The cases after it use 5 to 6,
  // the shortest range allowed, which leaves the offset as the one thing under test.
  EXPECT_EQ(usage(R"({"from_ms":5,"to_ms":5,"group_by":[]})"), "to_ms must be after from_ms");
  // The offset may reach 840 minutes, or 14 hours, in either direction with the limit itself
  // included. One minute more on either side, 841 or -841, is refused.
  EXPECT_EQ(usage(R"({"from_ms":5,"to_ms":6,"group_by":[],"utc_offset_min":840})"), "");
  EXPECT_EQ(usage(R"({"from_ms":5,"to_ms":6,"group_by":[],"utc_offset_min":-840})"), "");
  EXPECT_EQ(usage(R"({"from_ms":5,"to_ms":6,"group_by":[],"utc_offset_min":841})"), "utc_offset_min is out of range");
  EXPECT_EQ(usage(R"({"from_ms":5,"to_ms":6,"group_by":[],"utc_offset_min":-841})"), "utc_offset_min is out of range");

  // Dereferences the parse result directly, so the texts given here must be valid. The reader
  // keeps `limit` as sent, and rows() is what turns it into a usable count.
  auto rows = [](const char* text) { return qz::params::parse<IssueListParams>(json::Value::parse(text))->rows(); };
  // An absent limit means 30 rows, which is different from 0. A given limit is held between 1 and
  // 100: 0 becomes 1, 101 becomes 100 and 7 stays as it is.
  EXPECT_EQ(rows(R"({"path":"/p"})"), 30u);
  EXPECT_EQ(rows(R"({"path":"/p","limit":0})"), 1u);
  EXPECT_EQ(rows(R"({"path":"/p","limit":101})"), 100u);
  EXPECT_EQ(rows(R"({"path":"/p","limit":7})"), 7u);

  // Returns the commands as a plain list of strings, whatever JSON the caller put under
  // `setup_commands`.
  auto commands = [](const char* text) {
    return qz::params::parse<TaskCreateParams>(json::Value::parse(text))->setup_command_list();
  };
  // Strings are kept in their order, and the number and the null between them are dropped without
  // an error. The empty string is still a string, so it stays: five elements give three commands.
  EXPECT_EQ(commands(R"({"workspace_path":"/w","prompt":"p","setup_commands":["npm i","",3,null,"make"]})"),
            (std::vector<std::string>{"npm i", "", "make"}));
  // A bare string passes the reader but is not treated as a list of one. It yields no commands,
  // the same as leaving the key out, so a caller who sends this form gets no error.
  EXPECT_TRUE(commands(R"({"workspace_path":"/w","prompt":"p","setup_commands":"npm i"})").empty());
  EXPECT_TRUE(commands(R"({"workspace_path":"/w","prompt":"p"})").empty());
}

}  // namespace
}  // namespace qz::protocol::params
