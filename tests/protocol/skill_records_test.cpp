// MCP server definitions, skill files and the skills answers.

#include <gtest/gtest.h>

#include "helpers.hpp"
#include "protocol/skills.hpp"

using namespace qz::protocol::skills;
using qzt::round_trip;
using qzt::tree_error;

// Only the transport is required when reading, so a stdio server with no command reads without
// error. Whether a definition can be used is decided separately, by `mcp_server_refusal`.
TEST(SkillRecords, McpServerForms) {
  auto stdio = qzt::tree_ok<McpServer>(R"({"transport":"stdio","command":"npx","note":"not kept"})");
  EXPECT_EQ(round_trip(stdio), R"({"transport":"stdio","command":"npx","args":[],"env":{},"url":null,"headers":{}})");
  EXPECT_EQ(qzt::tree_ok<McpServer>(R"(["stdio"])"), qzt::tree_ok<McpServer>(R"({"transport":"stdio"})"));
  // Header names are free-form map keys, so a repeated one is not an error: the last value wins,
  // and `b` ends as 3. They are written in sorted order, whatever order they came in.
  auto http =
      qzt::tree_ok<McpServer>(R"({"transport":{"http":null},"url":"https://x","headers":{"b":"2","a":"1","b":"3"}})");
  EXPECT_EQ(round_trip(http),
            R"({"transport":"http","command":null,"args":[],"env":{},"url":"https://x","headers":{"a":"1","b":"3"}})");
  // Each row gives the reader, the input and the error it must produce. Empty expected text means
  // the input is accepted, as with a null command and URL. Lists and maps may be left out but not
  // set to null. The last row reads from text, where a second `transport` is caught at the end of
  // its name, column 32.
  qzt::run_read_cases({
      {tree_error<McpServer>, R"({"command":"x"})", "missing field `transport`"},
      {tree_error<McpServer>, R"({"transport":"sse"})", "unknown variant `sse`, expected `stdio` or `http`"},
      {tree_error<McpServer>, R"({"transport":{}})", "invalid value: map, expected map with a single key"},
      {tree_error<McpServer>, R"({"transport":{"http":null,"stdio":null}})",
       "invalid value: map, expected map with a single key"},
      {tree_error<McpServer>, R"({"transport":1})", "invalid type: integer `1`, expected string or map"},
      {tree_error<McpServer>, R"({"transport":"stdio","args":null})", "invalid type: null, expected a sequence"},
      {tree_error<McpServer>, R"({"transport":"stdio","env":null})", "invalid type: null, expected a map"},
      {tree_error<McpServer>, R"({"transport":"stdio","command":null,"url":null})", ""},
      {tree_error<McpServer>, "[]", "invalid length 0, expected struct McpServer with 6 elements"},
      {tree_error<McpServer>, R"(["stdio",null,[],{},null,{},1])",
       "invalid length 7, expected fewer elements in array"},
      {qzt::read_error<McpServer>, R"({"transport":"stdio","transport":"http"})",
       "duplicate field `transport` at line 1 column 32"},
  });
}

// `mcp_server_refusal` returns nothing for an acceptable definition and otherwise the reason as
// text. What it demands depends on the transport: a command for stdio, a URL with a known prefix
// for http.
TEST(SkillRecords, McpServerValidity) {
  McpServer stdio{McpTransport::stdio, "npx", {"-y", "srv"}, {{"K", "v"}}, std::nullopt, {}};
  McpServer http{McpTransport::http, std::nullopt, {}, {}, "http://", {{"Authorization", "Bearer x"}}};
  // One message covers each bad name, including two rules it does not spell out: a name may not
  // start with a dot, and it may have at most 64 characters. The rows with 64 and 65 letters sit
  // on either side of that limit.
  const char* bad_name = "bad server name: letters, digits, `.`, `_` and `-` only";
  // An empty `want` means the server is accepted. A field meant for the other transport does not
  // help: a stdio server with a URL but an empty command still lacks a command. The command with a
  // NUL is built with an explicit length of 3, because a plain literal would end at the NUL and
  // leave just `a`. Line breaks are refused in arguments, in environment values and in header
  // names, while in a URL they give the URL message.
  struct Case {
    std::string name;
    McpServer server;
    std::optional<std::string_view> want;
  } cases[] = {
      {"github.mcp_2-x", stdio, std::nullopt},
      {"", stdio, bad_name},
      {".hidden", stdio, bad_name},
      {std::string(65, 'a'), stdio, bad_name},
      {std::string(64, 'a'), stdio, std::nullopt},
      {"sp ace", stdio, bad_name},
      {"h", http, std::nullopt},
      {"h", McpServer{McpTransport::http, "cmd", {}, {}, "ftp://x", {}}, "the URL must start with https:// or http://"},
      {"h", McpServer{McpTransport::http, std::nullopt, {}, {}, std::nullopt, {}},
       "the URL must start with https:// or http://"},
      {"h", McpServer{McpTransport::http, std::nullopt, {}, {}, "https://x\n", {}},
       "the URL must start with https:// or http://"},
      {"s", McpServer{McpTransport::stdio, "", {}, {}, "https://x", {}}, "a command is needed"},
      {"s", McpServer{McpTransport::stdio, std::nullopt, {}, {}, std::nullopt, {}}, "a command is needed"},
      {"s", McpServer{McpTransport::stdio, std::string("a\0b", 3), {}, {}, std::nullopt, {}}, "a command is needed"},
      {"s", McpServer{McpTransport::stdio, "x", {}, {{"K", "line\nfeed"}}, std::nullopt, {}},
       "a value has a line break or NUL in it"},
      {"s", McpServer{McpTransport::stdio, "x", {"a\rb"}, {}, std::nullopt, {}},
       "a value has a line break or NUL in it"},
      {"h", McpServer{McpTransport::http, std::nullopt, {}, {}, "https://x", {{"X-\r", "v"}}},
       "a value has a line break or NUL in it"},
  };
  // Several rows share the names `s` and `h`, so a failure message tells the group and the
  // compared texts tell the row.
  for (const auto& c : cases) EXPECT_EQ(mcp_server_refusal(c.name, c.server), c.want) << c.name;
}

// A skill file needs its path and data, and `executable` is false unless given. Objects and arrays
// may be mixed in one list, and the data text is written back just as it was read.
TEST(SkillRecords, SkillFilesReading) {
  auto files = qzt::tree_ok<std::vector<SkillFile>>(
      R"([{"path":"SKILL.md","data":"aGk=","x":1},["run.sh","ZQ==",true],["a","Yg=="]])");
  ASSERT_EQ(files.size(), 3u);
  EXPECT_FALSE(files[0].executable);
  EXPECT_TRUE(files[1].executable);
  EXPECT_EQ(round_trip(files[0]), R"({"path":"SKILL.md","data":"aGk=","executable":false})");
  // Two elements are enough in array form, and the result equals a file with the flag set to false
  // outright.
  EXPECT_EQ(files[2], (SkillFile{"a", "Yg==", false}));
  // Leaving `executable` out is allowed, but null is not a boolean and is refused. A single file
  // given without the surrounding list is refused too.
  qzt::run_read_cases({
      {tree_error<std::vector<SkillFile>>, R"({"path":"a","data":"b"})", "invalid type: map, expected a sequence"},
      {tree_error<std::vector<SkillFile>>, R"([["a"]])", "invalid length 1, expected struct SkillFile with 3 elements"},
      {tree_error<std::vector<SkillFile>>, R"([["a","b",false,1]])",
       "invalid length 4, expected fewer elements in array"},
      {tree_error<std::vector<SkillFile>>, R"([{"path":"a","data":"b","executable":null}])",
       "invalid type: null, expected a boolean"},
      {tree_error<std::vector<SkillFile>>, R"([{"data":"b"}])", "missing field `path`"},
      {tree_error<std::vector<SkillFile>>, R"([{"path":"a"}])", "missing field `data`"},
      {qzt::read_error<std::vector<SkillFile>>, R"([{"path":"a","path":"b"}])",
       "duplicate field `path` at line 1 column 19"},
  });
}

// These answers are checked in the writing direction only. The records are filled by position, so
// reordering their fields would put values under the wrong keys or stop the test from compiling.
TEST(SkillRecords, AnswersGolden) {
  EXPECT_EQ(qz::json::to_text(SkillsList{}),
            R"({"skills":[],"removed":[],"targets":[],"unsupported":[],"unmanaged":[],"agent_skills":[]})");
  SkillsList list;
  list.skills.push_back(
      {"lint", "", std::string(64, 'a'), 5, std::nullopt, 2, 30, {{"~/.claude/skills", SkillLinkStatus::conflict}}});
  list.removed.push_back({"old", 9});
  list.targets.push_back({"~/.agents/skills", {"codex", "goose"}});
  list.unsupported.push_back("cursor");
  list.unmanaged.push_back({"mine", "d", "/x/mine"});
  // The source of an agent skill is written under the key `from`, and the plugin name follows in a
  // key of its own.
  list.agent_skills.push_back({"pdf", "Read PDFs", {"claude_code"}, AgentSkillSource::plugin, "docs", "/p/pdf"});
  EXPECT_EQ(
      qz::json::to_text(list),
      R"({"skills":[{"name":"lint","description":"","hash":")" + std::string(64, 'a') +
          R"(","updated_at":5,"source":null,"files":2,"bytes":30,"links":[{"dir":"~/.claude/skills","status":"conflict"}]}],)"
          R"("removed":[{"name":"old","deleted_at":9}],"targets":[{"dir":"~/.agents/skills","agents":["codex","goose"]}],)"
          R"("unsupported":["cursor"],"unmanaged":[{"name":"mine","description":"d","dir":"/x/mine"}],)"
          R"("agent_skills":[{"name":"pdf","description":"Read PDFs","agents":["claude_code"],"from":"plugin","plugin":"docs","dir":"/p/pdf"}]})");

  // `removed` is left unfilled on purpose and must still appear as an empty list. The links show
  // that one server can be linked for one agent and failed for another.
  McpList mcp;
  mcp.servers.push_back({"gh",
                         McpServer{McpTransport::stdio, "gh-mcp", {}, {}, std::nullopt, {}},
                         3,
                         {{"codex", McpLinkStatus::linked}, {"goose", McpLinkStatus::failed}}});
  mcp.agents.push_back({"codex", "~/.codex/config.toml", true});
  mcp.unsupported.push_back("kimi");
  EXPECT_EQ(
      qz::json::to_text(mcp),
      R"({"servers":[{"name":"gh","server":{"transport":"stdio","command":"gh-mcp","args":[],"env":{},"url":null,"headers":{}},)"
      R"("updated_at":3,"links":[{"agent":"codex","status":"linked"},{"agent":"goose","status":"failed"}]}],)"
      R"("removed":[],"agents":[{"id":"codex","file":"~/.codex/config.toml","present":true}],"unsupported":["kimi"]})");

  SkillBundle bundle{"lint", std::string(64, 'b'), 5, std::nullopt, {{"SKILL.md", "aGk=", false}}};
  EXPECT_EQ(qz::json::to_text(bundle),
            R"({"name":"lint","hash":")" + std::string(64, 'b') +
                R"(","updated_at":5,"source":null,"files":[{"path":"SKILL.md","data":"aGk=","executable":false}]})");

  // The two jobs cover opposite cases: a failed one has an error and an empty `found`, while a
  // running one has a null error and already lists a find. A problem with a single find is kept on
  // that find and does not set the job's error.
  SkillFetchJob failed{
      "0123456789abcdef0123456789abcdef", "https://g/x", SkillFetchState::failed, "no SKILL.md found", {}};
  SkillFetchJob running{"fedcba98765432100123456789abcdef",
                        "/src",
                        SkillFetchState::running,
                        std::nullopt,
                        {{"skills/a", "a", "", 1, 10, "name clashes"}}};
  EXPECT_EQ(
      qz::json::to_text(SkillsFetchAnswer{failed}),
      R"({"job":{"id":"0123456789abcdef0123456789abcdef","source":"https://g/x","state":"failed","error":"no SKILL.md found","found":[]}})");
  // The outer braces build the answer and the inner ones its list of jobs.
  EXPECT_EQ(
      qz::json::to_text(SkillsFetchStatusAnswer{{running}}),
      R"({"jobs":[{"id":"fedcba98765432100123456789abcdef","source":"/src","state":"running","error":null,)"
      R"("found":[{"path":"skills/a","name":"a","description":"","files":1,"bytes":10,"problem":"name clashes"}]}]})");
  EXPECT_EQ(qz::json::to_text(SkillsFetchStatusAnswer{}), R"({"jobs":[]})");
  EXPECT_EQ(qz::json::to_text(SkillsAppliedAnswer{false}), R"({"applied":false})");
  // An answer without fields must still be an empty object, not null, both when written directly
  // and when built as a tree first.
  EXPECT_EQ(qz::json::to_text(SkillsStagedAnswer{}), "{}");
  EXPECT_EQ(qz::json::dump(qz::json::to_tree(SkillsStagedAnswer{})), "{}");
  EXPECT_EQ(no_skill_named("lint"), "no skill named lint");
}
