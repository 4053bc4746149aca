/*
 * Runs `mcp_set`, `mcp_entry` and `mcp_render` over agent config texts in JSON and TOML, and
 * checks the paths that agent definitions resolve to. The edit tests compare the result byte for
 * byte with a literal, then hand texts to Python's parsers, so a second reader has to agree on
 * what the edited file means. Round-trip tests add an entry, remove it and expect the starting
 * text back. Python is started once for a whole batch of texts where possible, so many tests first
 * collect outputs in a vector and check them by index in a second loop. Path tests change
 * process-wide environment variables, and a scope guard restores them.
 */
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "adapters/agents/acp/builtin/rows.hpp"
#include "adapters/agents/claude/agent_row.hpp"
#include "adapters/agents/codex/agent_row.hpp"
#include "adapters/agents/opencode/agent_row.hpp"
#include "adapters/setup/setup.hpp"
#include "python_check.hpp"
#include "support/json/json.hpp"
#include "support/json/writer.hpp"

namespace qz::adapters::setup {
namespace {

namespace fs = std::filesystem;
using protocol::skills::McpServer;
using protocol::skills::McpTransport;

// Holds one environment variable at a given state for a scope and restores the earlier state on
// destruction. The environment belongs to the whole process, so a value left behind would change
// the paths that later tests resolve. Two guards on one variable must end in reverse order, which
// nested scopes give.
class EnvGuard {
 public:
  // A null `value` means the variable is to be unset, which is a different state from set to "".
  EnvGuard(const char* name, const char* value) : name_(name) {
    // The old text is copied into a string first, because the pointer from `getenv` may no longer
    // be valid once `setenv` or `unsetenv` has run.
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) ::setenv(name, value, 1);
    else ::unsetenv(name);
  }
  ~EnvGuard() {
    if (old_) ::setenv(name_.c_str(), old_->c_str(), 1);
    else ::unsetenv(name_.c_str());
  }

 private:
  std::string name_;
  // Without a value the variable did not exist before. An empty string means it existed and was
  // empty, and the destructor restores it that way.
  std::optional<std::string> old_;
};

// Parses each TOML text with Python's reader (one process for all) and gives its JSON form (dates as
// texts), or "ERROR".
std::vector<std::string> python_toml(const std::vector<std::string>& texts) {
  // The process id keeps test processes that run at the same time out of each other's files. Calls
  // within one process share the name, which works because each call deletes the directory before
  // it returns.
  fs::path dir = fs::temp_directory_path() / ("qz-toml-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  // The script stands between single quotes for the shell, so the Python code may use only double
  // quotes, and the line breaks in it are real ones. `tomllib.load` wants a file opened in binary
  // mode. `json.dumps` escapes line breaks inside strings, so each document gives exactly one
  // output line, in the order of the arguments. Sorted keys make that line independent of the
  // order in the TOML text.
  std::string cmd = "python3 -c 'import sys,json,tomllib\nfor f in sys.argv[1:]:\n  try: "
                    "print(json.dumps(tomllib.load(open(f,\"rb\")),"
                    "default=str,sort_keys=True))\n  except Exception: print(\"ERROR\")'";
  for (std::size_t i = 0; i < texts.size(); ++i) {
    fs::path file = dir / (std::to_string(i) + ".toml");
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // Python opens the file.
    std::ofstream(file, std::ios::binary) << texts[i];
    cmd += " " + file.string();
  }
  std::string out;
  // If the pipe can't be opened, `out` stays empty and the line count check further down reports
  // it.
  if (FILE* p = ::popen(cmd.c_str(), "r")) {
    std::array<char, 4096> buf;
    while (std::size_t n = std::fread(buf.data(), 1, buf.size(), p)) out.append(buf.data(), n);
    ::pclose(p);
  }
  // This has to come after `pclose`, which waits for Python to finish reading the files.
  fs::remove_all(dir);
  std::vector<std::string> lines;
  std::size_t at = 0;
  // Splits at line breaks. "ERROR\n{}\n" gives two lines and no empty third one, because `at` then
  // equals the size; a last line without a break is taken whole.
  while (at < out.size()) {
    std::size_t nl = out.find('\n', at);
    if (nl == std::string::npos) nl = out.size();
    lines.push_back(out.substr(at, nl - at));
    at = nl + 1;
  }
  // A non-fatal check, since gtest's ASSERT macros can't be used in a function that returns a
  // value. The padding below then gives callers one element per text, so indexing by position
  // stays in range even when Python gave no output.
  EXPECT_EQ(lines.size(), texts.size()) << "python3 with tomllib is needed";
  lines.resize(texts.size(), "ERROR");
  return lines;
}

// Wraps the one text in a vector; element 0 exists because the vector form returns as many results
// as it was given. Each call starts a Python process, so use the vector form for tables of cases.
std::string python_toml(const std::string& text) { return python_toml(std::vector<std::string>{text})[0]; }

// Also fills `url` and `headers`, which a stdio server has no use for. A renderer that writes
// fields of the wrong transport then shows up as a mismatch in the expected texts.
McpServer stdio_server(std::string cmd, std::vector<std::string> args, std::map<std::string, std::string> env = {}) {
  McpServer s;
  s.transport = McpTransport::stdio;
  s.command = std::move(cmd);
  s.args = std::move(args);
  s.env = std::move(env);
  s.headers = {{"X-Ignored", "1"}};
  s.url = "http://ignored";
  return s;
}

// The counterpart for http: `command`, `args` and `env` are filled with values that must not
// appear in the output.
McpServer http_server(std::string url, std::map<std::string, std::string> headers = {}) {
  McpServer s;
  s.transport = McpTransport::http;
  s.url = std::move(url);
  s.headers = std::move(headers);
  s.env = {{"IGNORED", "1"}};
  s.command = "ignored";
  s.args = {"ignored"};
  return s;
}

TEST(HomePaths, OverridesApplyOnlyWhenSetAndNotEmpty) {
  const fs::path home = "/h";
  const HarnessDef& codex = agents::codex::DEF;
  {
    // The override replaces the `.codex` directory itself, not the home above it: the file is
    // `/f/config.toml`, not `/f/.codex/config.toml`.
    EnvGuard g("CODEX_HOME", "/f");
    EXPECT_EQ(codex.mcp->file.resolve(home), fs::path("/f/config.toml"));
    EXPECT_EQ(codex.home.resolve(home), fs::path("/f"));
  }
  {
    // An empty value counts as unset and falls back to the home directory.
    EnvGuard g("CODEX_HOME", "");
    EXPECT_EQ(codex.mcp->file.resolve(home), fs::path("/h/.codex/config.toml"));
    EXPECT_EQ(codex.home.resolve(home), fs::path("/h/.codex"));
  }
  {
    // A relative value comes back as it stands; it is not joined to `home`.
    EnvGuard g("CODEX_HOME", "rel");
    EXPECT_EQ(codex.home.resolve(home), fs::path("rel"));
  }
  {
    // Two different roots are in play. The opencode config file follows XDG_CONFIG_HOME while its
    // home follows XDG_DATA_HOME; goose's home follows the config root. Different values for the
    // two variables expose a mix-up.
    EnvGuard c("XDG_CONFIG_HOME", "/x");
    EnvGuard d("XDG_DATA_HOME", "/d");
    EXPECT_EQ(agents::opencode::DEF.mcp->file.resolve(home), fs::path("/x/opencode/opencode.json"));
    EXPECT_EQ(agents::acp::builtin::goose::DEF.home.resolve(home), fs::path("/x/goose"));
    EXPECT_EQ(agents::opencode::DEF.home.resolve(home), fs::path("/d/opencode"));
  }
  {
    // Without the override the file lies next to the `.claude` directory, not in it, while the
    // skills are inside. With the override the file moves into the named directory:
    // `/h/.claude.json` becomes `/c/.claude.json`.
    EnvGuard g("CLAUDE_CONFIG_DIR", nullptr);
    EXPECT_EQ(agents::claude::DEF.mcp->file.resolve(home), fs::path("/h/.claude.json"));
    EXPECT_EQ(agents::claude::DEF.skills_dir.resolve(home), fs::path("/h/.claude/skills"));
  }
  {
    EnvGuard g("CLAUDE_CONFIG_DIR", "/c");
    EXPECT_EQ(agents::acp::builtin::claude_acp::DEF.mcp->file.resolve(home), fs::path("/c/.claude.json"));
  }
  // These agents have no MCP file at all, so the optional is empty and has to be tested before it
  // is dereferenced.
  EXPECT_FALSE(agents::acp::builtin::goose::DEF.mcp.has_value());
  EXPECT_FALSE(agents::acp::builtin::auggie::DEF.mcp.has_value());
  EXPECT_FALSE(agents::acp::builtin::kimi::DEF.mcp.has_value());
  {
    // Unset explicitly, so that the default paths come out the same on a machine where the
    // variable is set.
    EnvGuard g("CODEX_HOME", nullptr);
    auto own = agents::codex::DEF.own_skills(home);
    ASSERT_EQ(own.size(), 2u);
    // The order is part of the result: the built-in `.system` folder comes before the `skills`
    // folder that contains it.
    EXPECT_EQ(own[0], (OwnSkills{"/h/.codex/skills/.system", OwnSkills::From::built_in, {}}));
    EXPECT_EQ(own[1], (OwnSkills{"/h/.codex/skills", OwnSkills::From::folder, {}}));
  }
  {
    EnvGuard g("KIMI_CODE_HOME", "/k");
    EXPECT_EQ(agents::acp::builtin::kimi::DEF.own_skills(home),
              (std::vector<OwnSkills>{{"/k/skills", OwnSkills::From::folder, {}}}));
  }
  EXPECT_TRUE(agents::acp::builtin::qwen::DEF.own_skills(home).empty());
}

TEST(McpRender, EveryDialect) {
  // `env` is given with B before A on purpose. It is held in a `std::map`, so the expected texts
  // have A first.
  const McpServer s = stdio_server("npx", {"-y", "pkg"}, {{"B", "2"}, {"A", "1"}});
  const McpServer bare = stdio_server("x", {});
  const McpServer h = http_server("https://m.example/mcp", {{"Authorization", "Bearer t"}});
  // `s` points at the servers declared above, which live longer than the table.
  struct Case {
    McpFormat f;
    const McpServer* s;
    const char* want;
  };
  // Texts are compared, so key order counts as well as content. The opencode form joins command
  // and arguments into one array, so "npx" with "-y" and "pkg" becomes ["npx","-y","pkg"], and it
  // names the variables `environment`. For http the key is `url` except in the qwen form, which
  // uses `httpUrl`, and the headers go under `http_headers` in the codex form. The `bare` rows
  // show that an empty argument list is still written but an empty `env` is left out.
  const Case cases[] = {
      {McpFormat::claude_json, &s, R"({"type":"stdio","command":"npx","args":["-y","pkg"],"env":{"A":"1","B":"2"}})"},
      {McpFormat::claude_json, &h,
       R"({"type":"http","url":"https://m.example/mcp","headers":{"Authorization":"Bearer t"}})"},
      {McpFormat::codex_toml, &bare, R"({"command":"x","args":[]})"},
      {McpFormat::codex_toml, &h, R"({"url":"https://m.example/mcp","http_headers":{"Authorization":"Bearer t"}})"},
      {McpFormat::opencode_json, &s,
       R"({"type":"local","command":["npx","-y","pkg"],"enabled":true,"environment":{"A":"1","B":"2"}})"},
      {McpFormat::opencode_json, &h,
       R"({"type":"remote","url":"https://m.example/mcp","enabled":true,"headers":{"Authorization":"Bearer t"}})"},
      {McpFormat::qwen_json, &bare, R"({"command":"x","args":[]})"},
      {McpFormat::qwen_json, &h, R"({"httpUrl":"https://m.example/mcp","headers":{"Authorization":"Bearer t"}})"},
      {McpFormat::cursor_json, &h, R"({"url":"https://m.example/mcp","headers":{"Authorization":"Bearer t"}})"},
      {McpFormat::copilot_json, &bare, R"({"type":"local","command":"x","args":[],"tools":["*"]})"},
      {McpFormat::copilot_json, &h,
       R"({"type":"http","url":"https://m.example/mcp","tools":["*"],"headers":{"Authorization":"Bearer t"}})"},
  };
  for (const auto& c : cases) EXPECT_EQ(json::dump(mcp_render(c.f, *c.s)), c.want);
}

TEST(McpJson, ANewFileIsWrittenInTwoSpaceLayout) {
  // `std::nullopt` as the text stands for a file that does not exist yet, which is not the same as
  // an empty text: the latter is a parse error.
  auto first = mcp_set(McpFormat::cursor_json, std::nullopt, "one", stdio_server("a", {}));
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(*first,
            "{\n  \"mcpServers\": {\n    \"one\": {\n      \"command\": \"a\",\n      \"args\": []\n    }\n  }\n}\n");
  // `std::nullopt` as the server means removal. With no file to remove from, the result is an
  // empty object and not an empty text, so it still parses as JSON.
  EXPECT_EQ(*mcp_set(McpFormat::copilot_json, std::nullopt, "a", std::nullopt), "{}\n");
}

// Only the entry's own bytes change; what is added is laid out as its neighbours are.
TEST(McpJson, EditsKeepEveryOtherByte) {
  const McpServer srv = stdio_server("a", {});
  // An entry put on one line has a space after each colon and comma, even in a file that is
  // otherwise written without spaces.
  const std::string inline_entry = R"({"type": "stdio", "command": "a", "args": []})";
  // Builds the expected text of an entry spread over lines. `indent` is the indentation of the
  // line on which the entry starts; the first brace gets none because it follows the key. With 8
  // spaces as `indent` and 4 as `unit`, the keys stand at 12 and the closing brace at 8.
  auto pretty_entry = [](const std::string& indent, const std::string& unit, const std::string& eol = "\n") {
    return "{" + eol + indent + unit + "\"type\": \"stdio\"," + eol + indent + unit + "\"command\": \"a\"," + eol +
           indent + unit + "\"args\": []" + eol + indent + "}";
  };
  // In the rows with repeated keys, the last occurrence is the one that readers use. Setting
  // therefore changes only the last `q`, while removal takes out each `q`, or an earlier one would
  // come into effect. For the same reason an emptied last `mcp` stays as `{}`: dropping it would
  // bring the earlier `mcp` to life.
  struct Case {
    const char* name;
    McpFormat format;
    std::string before;
    const char* server;
    bool remove;
    std::string want;
  };
  // Three servers let the removal rows cover a comma after, on both sides and before. The member
  // behind them shows that text after the servers stays put.
  const std::string compact = R"({"theme":"dark","mcpServers":{"a":{"x":1},"b":{"x":2},"c":{"x":3}},"zz":[1,2]})";
  // `[1,2]` without a space would come out differently if the file were parsed and written anew.
  const std::string four = "{\n    \"theme\": \"dark\",\n    \"zz\": [1,2]\n}\n";
  // An object on one line gets the entry on the same line; an object spread over lines gets it
  // spread too, with the indentation and line ends found in the file: four spaces, or tabs with
  // CRLF, where the new entry is broken up although its neighbour `z` is on one line. A bare `{}`
  // has nothing to copy, so two spaces are used, and no final line end is added where there was
  // none. Taking out the last entry removes the servers key as well, unless that key is repeated.
  const Case cases[] = {
      {"replaced in place", McpFormat::claude_json, compact, "b", false,
       R"({"theme":"dark","mcpServers":{"a":{"x":1},"b":)" + inline_entry + R"(,"c":{"x":3}},"zz":[1,2]})"},
      {"first removed", McpFormat::claude_json, compact, "a", true,
       R"({"theme":"dark","mcpServers":{"b":{"x":2},"c":{"x":3}},"zz":[1,2]})"},
      {"middle removed", McpFormat::claude_json, compact, "b", true,
       R"({"theme":"dark","mcpServers":{"a":{"x":1},"c":{"x":3}},"zz":[1,2]})"},
      {"last removed", McpFormat::claude_json, compact, "c", true,
       R"({"theme":"dark","mcpServers":{"a":{"x":1},"b":{"x":2}},"zz":[1,2]})"},
      {"added after the last", McpFormat::claude_json, compact, "q", false,
       R"({"theme":"dark","mcpServers":{"a":{"x":1},"b":{"x":2},"c":{"x":3},"q":)" + inline_entry + R"(},"zz":[1,2]})"},
      {"an absent name changes nothing", McpFormat::qwen_json, "{ \"mcpServers\" : { \"a\" : 1 } }  \n", "q", true,
       "{ \"mcpServers\" : { \"a\" : 1 } }  \n"},
      {"no servers changes nothing", McpFormat::opencode_json, four, "q", true, four},
      {"servers added in the file's indentation", McpFormat::claude_json, four, "q", false,
       "{\n    \"theme\": \"dark\",\n    \"zz\": [1,2],\n    \"mcpServers\": {\n        \"q\": " +
           pretty_entry("        ", "    ") + "\n    }\n}\n"},
      {"tabs and CRLF", McpFormat::opencode_json,
       "{\r\n\t\"mcp\": {\r\n\t\t\"z\": {\"type\": \"remote\"}\r\n\t}\r\n}\r\n", "q", false,
       "{\r\n\t\"mcp\": {\r\n\t\t\"z\": {\"type\": \"remote\"},\r\n\t\t\"q\": {\r\n\t\t\t\"type\": \"local\",\r\n\t\t\t"
       "\"command\": [\r\n\t\t\t\t\"a\"\r\n\t\t\t],\r\n\t\t\t\"enabled\": true\r\n\t\t}\r\n\t}\r\n}\r\n"},
      {"into an empty servers object", McpFormat::cursor_json, "{\n  \"mcpServers\": {},\n  \"x\": 1\n}", "q", false,
       "{\n  \"mcpServers\": {\n    \"q\": {\n      \"command\": \"a\",\n      \"args\": []\n    }\n  },\n  \"x\": "
       "1\n}"},
      {"into an empty file object", McpFormat::cursor_json, "{}", "q", false,
       "{\n  \"mcpServers\": {\n    \"q\": {\n      \"command\": \"a\",\n      \"args\": []\n    }\n  }\n}"},
      {"the last entry takes its servers with it", McpFormat::opencode_json, "{\"a\": 1, \"mcp\": {\"q\": {}}}\n", "q",
       true, "{\"a\": 1}\n"},
      {"a repeated servers key stays, emptied", McpFormat::opencode_json, R"({"mcp": {"z": 1}, "mcp": {"q": {}}})", "q",
       true, R"({"mcp": {"z": 1}, "mcp": {}})"},
      {"a repeated entry goes whole", McpFormat::claude_json, R"({"mcpServers":{"q":{"x":1},"k":2,"q":{"x":3}}})", "q",
       true, R"({"mcpServers":{"k":2}})"},
      {"a repeated entry is set where it is read", McpFormat::claude_json,
       R"({"mcpServers":{"q":{"x":1},"k":2,"q":{"x":3}}})", "q", false,
       R"({"mcpServers":{"q":{"x":1},"k":2,"q":)" + inline_entry + "}}"},
      {"the servers the reader sees are the last", McpFormat::claude_json, R"({"mcpServers":3,"mcpServers":{}})", "q",
       false, R"({"mcpServers":3,"mcpServers":{"q": )" + inline_entry + "}}"},
  };
  std::vector<testing::EditCheck> checks;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto out = mcp_set(c.format, c.before, c.server, c.remove ? std::nullopt : std::optional(srv));
    ASSERT_TRUE(out.ok()) << out.error().to_string();
    EXPECT_EQ(*out, c.want);
    // Stays empty for a removal, so that the Python check can tell an entry that must be gone from
    // one that must have this value.
    std::optional<std::string> entry;
    if (!c.remove) entry = json::dump(mcp_render(c.format, srv));
    // One element per case, in order. The loop below relies on this when it names `cases[i]` for
    // `checks[i]`; a failed ASSERT leaves the test before the two can drift apart.
    checks.push_back(
        {false, c.before, *out, c.format == McpFormat::opencode_json ? "mcp" : "mcpServers", c.server, entry});
  }
  // Python's reader sees the file before plus exactly the change.
  auto py = testing::python_check(checks);
  for (std::size_t i = 0; i < checks.size(); ++i) EXPECT_EQ(py[i], "OK") << cases[i].name << "\n" << checks[i].after;
}

// An entry added to a file and removed again leaves the file as it was, byte for byte.
TEST(McpJson, AddThenRemoveGivesTheFileBack) {
  const McpServer srv = stdio_server("qz", {"mcp"}, {{"K", "v"}});
  // The layouts contain things that a parse and rewrite would lose: `1.50`, spaces before commas,
  // tabs, CRLF, blanks around the object and a missing final line end.
  const std::string files[] = {
      "{}",
      "{}\n",
      "{\"zz\": [1,2]}",
      "{\n  \"theme\": \"dark\",\n  \"zz\": [1,2]\n}\n",
      "{\n    \"mcpServers\": {\n        \"mine\": {\"command\": \"m\"}\n    },\n    \"x\": 1.50\n}",
      "{\"mcpServers\":{\"mine\":{}}}",
      "{\r\n\t\"a\": null\r\n}\r\n",
      "  {\"a\" : 1 ,\"b\":2}  ",
  };
  // The two formats keep servers under different keys. In the files that have `mcpServers`, the
  // opencode run must create `mcp` beside it and take it away again with its only entry, while the
  // claude run must leave `mcpServers` and `mine` standing.
  for (McpFormat f : {McpFormat::claude_json, McpFormat::opencode_json}) {
    for (const auto& before : files) {
      auto added = mcp_set(f, before, "qz", srv);
      ASSERT_TRUE(added.ok()) << before;
      // Without this check an edit that did nothing at all would pass the round trip.
      ASSERT_NE(*added, before);
      auto entry = mcp_entry(f, *added, "qz");
      // There are two layers: the result may be an error, and a good result may hold no entry.
      // Both are checked before `**entry` goes through them.
      ASSERT_TRUE(entry.ok() && entry->has_value()) << *added;
      EXPECT_EQ(**entry, mcp_render(f, srv));
      auto removed = mcp_set(f, *added, "qz", std::nullopt);
      ASSERT_TRUE(removed.ok()) << *added;
      EXPECT_EQ(*removed, before) << "after adding:\n" << *added;
    }
  }
}

TEST(McpJson, Errors) {
  struct Case {
    std::optional<std::string> text;
    bool set;
    // Only the start is compared, because the parser's own details follow after the colon.
    const char* want_prefix;
  };
  // The row with `{` is a removal: text that doesn't parse is refused even when nothing would be
  // added. A `null` under `mcpServers` is refused for writing, though reading treats it as having
  // no entry.
  const Case cases[] = {
      {std::string(""), true, "doesn't parse as JSON: "},
      {std::string("{"), false, "doesn't parse as JSON: "},
      {std::string("[]"), true, "isn't a JSON object"},
      {std::string(R"({"mcpServers":null})"), true, "`mcpServers` isn't an object"},
      {std::string(R"({"mcpServers":[]})"), true, "`mcpServers` isn't an object"},
  };
  for (const auto& c : cases) {
    auto r = mcp_set(McpFormat::claude_json, c.text, "n", c.set ? std::optional(stdio_server("a", {})) : std::nullopt);
    ASSERT_FALSE(r.ok()) << *c.text;
    // `rfind` with position 0 can match only at the very start, so this is a prefix test that does
    // not search the rest of the message.
    EXPECT_EQ(r.error().message().rfind(c.want_prefix, 0), 0u) << r.error().message();
  }
  // Reading: null is no entry, other values are errors.
  EXPECT_FALSE(mcp_entry(McpFormat::claude_json, std::string(R"({"mcpServers":null})"), "n")->has_value());
  EXPECT_EQ(mcp_entry(McpFormat::opencode_json, std::string(R"({"mcp":3})"), "n").error().message(),
            "`mcp` isn't an object");
  // A missing file has no entries and is not an error.
  EXPECT_FALSE(mcp_entry(McpFormat::claude_json, std::nullopt, "n")->has_value());
  // The entry comes back as it is stored; no `type` is filled in, although rendering in this
  // format would write one.
  auto e = mcp_entry(McpFormat::claude_json, std::string(R"({"mcpServers":{"n":{"command":"c"}}})"), "n");
  ASSERT_TRUE(e.ok() && e->has_value());
  EXPECT_EQ(json::dump(**e), R"({"command":"c"})");
}

TEST(McpToml, EditsKeepEveryOtherByte) {
  // The quote inside the token makes the rows prove escaping: t"q has to be written as "t\"q" in
  // TOML and read back unchanged.
  const McpServer srv = stdio_server("qz", {"mcp"}, {{"QUILLORY_TOKEN", "t\"q"}});
  // Keys are in alphabetical order because this is compared with Python's output, which is printed
  // with sorted keys. The entry read by `mcp_entry` keeps the file's order, hence the second text
  // at the end of the test.
  const std::string srv_json = R"({"args":["mcp"],"command":"qz","env":{"QUILLORY_TOKEN":"t\"q"}})";
  // The rows go through the ways TOML can spell an entry: its own section, an inline table, dotted
  // keys, and a member of an inline `mcp_servers`. A replacement keeps the form it finds, except
  // that dotted keys are gathered into one inline table at the place of the first. A name that
  // isn't a bare key, such as one with a space, is quoted in the header.
  struct Case {
    const char* name;
    std::string before;
    const char* server;  // entry name
    bool remove;
    std::string want;  // exact output
  };
  // The comments, the extra spaces before `#` and the single-quoted string are all details that
  // would be lost if the document were written out again from parsed values.
  const std::string head = "# my config\nmodel = \"o3\"   # trailing\n\n[profiles.fast]\nmodel = 'x'\n";
  // A new section goes behind the last server section and repeats the gap that follows it: with
  // two blank lines before `[other]` there are two on both sides of the new section, with none
  // there are none. Comment lines directly above a header belong to that header, so a new section
  // goes before them and a removal leaves them. Replacing a section drops old keys such as
  // `startup_timeout_sec`, but keeps the header's comment and the comment lines between its keys.
  const Case cases[] = {
      {"empty document", "", "quillory", false,
       "[mcp_servers.quillory]\ncommand = \"qz\"\nargs = [\"mcp\"]\nenv = { QUILLORY_TOKEN = \"t\\\"q\" }\n"},
      {"no newline at end", "a = 1", "q", false,
       "a = 1\n[mcp_servers.q]\ncommand = \"qz\"\nargs = [\"mcp\"]\nenv = { QUILLORY_TOKEN = \"t\\\"q\" }\n"},
      {"appended after existing servers", head + "\n[mcp_servers.a]\ncommand = \"a\"\n\n[other]\nk = true\n", "q",
       false,
       head + "\n[mcp_servers.a]\ncommand = \"a\"\n\n[mcp_servers.q]\ncommand = \"qz\"\nargs = [\"mcp\"]\nenv = { "
              "QUILLORY_TOKEN = \"t\\\"q\" }\n\n[other]\nk = true\n"},
      {"appended after servers set off by two blank lines", "[mcp_servers.a]\ncommand = \"a\"\n\n\n[other]\n", "q",
       false,
       "[mcp_servers.a]\ncommand = \"a\"\n\n\n[mcp_servers.q]\ncommand = \"qz\"\nargs = [\"mcp\"]\n"
       "env = { QUILLORY_TOKEN = \"t\\\"q\" }\n\n\n[other]\n"},
      {"appended after servers with nothing between them and the next header",
       "[mcp_servers.a]\ncommand = \"a\"\n[other]\n", "q", false,
       "[mcp_servers.a]\ncommand = \"a\"\n[mcp_servers.q]\ncommand = \"qz\"\nargs = [\"mcp\"]\n"
       "env = { QUILLORY_TOKEN = \"t\\\"q\" }\n[other]\n"},
      {"appended after servers at the end, their blank lines kept before it", "[mcp_servers.a]\ncommand = \"a\"\n\n",
       "q", false,
       "[mcp_servers.a]\ncommand = \"a\"\n\n[mcp_servers.q]\ncommand = \"qz\"\nargs = [\"mcp\"]\n"
       "env = { QUILLORY_TOKEN = \"t\\\"q\" }\n"},
      {"a section between blank lines goes with the blank lines after it",
       "[a]\nk = 1\n\n[mcp_servers.q]\ncommand = \"c\"\n\n[b]\n", "q", true, "[a]\nk = 1\n\n[b]\n"},
      {"replaced in place with its sub-table removed",
       head +
           "[mcp_servers.q]\ncommand = \"old\" # c\n\n[mcp_servers.q.env]\nX = \"1\"\n\n[mcp_servers.z]\nurl = \"u\"\n",
       "q", false,
       head + "[mcp_servers.q]\ncommand = \"qz\"\nargs = [\"mcp\"]\nenv = { QUILLORY_TOKEN = \"t\\\"q\" "
              "}\n\n[mcp_servers.z]\nurl = \"u\"\n"},
      {"removed section", head + "[mcp_servers.q]\ncommand = \"old\"\n[mcp_servers.z]\nurl = \"u\"\n", "q", true,
       head + "[mcp_servers.z]\nurl = \"u\"\n"},
      {"inline entry in a regular table", "[mcp_servers]\n  q = { command = \"old\" }\n  z = { url = \"u\" }\n", "q",
       false,
       "[mcp_servers]\n  q = { command = \"qz\", args = [\"mcp\"], env = { QUILLORY_TOKEN = \"t\\\"q\" } }\n  z = { "
       "url = \"u\" }\n"},
      {"dotted keys at the root", "mcp_servers.q.command = \"old\"\nmcp_servers.q.args = []\nx = 1\n", "q", false,
       "mcp_servers.q = { command = \"qz\", args = [\"mcp\"], env = { QUILLORY_TOKEN = \"t\\\"q\" } }\nx = 1\n"},
      {"dotted keys removed", "[mcp_servers]\nq.command = \"old\"\nz.url = \"u\"\nq.args = []\n", "q", true,
       "[mcp_servers]\nz.url = \"u\"\n"},
      {"root inline table, new member", "mcp_servers = { z = { url = \"u\" } } # keep\n", "q", false,
       "mcp_servers = { z = { url = \"u\" }, q = { command = \"qz\", args = [\"mcp\"], env = { QUILLORY_TOKEN = "
       "\"t\\\"q\" } } } # keep\n"},
      {"root inline table, removal of the first", "mcp_servers = {q={command=\"c\"},z={url=\"u\"}}\n", "q", true,
       "mcp_servers = {z={url=\"u\"}}\n"},
      {"root inline table, removal of the last", "mcp_servers = {z={url=\"u\"}, q={command=\"c\"}}\n", "q", true,
       "mcp_servers = {z={url=\"u\"}}\n"},
      {"root inline table, dotted members of the last entry removed",
       "mcp_servers = {z={url=\"u\"}, q.command=\"c\", q.args=[]}\n", "q", true, "mcp_servers = {z={url=\"u\"}}\n"},
      {"root inline empty", "mcp_servers = {}\n", "q", false,
       "mcp_servers = { q = { command = \"qz\", args = [\"mcp\"], env = { QUILLORY_TOKEN = \"t\\\"q\" } } }\n"},
      {"removal from a document without servers", head, "q", true, head},
      {"quoted name", "", "my server", false,
       "[mcp_servers.\"my server\"]\ncommand = \"qz\"\nargs = [\"mcp\"]\nenv = { QUILLORY_TOKEN = \"t\\\"q\" }\n"},
      {"comment before the next header kept on removal",
       head + "[mcp_servers.q]\ncommand = \"old\"\n\n# the z server\n[mcp_servers.z]\nurl = \"u\"\n", "q", true,
       head + "\n# the z server\n[mcp_servers.z]\nurl = \"u\"\n"},
      {"comment before the next header kept on replacement",
       "[mcp_servers.q]\ncommand = \"old\"\n# settings of other\n[other]\nk = 1\n", "q", false,
       "[mcp_servers.q]\ncommand = \"qz\"\nargs = [\"mcp\"]\nenv = { QUILLORY_TOKEN = \"t\\\"q\" }\n"
       "# settings of other\n[other]\nk = 1\n"},
      {"new entry goes before the comment of the next header", "[mcp_servers.a]\ncommand = \"a\"\n\n# other\n[other]\n",
       "q", false,
       "[mcp_servers.a]\ncommand = \"a\"\n\n[mcp_servers.q]\ncommand = \"qz\"\nargs = [\"mcp\"]\n"
       "env = { QUILLORY_TOKEN = \"t\\\"q\" }\n\n# other\n[other]\n"},
      {"trailing comment of the file kept on removal", "[mcp_servers.q]\ncommand = \"old\"\n# args = []\n", "q", true,
       "# args = []\n"},
      {"CRLF file: the new entry takes the file's line end", "a = 1\r\n[mcp_servers.z]\r\nurl = \"u\"\r\n", "q", false,
       "a = 1\r\n[mcp_servers.z]\r\nurl = \"u\"\r\n[mcp_servers.q]\r\ncommand = \"qz\"\r\nargs = [\"mcp\"]\r\n"
       "env = { QUILLORY_TOKEN = \"t\\\"q\" }\r\n"},
      {"CRLF file without a final line end", "a = 1\r\nb = 2", "q", false,
       "a = 1\r\nb = 2\r\n[mcp_servers.q]\r\ncommand = \"qz\"\r\nargs = [\"mcp\"]\r\nenv = { QUILLORY_TOKEN = "
       "\"t\\\"q\" }\r\n"},
      {"CRLF file, replaced section", "[mcp_servers.q]\r\ncommand = \"old\"\r\n[x]\r\n", "q", false,
       "[mcp_servers.q]\r\ncommand = \"qz\"\r\nargs = [\"mcp\"]\r\nenv = { QUILLORY_TOKEN = \"t\\\"q\" }\r\n[x]\r\n"},
      {"CRLF file, empty section at the end", "a = 1\r\n[mcp_servers.q]", "q", false,
       "a = 1\r\n[mcp_servers.q]\r\ncommand = \"qz\"\r\nargs = [\"mcp\"]\r\nenv = { QUILLORY_TOKEN = \"t\\\"q\" }\r\n"},
      {"replaced section keeps its header comment and the comment lines between its keys",
       "[mcp_servers.q] # mine\n# the command\ncommand = \"old\" # old\n# startup\nstartup_timeout_sec = "
       "20\n\n[other]\n",
       "q", false,
       "[mcp_servers.q] # mine\n# the command\ncommand = \"qz\"\nargs = [\"mcp\"]\nenv = { QUILLORY_TOKEN = \"t\\\"q\" "
       "}\n"
       "# startup\n\n[other]\n"},
      {"replaced inline entry keeps its indentation and trailing comment",
       "[mcp_servers]\n  q = { command = \"old\" } # mine\n", "q", false,
       "[mcp_servers]\n  q = { command = \"qz\", args = [\"mcp\"], env = { QUILLORY_TOKEN = \"t\\\"q\" } } # mine\n"},
      {"byte-order mark kept", "\xEF\xBB\xBF# c\n[mcp_servers.z]\nurl = \"u\"\n", "q", false,
       "\xEF\xBB\xBF# c\n[mcp_servers.z]\nurl = \"u\"\n[mcp_servers.q]\ncommand = \"qz\"\nargs = [\"mcp\"]\n"
       "env = { QUILLORY_TOKEN = \"t\\\"q\" }\n"},
      {"byte-order mark alone", "\xEF\xBB\xBF", "q", false,
       "\xEF\xBB\xBF[mcp_servers.q]\ncommand = \"qz\"\nargs = [\"mcp\"]\nenv = { QUILLORY_TOKEN = \"t\\\"q\" }\n"},
      {"byte-order mark kept on removal", "\xEF\xBB\xBF[mcp_servers.q]\ncommand = \"c\"\n[x]\n", "q", true,
       "\xEF\xBB\xBF[x]\n"},
  };
  // All edits are made first, so that one Python process can read the whole batch. `outs`,
  // `parsed` and `cases` share their index.
  std::vector<std::string> outs;
  for (const auto& c : cases) {
    auto out = mcp_set(McpFormat::codex_toml, c.before, c.server, c.remove ? std::nullopt : std::optional(srv));
    ASSERT_TRUE(out.ok()) << c.name << ": " << out.error().to_string();
    outs.push_back(*out);
  }
  std::vector<std::string> no_bom;  // Python's reader takes no byte-order mark; the agent's does
  for (const auto& o : outs) no_bom.push_back(o.rfind(toml::bom, 0) == 0 ? o.substr(toml::bom.size()) : o);
  auto parsed = python_toml(no_bom);
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    const auto* out = &outs[i];
    SCOPED_TRACE(c.name);
    EXPECT_EQ(*out, c.want);
    // Python's reader agrees with ours on the result.
    const std::string& py = parsed[i];
    ASSERT_NE(py, "ERROR") << *out;
    auto tree = json::parse(py);
    ASSERT_TRUE(tree.ok());
    auto entry = mcp_entry(McpFormat::codex_toml, *out, c.server);
    ASSERT_TRUE(entry.ok());
    auto ms = tree->find("mcp_servers");
    if (c.remove) {
      EXPECT_FALSE(entry->has_value());
      // Both outcomes are right: removing the only section leaves no `mcp_servers` table at all,
      // while removing one of several leaves the table without this name.
      EXPECT_TRUE(ms == tree->end() || !ms->contains(c.server));
    } else {
      ASSERT_TRUE(entry->has_value());
      EXPECT_EQ(json::dump((*ms)[c.server]), srv_json);
      EXPECT_EQ(json::dump(**entry), R"({"command":"qz","args":["mcp"],"env":{"QUILLORY_TOKEN":"t\"q"}})");
    }
  }
}

// Adding an entry and taking it out again gives the user's file back byte for byte, wherever the entry went.
TEST(McpToml, AddThenRemoveGivesTheFileBack) {
  const McpServer srv = stdio_server("qz", {"mcp"});
  // The files differ in where the new section lands and what surrounds it: end of file, before a
  // header, before a header's comment, with no, one or two blank lines between. Removal must take
  // out exactly the separators that adding put in, or blank lines would pile up or vanish with
  // each round.
  const std::string files[] = {
      "",
      "model = \"o3\"\n",
      "model = \"o3\"\n\n\n",
      "[mcp_servers.mine]\ncommand = \"m\"\n\n[profiles.x]\nk = 1\n",
      "[mcp_servers.mine]\ncommand = \"m\"\n\n# the profiles\n[profiles.x]\nk = 1\n",
      "[mcp_servers.mine]\ncommand = \"m\"\n\n\n",
      "[mcp_servers.mine]\ncommand = \"m\"\n# closing remark\n",
      "a = 1\r\n\r\n[mcp_servers.mine]\r\ncommand = \"m\"\r\n\r\n[b]\r\n",
      "\xEF\xBB\xBF[mcp_servers.mine]\ncommand = \"m\"\n\n[b]\n",
      "[mcp_servers]\nmine = { command = \"m\" }\n\n[b]\n",
      "[mcp_servers.mine]\ncommand = \"m\"\n\n\n[b]\n",
      "[mcp_servers.mine]\ncommand = \"m\"\n[b]\n",
      "[mcp_servers.mine]\ncommand = \"m\"\n\n  ",
  };
  for (const auto& before : files) {
    auto added = mcp_set(McpFormat::codex_toml, before, "qz", srv);
    ASSERT_TRUE(added.ok()) << before;
    ASSERT_NE(*added, before);
    auto removed = mcp_set(McpFormat::codex_toml, *added, "qz", std::nullopt);
    ASSERT_TRUE(removed.ok()) << *added;
    EXPECT_EQ(*removed, before) << "after adding:\n" << *added;
  }
}

TEST(McpToml, ReadingAndErrors) {
  const std::string doc =
      "[mcp_servers.n]\ncommand = 'c'\nargs = [\"a\", 'b']\nstartup_timeout_sec = 20\nratio = 1.5\n"
      "when = 1979-05-27T07:32:00Z\nenabled = true\n[mcp_servers.n.env]\nK = \"\"\"multi\nline\"\"\"\n";
  ASSERT_NE(python_toml(doc), "ERROR");  // one process: dates, floats and multi-line strings read alike
  auto e = mcp_entry(McpFormat::codex_toml, doc, "n");
  ASSERT_TRUE(e.ok()) << e.error().to_string();
  // Numbers and dates come back as null, so the key is still visible but its value is not carried
  // over; booleans, strings and arrays keep theirs. The `[mcp_servers.n.env]` section appears as a
  // member of the entry.
  EXPECT_EQ(
      json::dump(**e),
      R"({"command":"c","args":["a","b"],"startup_timeout_sec":null,"ratio":null,"when":null,"enabled":true,"env":{"K":"multi\nline"}})");
  // A name that isn't there, or a document without servers, gives an empty optional and not an
  // error.
  EXPECT_FALSE(mcp_entry(McpFormat::codex_toml, doc, "other")->has_value());
  EXPECT_FALSE(mcp_entry(McpFormat::codex_toml, std::string("x = 1\n"), "n")->has_value());

  // An integer, an array and an array of tables: none of them can hold named entries, so reading
  // and setting both fail.
  for (const char* bad : {"mcp_servers = 3\n", "mcp_servers = [1]\n", "[[mcp_servers]]\nx = 1\n"}) {
    EXPECT_EQ(mcp_entry(McpFormat::codex_toml, std::string(bad), "n").error().message(), "`mcp_servers` isn't a table");
    EXPECT_EQ(mcp_set(McpFormat::codex_toml, std::string(bad), "n", stdio_server("a", {})).error().message(),
              "`mcp_servers` isn't a table");
    // A removal finds nothing to remove: the text comes back unchanged, without an error.
    auto removed = mcp_set(McpFormat::codex_toml, std::string(bad), "n", std::nullopt);
    ASSERT_TRUE(removed.ok()) << bad << ": " << removed.error().to_string();
    EXPECT_EQ(*removed, bad);
  }
  // Documents that Python refuses are refused here too.
  const std::vector<std::string> bads = {"a = \n",
                                         "a = 1\na = 2\n",
                                         "[t]\n[t]\n",
                                         "x = \"open\n",
                                         "a = 1 b = 2\n",
                                         "[a]\nb.c = 1\n[a.b]\n",
                                         "t = {a = 1}\nt.b = 2\n",
                                         "n = 01\n",
                                         "s = 'a\x01'\n",
                                         "[a.b.c]\n[a]\nb.d = 2\n[a.b]\n"};
  // The edit used here is a removal of an entry that none of these documents has. It still fails,
  // so the whole text is parsed before the entry is looked for.
  auto py = python_toml(bads);
  for (std::size_t i = 0; i < bads.size(); ++i) {
    const std::string& bad = bads[i];
    SCOPED_TRACE(bad);
    EXPECT_EQ(py[i], "ERROR");
    auto r = mcp_set(McpFormat::codex_toml, std::string(bad), "n", std::nullopt);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message().rfind("doesn't parse as TOML: ", 0), 0u);
  }
  // Documents that Python reads are read here too, and adding an entry changes nothing else in them.
  const std::vector<std::string> goods = {
      "a = 1979-05-27T07:32:00-08:00\nb = 1979-05-27 07:32:00\nc = 07:32:00.999\nd = 1979-05-27\n",
      "c = 6.626e-34\nd = 224_617.445_991\ne = 0xdead_beef\nf = 0o755\ng = 0b11\nh = +1_000\n",
      "\"quoted key\" = 1\n'lit key' = 2\n\"\" = 3\na.\"b.c\".d = 4\n1234 = 5\n3.14 = 6\n",
      "[ a . b ]\nc = 1\n[[t]]\nb = 1\n[[t]]\nb = 2\n[t.c]\nd = 1\n",
      "s = \"\"\"\nline1 \\\n   line2\"\"\"\nl = '''\n'q' ''''\narr = [\n  1, # c\n  2,\n]\n",
      "t = { a.b = 1, c = [1, { d = 2 }] }\nu = \"\\u00e9\\U0001F600\\ttab\"\n",
      "  [indented]\n  k = 1\n\t[[indented.list]]\n\tk = 2\n",
      "[a.b.c]\nx = 1\n[a]\nb.d = 2\n",
      "[mcp_servers.q.env]\nX = \"1\"\n[mcp_servers]\nq.command = \"c\"\n",
      "key = \"value\"\r\n[t]\r\nk = 1 # c\r\n",
  };
  // Holds the originals first and the edited texts after them in the same order. With ten
  // documents, original 3 pairs with the edited text at 13, which is the `goods.size() + i` used
  // below.
  std::vector<std::string> texts = goods;
  for (const std::string& good : goods) {
    auto r = mcp_set(McpFormat::codex_toml, good, "n", stdio_server("a", {}));
    EXPECT_TRUE(r.ok()) << good << ": " << r.error().to_string();
    // An empty text is pushed on failure to keep the pairing by index. It parses as an empty
    // document, so the comparison for that row fails as well.
    texts.push_back(r.ok() ? *r : "");
  }
  auto py_goods = python_toml(texts);
  for (std::size_t i = 0; i < goods.size(); ++i) {
    SCOPED_TRACE(goods[i]);
    ASSERT_NE(py_goods[i], "ERROR");
    ASSERT_NE(py_goods[goods.size() + i], "ERROR") << texts[goods.size() + i];
    // The expected value is Python's own reading of the original plus the one entry. Indexing
    // creates `mcp_servers` where it is missing and keeps what is already in it, such as `q` in
    // the document that has servers.
    auto want = nlohmann::json::parse(py_goods[i]);
    want["mcp_servers"]["n"] = nlohmann::json::parse(R"({"command":"a","args":[]})");
    EXPECT_EQ(nlohmann::json::parse(py_goods[goods.size() + i]), want) << texts[goods.size() + i];
  }
  // An empty text is a valid TOML document, so removing from a missing file gives "" here, where
  // the JSON formats give "{}\n".
  EXPECT_EQ(*mcp_set(McpFormat::codex_toml, std::nullopt, "n", std::nullopt), "");
  EXPECT_EQ(json_to_toml_value(json::Value(1)).error().message(),
            "only strings, arrays and maps go into a TOML server entry");
  // The null sits inside a map inside an array, so the check has to go down into nested values.
  EXPECT_EQ(json_to_toml_value(*json::parse(R"(["a",{"b":null}])")).error().message(),
            "only strings, arrays and maps go into a TOML server entry");
}

// Dates and times are checked field by field, a carriage return stands only before a line feed, and the
// message names the line where the problem is.
TEST(McpToml, RefusesWhatTomlRefusesOnTheRightLine) {
  struct Case {
    std::string text;
    // Counted from 1, and it is the line of the problem, not of the start of the document or
    // table.
    int line;
  };
  // 2023 is no leap year, and neither is 1900, which divides by 100 but not by 400. A time without
  // a date takes no offset, hence the refused `07:32:00Z`. CRLF counts as one line end: in the row
  // that expects 3, two of them come before the lone carriage return. A table defined twice is
  // reported at its second header.
  const std::vector<Case> bads = {
      {"a = 1979-13-45\n", 1},
      {"x = 1\na = 07:32:00Z\n", 2},
      {"a = 1979-05-27 07:32:0\n", 1},
      {"a = [1979-05-2707:32:00]\n", 1},
      {"a = 2023-02-29\n", 1},
      {"a = 1900-02-29\n", 1},
      {"a = 1979-04-31\n", 1},
      {"a = 1979-05-00\n", 1},
      {"a = 1979-05-27T24:00:00\n", 1},
      {"a = 1979-05-27T07:60:00\n", 1},
      {"a = 1979-05-27T07:32:00+24:00\n", 1},
      {"a = 1979-05-27T07:32:00+05\n", 1},
      {"a = 1979-05-27T07:32:00.\n", 1},
      {"a = 1979-05-27T07:32\n", 1},
      {"a = 1979-5-27\n", 1},
      {"a = 07:32\n", 1},
      {"a = 1979-05-27X07:32:00\n", 1},
      {"# c\rx = 1\n", 1},
      {"x = 1\r\n# c\r\n# d\rx\r\n", 3},
      {"s = \"\"\"a\rb\"\"\"\n", 1},
      {"s = '''a\rb'''\n", 1},
      {"x = 1\r", 1},
      {"[t]\nx = 1\n[t]\ny = 2\n", 3},
      {"[[t]]\n[t]\nx = 1\n", 2},
      {"a = 1\n[a.b]\nx = 1\n", 2},
      {"[[a]]\n[a.b]\n[a.b]\n", 3},
  };
  std::vector<std::string> texts;
  for (const auto& c : bads) texts.push_back(c.text);
  auto py = testing::python_reads_toml(texts);
  for (std::size_t i = 0; i < bads.size(); ++i) {
    SCOPED_TRACE(bads[i].text);
    EXPECT_EQ(py[i], "ERROR");
    auto r = mcp_set(McpFormat::codex_toml, bads[i].text, "n", stdio_server("a", {}));
    ASSERT_FALSE(r.ok());
    const std::string msg = r.error().message();
    EXPECT_EQ(msg.rfind("doesn't parse as TOML: ", 0), 0u) << msg;
    EXPECT_NE(msg.find(" at line " + std::to_string(bads[i].line) + " column "), std::string::npos) << msg;
  }
  // Every field at the ends of its range, and the forms TOML allows.
  const std::vector<std::string> goods = {
      "a = 2000-02-29\nb = 2024-02-29T23:59:59Z\nc = 1979-12-31t00:00:00.999999z\n",
      "a = 1979-05-27 07:32:00-23:59\nb = 0001-01-01T00:00:00+00:00\nc = 9999-12-31\nd = 23:59:59.5\n",
      "a = [1979-05-27, 07:32:00, 1979-05-27T07:32:00]\nt = { d = 1979-05-27 07:32:00 }\n",
      "# comment\r\ns = \"\"\"a\r\nb\"\"\"\r\n",
  };
  // The accepted counterparts of the refused rows: 2000 is a leap year since it divides by 400,
  // offsets go up to 23:59, and `t`, `z` or a blank may stand for the capital letters.
  auto py_goods = testing::python_reads_toml(goods);
  for (std::size_t i = 0; i < goods.size(); ++i) {
    SCOPED_TRACE(goods[i]);
    EXPECT_EQ(py_goods[i], "OK");
    auto r = mcp_set(McpFormat::codex_toml, goods[i], "n", stdio_server("a", {}));
    EXPECT_TRUE(r.ok()) << r.error().to_string();
  }
}

// Nesting is read and freed recursively: a document nested past 128 levels (arrays, inline tables, dotted keys
// and headers all count) is refused with a message instead of overflowing the stack; 128 levels still read.
TEST(McpToml, DeepNestingIsRefusedNotACrash) {
  auto repeat = [](std::string_view s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
  };
  // Gives a key of `n` parts: 3 gives "k.k.k". The loop starts at 1 because the first part is
  // already there.
  auto dotted = [](int n) {
    std::string out = "k";
    for (int i = 1; i < n; ++i) out += ".k";
    return out;
  };
  // The first four go far past the limit with one kind of nesting each. The fifth needs the kinds
  // to be added up: 100 for the header, 20 for the key and 20 for the arrays make 140, though each
  // alone is under 128. The sixth has only 30 inline tables, but each is reached through a key of
  // five parts.
  const std::vector<std::string> deep = {
      "a = " + repeat("[", 50000) + repeat("]", 50000) + "\n",
      "a = " + repeat("{b=", 30000) + "1" + repeat("}", 30000) + "\n",
      dotted(300000) + " = 1\n",
      "[" + dotted(300000) + "]\n",
      "[" + dotted(100) + "]\n" + dotted(20) + " = " + repeat("[", 20) + repeat("]", 20) + "\n",
      "t = " + repeat("{ " + dotted(5) + " = ", 30) + "1" + repeat(" }", 30) + "\n",
  };
  for (const auto& text : deep) {
    // Only the start goes into the trace, since these texts run to hundreds of thousands of
    // characters.
    SCOPED_TRACE(text.substr(0, 40));
    auto r = mcp_set(McpFormat::codex_toml, text, "n", stdio_server("a", {}));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message().rfind("doesn't parse as TOML: ", 0), 0u) << r.error().message();
    EXPECT_FALSE(mcp_entry(McpFormat::codex_toml, text, "n").ok());
  }
  // Exactly at the limit: 64 header parts, 32 key parts, 31 arrays and 1 inline table add up to
  // 128.
  const std::string at_limit =
      "[" + dotted(64) + "]\n" + dotted(32) + " = " + repeat("[", 31) + "{x = 1}" + repeat("]", 31) + "\n";
  auto r = mcp_set(McpFormat::codex_toml, at_limit, "n", stdio_server("a", {}));
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  // The new section goes at the end, so the original text must be an unchanged prefix of the
  // result.
  EXPECT_EQ(r->substr(0, at_limit.size()), at_limit);
}

// Numbers that a double cannot hold keep their text, and so their value and type, in every member the edit
// does not touch.
TEST(McpJson, NumbersKeepTheirText) {
  struct Case {
    std::string before;
    const char* name;
    bool remove;
    std::vector<std::string> kept;  // number texts that must appear unchanged
  };
  // 18446744073709551616 is one more than the largest unsigned 64-bit integer, and
  // -9223372036854775809 is one less than the smallest signed one, so neither fits an integer
  // type. `1.50`, `1E+2` and `-0.0e0` do fit a double but would be spelled differently when
  // written again. In the third row the `1e-999` is not listed as kept, because it belongs to the
  // entry being replaced.
  const Case cases[] = {
      {R"({"n": 123456789012345678901234567890, "k": 18446744073709551616, "mcpServers": {"a": {}, "b": {}}})",
       "a",
       true,
       {"123456789012345678901234567890", "18446744073709551616"}},
      {R"({"big":100000000000000000000,"neg":-9223372036854775809,"f":0.1000000000000000055511151231257827,"e":1E+2,)"
       R"("z":-0,"zf":-0.0,"tiny":-1e-400,"arr":[1.50,2e0,340282366920938463463374607431768211456]})",
       "q",
       false,
       {"100000000000000000000", "-9223372036854775809", "0.1000000000000000055511151231257827", "1E+2", "-0", "-0.0",
        "-1e-400", "1.50", "2e0", "340282366920938463463374607431768211456"}},
      {R"({"mcpServers":{"other":{"timeout":99999999999999999999999,"r":2.50},"q":{"t":1e-999}},"x":[-0.0e0]})",
       "q",
       false,
       {"99999999999999999999999", "2.50", "-0.0e0"}},
      {R"({"mcpServers":{"q":{},"other":{"n":18446744073709551615}},"m":-9223372036854775808})",
       "q",
       true,
       {"18446744073709551615", "-9223372036854775808"}},
  };
  const McpServer srv = stdio_server("qz", {"mcp"});
  std::vector<testing::EditCheck> checks;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.before);
    auto out = mcp_set(McpFormat::claude_json, c.before, c.name, c.remove ? std::nullopt : std::optional(srv));
    ASSERT_TRUE(out.ok()) << out.error().to_string();
    // This shows only that the digits are somewhere in the output; the Python check after the loop
    // ties them to the right members.
    for (const auto& n : c.kept) EXPECT_NE(out->find(n), std::string::npos) << n << " in " << *out;
    std::optional<std::string> entry;
    if (!c.remove) entry = json::dump(mcp_render(McpFormat::claude_json, srv));
    checks.push_back({false, c.before, *out, "mcpServers", c.name, entry});
  }
  auto py = testing::python_check(checks);
  for (std::size_t i = 0; i < checks.size(); ++i) EXPECT_EQ(py[i], "OK") << checks[i].after;
  // A number no double can hold is refused, and the caller keeps the file as it was.
  auto huge = mcp_set(McpFormat::claude_json, std::string(R"({"huge": 1e400})"), "q", std::nullopt);
  ASSERT_FALSE(huge.ok());
  EXPECT_EQ(huge.error().message().rfind("doesn't parse as JSON: number out of range", 0), 0u)
      << huge.error().message();
}

}  // namespace
}  // namespace qz::adapters::setup
