// The Claude Code adapter's pure parts: line classification and encoding, permission answers and
// suggestions, the catalog, command and settings readers, prompts that are slash commands, the command line
// and MCP configuration, the transcript check and the exit description.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "adapters/agents/claude/catalog.hpp"
#include "adapters/agents/claude/control.hpp"
#include "adapters/agents/claude/permissions.hpp"
#include "adapters/agents/claude/shared.hpp"
#include "adapters/child.hpp"
#include "support/json/json.hpp"
#include "support/json/writer.hpp"

namespace qz::adapters::agents::claude {
namespace {

using control::FrameKind;
namespace ap = protocol::approvals;
namespace fs = std::filesystem;

// Feeds literal JSON, argument structs and a scratch folder to the adapter's free functions and
// compares the results, mostly against exact strings, so key order and message wording are part of
// what is pinned. J turns literals into values, both for inputs and for some expected results.
// Each test builds its own input and shares nothing with the others, so they can run in any order.
// The command line is built and compared but not run, and only the transcript test writes to disk.
json::Value J(std::string_view text) { return json::Value::parse(text); }

// The kind comes from "type", and for system frames from "subtype" as well. A missing, unknown or
// non-string subtype falls back to FrameKind::system, and an unknown or empty type to
// FrameKind::other. Neither is an error, so a new kind of line from the CLI does not break the
// reader.
TEST(ClaudeControl, ClassifySortsEveryLine) {
  struct Case {
    std::string line;
    FrameKind kind;
    // Empty by default, so rows without an id also check that classify leaves request_id empty.
    std::string request_id = "";
  };
  const Case cases[] = {
      {R"({"type":"system","subtype":"init"})", FrameKind::system_init},
      {R"({"type":"system","subtype":"task_notification"})", FrameKind::task_notification},
      {R"({"type":"system","subtype":"background_tasks_changed"})", FrameKind::background_tasks_changed},
      {R"({"type":"system","subtype":"status"})", FrameKind::system},
      {R"({"type":"system"})", FrameKind::system},
      {R"({"type":"system","subtype":7})", FrameKind::system},
      {R"({"type":"user"})", FrameKind::user},
      {R"({"type":"assistant"})", FrameKind::assistant},
      {R"({"type":"stream_event"})", FrameKind::stream_event},
      {R"({"type":"result"})", FrameKind::result},
      {R"({"type":"rate_limit_event"})", FrameKind::rate_limit_event},
      {R"({"type":"control_request","request_id":"r1"})", FrameKind::control_request, "r1"},
      {R"({"type":"control_cancel_request","request_id":"r2"})", FrameKind::control_cancel_request, "r2"},
      {R"({"type":"command_lifecycle","state":"queued"})", FrameKind::other},
      {R"({"type":""})", FrameKind::other},
  };
  for (const auto& c : cases) {
    auto f = control::classify(c.line);
    // Must be an ASSERT: the lines below read value(), which is only there on success. Printing
    // the line shows which row failed.
    ASSERT_TRUE(f.ok()) << c.line << ": " << f.error().to_string();
    EXPECT_EQ(f.value().kind, c.kind) << c.line;
    EXPECT_EQ(f.value().request_id, c.request_id) << c.line;
  }
  // A control_request with an id but no "request" is still accepted, and its body is null.
  auto req = control::classify(R"({"type":"control_request","request_id":"r1"})");
  EXPECT_TRUE(req.value().body.is_null());

  // In a control_response the id sits inside "response", not at the top level as in a
  // control_request. Success without a payload gives a null body.
  auto ok = control::classify(R"({"type":"control_response","response":{"subtype":"success","request_id":"a"}})");
  ASSERT_TRUE(ok.ok());
  EXPECT_TRUE(ok.value().success);
  EXPECT_TRUE(ok.value().body.is_null());
  auto bad = control::classify(
      R"({"type":"control_response","response":{"subtype":"error","request_id":"b","error":"nope"}})");
  EXPECT_FALSE(bad.value().success);
  EXPECT_EQ(bad.value().error, "nope");
  // An error that is not a string (here 5) is replaced by a fixed text, so a failed response still
  // carries a message.
  auto bare =
      control::classify(R"({"type":"control_response","response":{"subtype":"error","request_id":"c","error":5}})");
  EXPECT_EQ(bare.value().error, "control_response with no error message");
}

// A field of the wrong type is refused like a missing one: "type":5 and a bare array both give the
// 'no "type"' message. The refused line is quoted in the message, except for
// control_cancel_request.
TEST(ClaudeControl, ClassifyRefusals) {
  const std::pair<std::string, std::string> cases[] = {
      {"[]", "frame has no \"type\": []"},
      {R"({"type":5})", R"(frame has no "type": {"type":5})"},
      {R"({"type":"control_request","request_id":5})",
       R"(control_request with no request_id: {"type":"control_request","request_id":5})"},
      {R"({"type":"control_response","response":{}})",
       R"(control_response with no request_id: {"type":"control_response","response":{}})"},
      {R"({"type":"control_cancel_request"})", "control_cancel_request with no request_id"},
  };
  for (const auto& [line, message] : cases) {
    auto f = control::classify(line);
    ASSERT_FALSE(f.ok()) << line;
    EXPECT_EQ(f.error().message(), message);
  }
  // Only the refusal is checked here, as the text comes from the failed parse.
  EXPECT_FALSE(control::classify("not json").ok());
}

// Whole strings are compared because key order matters here, such as "uuid" coming after
// "message". In the raw literal \n is a backslash and an n, which J turns into a real newline; the
// encoder has to escape it again or one message would span two lines.
TEST(ClaudeControl, EncodersKeepTheirKeyOrderAndOneLine) {
  EXPECT_EQ(control::encode_user_message("u1", J(R"([{"type":"text","text":"a\nb"}])")),
            R"({"type":"user","message":{"role":"user","content":[{"type":"text","text":"a\nb"}]},"uuid":"u1"})");
  EXPECT_EQ(control::encode_control_request("r1", J(R"({"subtype":"interrupt","cancel_queued":false})")),
            R"({"type":"control_request","request_id":"r1","request":{"subtype":"interrupt","cancel_queued":false}})");
  EXPECT_EQ(
      control::encode_control_response_success("r2", J(R"({"behavior":"allow"})")),
      R"({"type":"control_response","response":{"subtype":"success","request_id":"r2","response":{"behavior":"allow"}}})");
  // Bad UTF-8 from a tool input still makes one JSON line.
  auto line = control::encode_user_message("u", json::Value::array({json::Value(std::string("\xff"))}));
  // Checks only that the result is one line and parses; what the 0xff byte becomes is left open.
  EXPECT_EQ(line.find('\n'), std::string::npos);
  EXPECT_TRUE(json::parse(line).ok());
}

TEST(ClaudePermissions, AnswersAndFallBacks) {
  // No reason and an empty reason differ: nullopt becomes "denied", while "" is sent as it is.
  EXPECT_EQ(json::dump(map::deny_response(std::nullopt)), R"({"behavior":"deny","message":"denied"})");
  EXPECT_EQ(json::dump(map::deny_response("")), R"({"behavior":"deny","message":""})");
  // Three suggestions: a non-object, one aimed at localSettings and one aimed at session. Session
  // scope passes on only the last, so the answer changes nothing beyond the session.
  const json::Value request = J(
      R"({"permission_suggestions":[7,{"type":"setMode","mode":"plan","destination":"localSettings"},{"type":"setMode","mode":"acceptEdits","destination":"session"}]})");
  auto session = map::allow_response(std::nullopt, ap::SessionScope{}, request);
  EXPECT_EQ(
      json::dump(session.answer),
      R"({"behavior":"allow","updatedPermissions":[{"type":"setMode","mode":"acceptEdits","destination":"session"}]})");
  EXPECT_FALSE(session.fell_back);
  // With no usable suggestion the "updatedPermissions" key is left out and the answer allows just
  // this call. fell_back reports that the wider scope asked for was not granted.
  auto none = map::allow_response(J(R"({"x":1})"), ap::SessionScope{}, J("{}"));
  EXPECT_EQ(json::dump(none.answer), R"({"behavior":"allow","updatedInput":{"x":1}})");
  EXPECT_TRUE(none.fell_back);
  // Persist scope takes its rule from the caller, so the empty request does not matter. The rule
  // goes through unchanged even with an unfamiliar type, but the next check shows that a
  // non-string type counts as no rule and falls back.
  auto persist =
      map::allow_response(J(R"({"x":1})"), ap::PersistScope{J(R"({"type":"anything","rules":[]})")}, J("{}"));
  EXPECT_EQ(json::dump(persist.answer),
            R"({"behavior":"allow","updatedInput":{"x":1},"updatedPermissions":[{"type":"anything","rules":[]}]})");
  EXPECT_TRUE(map::allow_response(std::nullopt, ap::PersistScope{J(R"({"type":3})")}, J("{}")).fell_back);
  // Once asks for nothing wider, so it is no fallback even though the request offers a session
  // suggestion.
  EXPECT_FALSE(map::allow_response(std::nullopt, ap::OnceScope{}, request).fell_back);
}

// A missing destination leaves empty brackets in the label, an unknown type is its own label, and
// a suggestion without a string type gets an empty one.
TEST(ClaudePermissions, SuggestionLabelsAndToolKinds) {
  const std::pair<std::string, std::string> labels[] = {
      {R"({"type":"setMode","mode":"plan","destination":"session"})", "Switch permission mode to plan (session)"},
      {R"({"type":"addRules","behavior":"allow"})", "Add rule(s) for allow ()"},
      {R"({"type":"replaceRules","behavior":"deny","destination":"userSettings"})",
       "Replace rule(s) for deny (userSettings)"},
      {R"({"type":"addDirectories","destination":"session"})", "Allow access to additional directories (session)"},
      {R"({"type":"newKind"})", "newKind"},
      {R"("text")", ""},
      {R"({"type":1})", ""},
  };
  for (const auto& [s, label] : labels) {
    auto r = map::map_suggestion(J(s));
    EXPECT_EQ(r.label, label) << s;
    // The suggestion is kept unchanged whatever its label, so even an unreadable one is not lost.
    EXPECT_EQ(r.rule, J(s));
  }
  using protocol::items::ToolKind;
  // Names match by exact case, so "bash" is other. The MCP test is the prefix "mcp__" with both
  // underscores: "mcp__" alone passes, "mcp_x" and "mcp" do not.
  const std::pair<std::string, ToolKind> kinds[] = {
      {"Read", ToolKind::read},     {"NotebookEdit", ToolKind::edit}, {"KillShell", ToolKind::exec},
      {"Glob", ToolKind::search},   {"WebSearch", ToolKind::fetch},   {"Agent", ToolKind::task},
      {"mcp__s__t", ToolKind::mcp}, {"mcp__", ToolKind::mcp},         {"mcp_x", ToolKind::other},
      {"mcp", ToolKind::other},     {"bash", ToolKind::other},        {"", ToolKind::other},
  };
  for (const auto& [name, kind] : kinds) EXPECT_EQ(map::tool_kind(name), kind) << name;
}

TEST(ClaudeCatalog, InitializeAnswerRowsAndCommands) {
  auto rows = adapter::parse_catalog(J(R"({"models":[
    {"value":"default","resolvedModel":"claude-new-1","supportedEffortLevels":["low"]},
    {"value":"default","resolvedModel":"claude-new-2"},
    {"value":"default","resolvedModel":"claude-o-1"},
    {"value":"default"},
    {"value":"opus","resolvedModel":"claude-o-1","displayName":"Opus","supportedEffortLevels":["low",3,"high"]},
    {"value":"","displayName":""},
    {"value":"blank","resolvedModel":""},
    7, {"displayName":"no value"}]})"));
  std::vector<std::string> values;
  for (const auto& r : rows) values.push_back(r.value);
  // A "default" row takes its resolved model as its value. The one for claude-o-1 is dropped
  // because opus resolves to the same model, though opus is listed later, and the one with no
  // resolved model is dropped too. The two left come first, in reverse order of input. The 7 and
  // the row without "value" are skipped, but an empty value is kept.
  EXPECT_EQ(values, (std::vector<std::string>{"claude-new-2", "claude-new-1", "opus", "", "blank"}));
  EXPECT_EQ(rows[1].label, "claude-new-1");
  EXPECT_EQ(rows[1].efforts, (std::vector<std::string>{"low"}));
  // The 3 among the effort levels is skipped without losing the row or the other levels.
  EXPECT_EQ(rows[2].efforts, (std::vector<std::string>{"low", "high"}));
  EXPECT_EQ(rows[3].label, "");
  // An empty resolvedModel stays an empty string and is not turned into nullopt.
  EXPECT_EQ(rows[4].resolved, std::optional<std::string>(""));
  EXPECT_TRUE(adapter::parse_catalog(J("{}")).empty());

  auto commands = adapter::parse_commands(J(
      R"({"commands":[{"name":"/a"},{"name":"//b","description":"B","argumentHint":""},{"name":"///"},{"name":""},{"name":"c","argumentHint":"<x>"},5]})"));
  // Stops on a wrong count, since the checks below index up to 3.
  ASSERT_EQ(commands.size(), 4u);
  EXPECT_EQ(commands[0].name, "a");
  EXPECT_EQ(commands[1].description, "B");
  // An empty argumentHint reads the same as none.
  EXPECT_EQ(commands[1].argument_hint, std::nullopt);
  EXPECT_EQ(commands[2].name, "");
  EXPECT_EQ(commands[3].argument_hint, std::optional<std::string>("<x>"));

  // Three outcomes to keep apart: no "applied" key gives nullopt, a null one gives an Applied with
  // nothing set, and a field of the wrong type is left unset while the others are kept.
  EXPECT_EQ(adapter::parse_applied(J("{}")), std::nullopt);
  EXPECT_EQ(adapter::parse_applied(J(R"({"applied":null})")), adapter::Applied{});
  EXPECT_EQ(adapter::parse_applied(J(R"({"applied":{"model":"m","effort":3}})")),
            (adapter::Applied{"m", std::nullopt}));
}

TEST(ClaudeTurns, WhichPromptsAreSlashCommands) {
  // Known names are stored without the slash, the form parse_commands gives them.
  const std::vector<protocol::session::SlashCommand> known = {{"review", "", std::nullopt}};
  auto text = [](std::string t) { return json::Value::array({json::Value{{"type", "text"}, {"text", t}}}); };
  // Outer spaces are trimmed, and the argument stays in the text.
  EXPECT_EQ(adapter::slash_command_text(text("  /review 12  "), known), std::optional<std::string>("/review 12"));
  // /goal is accepted although the known list does not hold it.
  EXPECT_EQ(adapter::slash_command_text(text("/goal ship it"), known), std::optional<std::string>("/goal ship it"));
  EXPECT_EQ(adapter::slash_command_text(text("/other"), known), std::nullopt);
  // An empty list cannot rule a name out, so /other passes here but not above. The shape of the
  // name still counts: a dot or a missing name is refused even then.
  EXPECT_EQ(adapter::slash_command_text(text("/other"), {}), std::optional<std::string>("/other"));
  EXPECT_EQ(adapter::slash_command_text(text("/a.b"), {}), std::nullopt);
  EXPECT_EQ(adapter::slash_command_text(text("/"), {}), std::nullopt);
  EXPECT_EQ(adapter::slash_command_text(text("/ review"), known), std::nullopt);
  // Two blocks are not a command, even when each alone would be one.
  auto two = text("/review");
  two.push_back(two[0]);
  EXPECT_EQ(adapter::slash_command_text(two, known), std::nullopt);
}

TEST(ClaudeProcess, CommandLineByModeAndMcpConfiguration) {
  SessionSpec s;
  s.session_id = "s-1111";
  const std::string base = "-p --verbose --output-format stream-json --input-format stream-json "
                           "--include-partial-messages --replay-user-messages --permission-prompt-tool stdio ";
  auto joined = [](const std::vector<std::string>& v) {
    std::string out;
    for (const auto& a : v) out += (out.empty() ? "" : " ") + a;
    return out;
  };
  using adapter::SpawnMode;
  // The "s-" prefix is removed before the id reaches the CLI; an id without it, such as "plain"
  // below, is passed as it is.
  EXPECT_EQ(joined(adapter::claude_args(s, SpawnMode::start, std::nullopt, std::nullopt)), base + "--session-id 1111");
  EXPECT_EQ(joined(adapter::claude_args(s, SpawnMode::resume, "old", std::nullopt)), base + "--resume old");
  // Given the same old id, fresh passes it as --session-id to start under it, where resume passes
  // --resume.
  EXPECT_EQ(joined(adapter::claude_args(s, SpawnMode::fresh, "old", std::nullopt)), base + "--session-id old");
  s.mode = "plan";
  // A fork needs both ids: the old one to resume from and the session's own for the copy.
  EXPECT_EQ(joined(adapter::claude_args(s, SpawnMode::fork, "old", fs::path("/c/m.json"))),
            base + "--resume old --fork-session --session-id 1111 --permission-mode plan --mcp-config=/c/m.json");
  s.session_id = "plain";
  // The mode "default" adds no --permission-mode flag, just like an unset mode.
  s.mode = "default";
  EXPECT_EQ(joined(adapter::claude_args(s, SpawnMode::probe, std::nullopt, std::nullopt)), base + "--session-id plain");

  // A repeated server name replaces the whole earlier entry: "a" ends with /bin/a2 and keeps
  // neither the "x" argument nor the K variable. Empty args are still written, an empty
  // environment is not.
  EXPECT_EQ(adapter::mcp_config_json(
                {{"a", "/bin/a", {"x"}, {{"K", "V"}}}, {"b", "/bin/b", {}, {}}, {"a", "/bin/a2", {}, {}}}),
            R"({"mcpServers":{"a":{"command":"/bin/a2","args":[]},"b":{"command":"/bin/b","args":[]}}})");
}

TEST(ClaudeProcess, TranscriptsAndConfigurationFolders) {
  qz::testing::ScratchDir dir;
  fs::path cfg = dir.path() + "/cfg";
  // With no configuration folder to look in, the transcript is taken to exist.
  EXPECT_TRUE(adapter::transcript_exists(std::nullopt, "id"));
  // The folder has not been created yet, so a missing path must answer false.
  EXPECT_FALSE(adapter::transcript_exists(cfg, "id"));
  fs::create_directories(cfg / "projects" / "p1");
  EXPECT_FALSE(adapter::transcript_exists(cfg, "id"));
  // The temporary stream closes at the end of this statement, so the file is on disk before the
  // check. It is found by id in a project folder whose name the caller does not pass.
  std::ofstream(cfg / "projects" / "p1" / "id.jsonl") << "{}";
  EXPECT_TRUE(adapter::transcript_exists(cfg, "id"));

  SessionSpec s;
  s.claude_config_dir = cfg;
  s.env = {{"CLAUDE_CONFIG_DIR", "/one"}, {"CLAUDE_CONFIG_DIR", "/two"}};
  // The explicit field wins over the environment. Once it is reset, the last of the repeated
  // variables counts, so /two and not /one.
  EXPECT_EQ(adapter::effective_config_dir(s), std::optional<fs::path>(cfg));
  s.claude_config_dir.reset();
  EXPECT_EQ(adapter::effective_config_dir(s), std::optional<fs::path>("/two"));
  // An empty folder would make the CLI write into the working folder: it counts as none.
  s.claude_config_dir = fs::path();
  s.env = {{"CLAUDE_CONFIG_DIR", ""}};
  auto found = adapter::effective_config_dir(s);
  // Either no folder or a non-empty one will do; only an empty path fails.
  EXPECT_TRUE(!found || !found->empty());
}

// Without stderr the reason comes back unchanged. Of 25 lines pushed, 1 to 5 are dropped and 6 to
// 25 remain, oldest first.
TEST(ClaudeProcess, ExitDescriptionKeepsTheLastTwentyLines) {
  adapter::ChildExit quiet;
  EXPECT_EQ(quiet.describe("claude exited unexpectedly (stdout closed)"), "claude exited unexpectedly (stdout closed)");
  adapter::ChildExit e;
  for (int i = 1; i <= 25; ++i) e.push_stderr("line " + std::to_string(i));
  std::string want = "r; its stderr ended with:";
  for (int i = 6; i <= 25; ++i) want += "\nline " + std::to_string(i);
  EXPECT_EQ(e.describe("r"), want);
  adapter::ChildExit blanks;
  // Trailing spaces are cut and blank lines left out, so four pushes give two lines.
  for (const char* l : {"boom  ", "   ", "", "done"}) blanks.push_stderr(l);
  EXPECT_EQ(blanks.describe("r"), "r; its stderr ended with:\nboom\ndone");
}

}  // namespace
}  // namespace qz::adapters::agents::claude
