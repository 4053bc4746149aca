// Harness and skills method parameters.

#include "params_table.hpp"
#include "protocol/params/harness_skills.hpp"

namespace qz::protocol::params {
namespace {

using testing::read_as;

// Checks how the harness and skills records read JSON parameters: a table of accepted and refused
// inputs, a test that error messages do not repeat a secret, and a longer test of the MCP server
// record nested in `SkillsMcpAddParams`. The table and the MCP rows compare complete messages
// through `read_as`, where an empty string means accepted. Since acceptance alone says nothing
// about the values stored, the later tests also parse into records and inspect their fields.
TEST(HarnessSkillsParams, ReaderOutcomes) {
  // An absent `params` and an explicit null both end in a missing-field message, while `[]` is
  // refused for its length. Null suits the optional `account` of `HarnessUsageParams` but not the
  // required one of `HarnessAccountParams`. Nested records are looser about names than top-level
  // ones: `mode` inside a `files` element is ignored, yet `refresh` beside `harness` is refused.
  // Errors inside an element surface without a path, so a file lacking `data` gives just the
  // missing-field text.
  testing::run_params_cases({
      {read_as<HarnessInstallParams>, "", "invalid params: missing field `harness`"},
      {read_as<HarnessInstallParams>, "null", "invalid params: missing field `harness`"},
      {read_as<HarnessInstallParams>, R"(["goose"])", ""},
      {read_as<HarnessInstallParams>, "[]",
       "invalid params: invalid length 0, expected struct HarnessInstallParams with 1 element"},
      {read_as<HarnessInstallParams>, R"(["goose","x"])",
       "invalid params: invalid length 2, expected fewer elements in array"},
      {read_as<HarnessAccountsListParams>, R"({"harness":"codex","verbose":true})",
       "invalid params: unknown field `verbose`, expected `harness`"},
      {read_as<HarnessAccountParams>, R"({"harness":"claude"})", "invalid params: missing field `account`"},
      {read_as<HarnessAccountParams>, R"({"harness":"claude","account":null})",
       "invalid params: invalid type: null, expected a string"},
      {read_as<HarnessUsageParams>, R"(["claude"])", ""},
      {read_as<HarnessUsageParams>, R"({"harness":"claude","account":null})", ""},
      {read_as<HarnessModelsParams>, R"({"harness":"codex","fresh":null})",
       "invalid params: invalid type: null, expected a boolean"},
      {read_as<HarnessModelsParams>, R"({"harness":"codex","refresh":true})",
       "invalid params: unknown field `refresh`, expected one of `harness`, `workspace_path`, `fresh`"},
      {read_as<HarnessAuthSetParams>, R"({"harness":"codex","secret":"sk-very-secret"})",
       "invalid params: missing field `method`"},
      {read_as<HarnessAccountsAddParams>, "{}", "invalid params: missing field `harness`"},
      {read_as<HarnessAccountsAddParams>, R"({"harness":"claude","method":"m","secret":"s"})",
       "invalid params: missing field `name`"},
      {read_as<SkillsRemoveParams>, R"({"name":"pdf","deleted_at":null})", ""},
      {read_as<SkillsRemoveParams>, R"({"name":"pdf","deleted_at":-1})",
       "invalid params: invalid value: integer `-1`, expected u64"},
      {read_as<SkillsRemoveParams>, R"({"name":"pdf","deleted_at":1.5})",
       "invalid params: invalid type: floating point `1.5`, expected u64"},
      {read_as<SkillsRemoveParams>, R"({"name":"pdf","deleted_at":true})",
       "invalid params: invalid type: boolean `true`, expected u64"},
      {read_as<SkillsMcpRemoveParams>, R"(["fs", 1700000000000])", ""},
      {read_as<SkillsStageParams>, R"({"name":"n","hash":"h","files":[]})", ""},
      {read_as<SkillsStageParams>, R"({"name":"n","hash":"h","files":null})",
       "invalid params: invalid type: null, expected a sequence"},
      {read_as<SkillsStageParams>, R"({"name":"n","hash":"h","files":[{"path":"a","data":"","mode":1}]})", ""},
      {read_as<SkillsStageParams>, R"({"name":"n","hash":"h","files":[{"path":"a"}]})",
       "invalid params: missing field `data`"},
      {read_as<SkillsStageParams>, R"({"name":"n","hash":"h","files":[{"path":"a","data":"","executable":null}]})",
       "invalid params: invalid type: null, expected a boolean"},
      {read_as<SkillsStageParams>, R"({"name":"n","hash":"h","files":[7]})",
       "invalid params: invalid type: integer `7`, expected struct SkillFile"},
      {read_as<HarnessAuthLogoutParams>, R"({"harness":"codex","account":"a"})",
       "invalid params: unknown field `account`, expected `harness`"},
      {read_as<SkillsMcpLinkParams>, R"(["fs","codex"])",
       "invalid params: invalid length 2, expected struct SkillsMcpLinkParams with 3 elements"},
      {read_as<SkillsInstallParams>, R"({"job_id":"j","paths":[]})", ""},
      {read_as<SkillsInstallParams>, R"({"job_id":"j","paths":["a",1]})",
       "invalid params: invalid type: integer `1`, expected a string"},
      {read_as<SkillsAdoptParams>, R"({"name":"n"})", "invalid params: missing field `dir`"},
      {read_as<SkillsCommitParams>, R"(["n","h",5])", ""},
      {read_as<SkillsCommitParams>, R"({"name":"n","hash":"h"})", "invalid params: missing field `updated_at`"},
      {read_as<SkillsExportParams>, "12",
       "invalid params: invalid type: integer `12`, expected struct SkillsExportParams"},
  });
}

// Type errors quote the offending value, as in "invalid type: integer `5`", so a message could
// easily repeat input. This test holds the reader to leaving the secret out when the refusal has
// another cause.
TEST(HarnessSkillsParams, RefusalsNeverCarryTheSecret) {
  // Each input carries the same secret but goes wrong elsewhere: an unknown key, a number for
  // `method`, and a string following the secret in array form.
  const char* cases[] = {
      R"({"harness":"codex","method":"m","secret":"sk-123","x":1})",
      R"({"harness":"codex","method":5,"secret":"sk-123"})",
      R"(["codex","m","sk-123","extra"])",
  };
  for (const char* c : cases) {
    auto r = qz::params::parse<HarnessAuthSetParams>(json::Value::parse(c));
    // Stops the test if an input is accepted, because the next statement reads the error.
    ASSERT_FALSE(r.ok()) << c;
    EXPECT_EQ(r.error().message().find("sk-123"), std::string::npos) << r.error().message();
  }
  // The table shows only that this array is accepted; here the number itself is checked.
  // 1700000000000 is far above the 32-bit maximum of 4294967295, so a narrower field could not
  // hold it.
  auto mcp = qz::params::parse<SkillsMcpRemoveParams>(json::Value::parse(R"(["fs", 1700000000000])"));
  ASSERT_TRUE(mcp.ok());
  EXPECT_EQ(mcp->deleted_at, 1700000000000u);
  // Array form works at both levels. The outer array is the record, its third element is the list
  // of files, and the single file is itself an array of path, data and executable flag, which is
  // how `true` reaches `executable`.
  auto stage = qz::params::parse<SkillsStageParams>(json::Value::parse(R"(["n","h",[["a","QQ==",true]]])"));
  ASSERT_TRUE(stage.ok());
  // Must hold before `files[0]` is read, since indexing an empty vector is undefined.
  ASSERT_EQ(stage->files.size(), 1u);
  EXPECT_TRUE(stage->files[0].executable);
}

// Pairs input texts with expected outcomes, then checks the values and written form of an accepted
// record, and last reads the server record straight from text, where repeated keys are treated
// differently.
TEST(HarnessSkillsParams, McpAddAndItsServerRecord) {
  // An accepted server object, used in the rows that vary the keys beside `server`.
  const std::string stdio = R"({"transport":"stdio","command":"npx"})";
  // `rest` lands after the server object but inside the outer record, so it has to start with a
  // comma. For example, `,"agents":5` yields `{"name":"fs","server":{...},"agents":5}`.
  auto with_server = [](const std::string& server, const std::string& rest = "") {
    return R"({"name":"fs","server":)" + server + rest + "}";
  };
  // A transport may be a plain string or a map with exactly one key, so `{"http":null}` passes
  // while an empty map and a two-key map fail. `command` and `url` take null, but `args` and `env`
  // refuse it. In array form `["stdio"]` is enough because the five later fields can be omitted,
  // and a seventh element is one too many.
  const std::vector<std::string> texts = {
      R"({"name":"fs"})",
      with_server("null"),
      with_server(R"({"command":"npx"})"),
      with_server(R"({"transport":"ftp"})"),
      with_server(R"({"transport":{"http":null},"url":"https://x"})"),
      with_server(R"({"transport":{"http":null,"stdio":null}})"),
      with_server(R"({"transport":{}})"),
      with_server(R"({"transport":7})"),
      with_server(R"({"transport":"stdio","transport":"http"})"),
      with_server(R"({"transport":"stdio","scope":"user"})"),
      with_server(stdio, R"(,"scope":"user")"),
      with_server(stdio, R"(,"agents":null,"updated_at":null)"),
      with_server(stdio, R"(,"agents":5)"),
      with_server(stdio, R"(,"agents":[5])"),
      with_server(stdio, R"(,"updated_at":-1)"),
      with_server(stdio, R"(,"updated_at":1.5)"),
      with_server(stdio, R"(,"updated_at":18446744073709551615)"),
      with_server(R"({"transport":"stdio","args":null})"),
      with_server(R"({"transport":"stdio","env":null})"),
      with_server(R"({"transport":"stdio","env":["A"]})"),
      with_server(R"({"transport":"stdio","headers":{"A":1}})"),
      with_server(R"({"transport":"stdio","command":null,"url":null})"),
      with_server("[]"),
      with_server(R"(["stdio"])"),
      with_server(R"(["stdio",null,[],{},null,{},1])"),
      R"(["fs"])",
      R"(["fs",{"transport":"stdio"}])",
      R"(["fs",{"transport":"stdio"},null,null,1])",
      R"({"Name":"fs","server":{"transport":"stdio"}})",
  };
  // Entries match `texts` by index, so a new case needs its outcome at the same position. `scope`
  // appears twice to show the difference in strictness: inside the server it is ignored and the
  // entry is empty, while beside the server it is refused with the list of known names.
  const std::vector<std::string> wants = {
      "invalid params: missing field `server`",
      "invalid params: invalid type: null, expected struct McpServer",
      "invalid params: missing field `transport`",
      "invalid params: unknown variant `ftp`, expected `stdio` or `http`",
      "",
      "invalid params: invalid value: map, expected map with a single key",
      "invalid params: invalid value: map, expected map with a single key",
      "invalid params: invalid type: integer `7`, expected string or map",
      "",  // a parameter tree keeps the last of a repeated key
      "",
      "invalid params: unknown field `scope`, expected one of `name`, `server`, `agents`, `updated_at`",
      "",
      "invalid params: invalid type: integer `5`, expected a sequence",
      "invalid params: invalid type: integer `5`, expected a string",
      "invalid params: invalid value: integer `-1`, expected u64",
      "invalid params: invalid type: floating point `1.5`, expected u64",
      "",
      "invalid params: invalid type: null, expected a sequence",
      "invalid params: invalid type: null, expected a map",
      "invalid params: invalid type: sequence, expected a map",
      "invalid params: invalid type: integer `1`, expected a string",
      "",
      "invalid params: invalid length 0, expected struct McpServer with 6 elements",
      "",
      "invalid params: invalid length 7, expected fewer elements in array",
      "invalid params: invalid length 1, expected struct SkillsMcpAddParams with 4 elements",
      "",
      "invalid params: invalid length 5, expected fewer elements in array",
      "invalid params: unknown field `Name`, expected one of `name`, `server`, `agents`, `updated_at`",
  };
  // Guards the loop, which indexes `wants` by the size of `texts`. It catches a missing entry but
  // not two entries in the wrong order.
  ASSERT_EQ(texts.size(), wants.size());
  for (std::size_t k = 0; k < texts.size(); ++k)
    EXPECT_EQ(read_as<SkillsMcpAddParams>(json::Value::parse(texts[k])), wants[k]) << texts[k];

  // The server definition reads with its defaults and is written back with all six keys, maps sorted.
  auto p = qz::params::parse<SkillsMcpAddParams>(json::Value::parse(
      R"({"name":"fs","server":{"transport":{"stdio":null},"command":"npx","env":{"B":"2","A":"1","B":"3"}},"agents":["codex"]})"));
  ASSERT_TRUE(p.ok());
  // The one-key map `{"stdio":null}` yields the same enum value as the plain string.
  EXPECT_EQ(p->server.transport, skills::McpTransport::stdio);
  EXPECT_EQ(p->agents, std::optional<std::vector<std::string>>({"codex"}));
  EXPECT_EQ(p->updated_at, std::nullopt);
  // `B` was given as 2 and then 3, so the later value is the one written, placed after `A`. The
  // omitted `args`, `url` and `headers` come out as an empty list, null and an empty map, and the
  // transport map comes back as a plain string.
  EXPECT_EQ(json::to_text(p->server),
            R"({"transport":"stdio","command":"npx","args":[],"env":{"A":"1","B":"3"},"url":null,"headers":{}})");
  // The same text is accepted in the rows above because parsing to a tree first collapses the
  // repeated key. Reading directly from text still sees both and refuses the second. Column 32 is
  // the closing quote of the second `transport`.
  EXPECT_EQ(json::from_text<skills::McpServer>(R"({"transport":"stdio","transport":"http"})").error().message(),
            "duplicate field `transport` at line 1 column 32");
  // All six elements are given in field order: transport, command, args, env, url, headers.
  auto text = json::from_text<skills::McpServer>(R"(["http",null,[],{},"https://h",{"X":"y"}])");
  ASSERT_TRUE(text.ok());
  // Array input is written back as an object, and the null command keeps its key.
  EXPECT_EQ(json::to_text(*text),
            R"({"transport":"http","command":null,"args":[],"env":{},"url":"https://h","headers":{"X":"y"}})");
}

}  // namespace
}  // namespace qz::protocol::params
