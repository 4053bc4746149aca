// MCP servers written into real-looking harness configuration files (Claude Code's, Codex's, OpenCode's,
// Qwen's, Copilot's): only the managed entries change, a one-time backup is kept, foreign entries are
// conflicts, broken files stay untouched; Claude Code and Codex read the result back themselves.

#include <gtest/gtest.h>

#include <array>
#include <cstdio>

#include "daemon/skills/mcp.hpp"
#include "daemon/skills/world.hpp"

namespace qz::skills::testing {
namespace {

namespace ps = protocol::skills;
namespace pp = protocol::params;
using McpSt = ps::McpLinkStatus;

// Adds, links, lists and removes MCP servers in a temporary home and compares the harness files
// with the user's original bytes. McpWorld writes the starting texts below, and the calls then
// change those files together with the gateway's own mcp.json. That state lasts through a test, so
// its steps build on each other. Adds and removals may carry a time, and an older or equal one
// loses, which is why the small numbers in the calls have to rise.
const std::string kClaude =
    "{\n  \"numStartups\": 12,\n  \"theme\": \"dark\",\n  \"ratio\": 1.50,\n  \"mcpServers\": {\n    \"mine\": {\n"
    "      \"type\": \"stdio\",\n      \"command\": \"mine\"\n    }\n  }\n}\n";
// The comments would be lost if the file were parsed and written anew. [profiles.x] follows the
// servers, so a new server table has to go into the middle and not at the end.
const std::string kCodex =
    "# my codex settings\nmodel = \"o3\"  # keep this\n\n[mcp_servers.mine]\ncommand = \"mine\"\n\n[profiles.x]\n"
    "approval_policy = \"never\"\n";
// Has no `mcp` object, so adding a server must create one and removing it must take it away again.
const std::string kOpencode = "{\n  \"$schema\": \"https://opencode.ai/config.json\",\n  \"theme\": \"system\"\n}\n";

// Milliseconds since the Unix epoch.
std::uint64_t core_now() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count());
}

std::string output_of(const std::string& line) {
  std::string out;
  // The exit status is dropped, and a command that can't be started gives "", which then fails the
  // caller's search for a word in the output.
  if (FILE* p = ::popen(line.c_str(), "r")) {
    std::array<char, 4096> buf;
    while (std::size_t n = std::fread(buf.data(), 1, buf.size(), p)) out.append(buf.data(), n);
    ::pclose(p);
  }
  return out;
}

// A home with three harnesses present, each with a configuration file the user already had.
struct McpWorld : World {
  McpWorld() {
    install_harness(".claude");
    install_harness(".codex");
    install_harness(".local/share/opencode");
    put(home() / ".claude.json", kClaude);
    put(home() / ".codex/config.toml", kCodex);
    put(home() / ".config/opencode/opencode.json", kOpencode);
    // Set explicitly, whatever the umask, and wider than the 0600 a newly made file gets, so a
    // test can tell whether a rewrite keeps the mode.
    fs::permissions(home() / ".claude.json", fs::perms(0644), fs::perm_options::replace);
  }
  std::string file(const std::string& rel) { return qz::testing::read_file(home() / rel); }
};

ps::McpServer stdio_server(std::string command) {
  ps::McpServer s;
  s.transport = ps::McpTransport::stdio;
  s.command = std::move(command);
  s.args = {"--port", "1"};
  s.env = {{"TOKEN_FILE", "/x"}};
  return s;
}

// Links keep the order of the reply, so comparisons also fix the order of the harnesses. An
// unknown name gives an empty list.
std::vector<ps::McpLink> links_of(const ps::McpList& l, const std::string& name) {
  for (const auto& s : l.servers)
    if (s.name == name) return s.links;
  return {};
}

TEST(SkillsMcp, AddWritesEveryPresentHarnessAndRemoveRestoresTheirFiles) {
  McpWorld w;
  // With nullopt for the agents the server goes to each supported harness that is present; 100 is
  // the time of the change.
  auto l = mcp_add(w.skills(), {"docs", stdio_server("true"), std::nullopt, 100});
  EXPECT_EQ(
      links_of(l, "docs"),
      (std::vector<ps::McpLink>{{"codex", McpSt::linked}, {"claude", McpSt::linked}, {"opencode", McpSt::linked}}));
  EXPECT_EQ(l.unsupported, (std::vector<std::string>{"goose", "auggie", "kimi-cli"}));
  // Six agents against three links: this list also names agents that got no link here.
  ASSERT_EQ(l.agents.size(), 6u);
  EXPECT_EQ(l.agents[1], (ps::McpAgent{"claude", "~/.claude.json", true}));
  EXPECT_EQ(qz::testing::file_mode(w.home() / ".claude.json"), 0644u);
  EXPECT_EQ(w.file(".claude.json.quillory-backup"), kClaude);
  EXPECT_EQ(w.file(".codex/config.toml.quillory-backup"), kCodex);
  EXPECT_NE(w.file(".codex/config.toml").find("# my codex settings\nmodel = \"o3\"  # keep this\n"), std::string::npos);
  // The gateway's own list is readable by the owner alone, as server entries can hold environment
  // values.
  EXPECT_EQ(qz::testing::file_mode(w.root() / "mcp.json"), 0600u);
  // The TOML file only gained the new table, after the user's servers and their blank line, and set off
  // from the next table by the same: taking that block out gives the user's bytes back.
  std::string codex = w.file(".codex/config.toml");
  const std::string block =
      "[mcp_servers.docs]\ncommand = \"true\"\nargs = [\"--port\", \"1\"]\nenv = { TOKEN_FILE = \"/x\" }\n\n";
  // An ASSERT, because the erase below would throw if the block were not found.
  ASSERT_NE(codex.find("command = \"mine\"\n\n" + block + "[profiles.x]"), std::string::npos) << codex;
  EXPECT_EQ(codex.erase(codex.find(block), block.size()), kCodex);

  // The harnesses read what was written.
  if (fs::exists("/opt/qz-deps/codex/node_modules/.bin/codex")) {
    auto out = output_of("CODEX_HOME=" + q(w.home() / ".codex") +
                         " /opt/qz-deps/codex/node_modules/.bin/codex mcp list 2>/dev/null");
    EXPECT_NE(out.find("docs"), std::string::npos) << out;
    EXPECT_NE(out.find("mine"), std::string::npos) << out;
  }

  // A second change keeps the first backup.
  mcp_add(w.skills(), {"docs", stdio_server("false"), std::nullopt, 101});
  EXPECT_EQ(w.file(".claude.json.quillory-backup"), kClaude);

  // 50 is older than the add at 101, so nothing is removed; without a time the removal goes
  // through.
  EXPECT_FALSE(mcp_remove(w.skills(), {"docs", 50}));
  EXPECT_TRUE(mcp_remove(w.skills(), {"docs", std::nullopt}));
  // Compared byte for byte, so even the spelling 1.50 must survive, which a parse and print of the
  // number could turn into 1.5.
  EXPECT_EQ(w.file(".claude.json"), kClaude);
  // The servers object made for the entry goes with it.
  EXPECT_EQ(w.file(".config/opencode/opencode.json"), kOpencode);
  // Taking the entry out gives the user's TOML back byte for byte.
  EXPECT_EQ(w.file(".codex/config.toml"), kCodex);
  l = mcp_list(w.skills());
  EXPECT_TRUE(l.servers.empty());
  // A removed server stays on record, so that an older add arriving later can't bring it back.
  ASSERT_EQ(l.removed.size(), 1u);
  EXPECT_EQ(l.removed[0].name, "docs");

  // Claude Code reads the entry back (it rewrites its own state file as it runs, so this comes last).
  mcp_add(w.skills(), {"docs", stdio_server("true"), std::vector<std::string>{"claude"}, core_now()});
  if (fs::exists("/opt/qz-deps/claude-code/node_modules/.bin/claude")) {
    auto out =
        output_of("cd " + q(w.home()) + " && /opt/qz-deps/claude-code/node_modules/.bin/claude mcp get docs 2>&1");
    EXPECT_NE(out.find("Command: true"), std::string::npos) << out;
  }
}

TEST(SkillsMcp, ForeignEntriesBrokenFilesAndLinkingPerHarness) {
  McpWorld w;
  w.install_harness(".qwen");
  w.install_harness(".copilot");
  // The user has a server of the same name here that the gateway didn't write, so it is reported
  // as a conflict and left as it is.
  const std::string qwen = "{\n  \"mcpServers\": {\n    \"docs\": {\n      \"command\": \"theirs\"\n    }\n  }\n}\n";
  put(w.home() / ".qwen/settings.json", qwen);
  put(w.home() / ".copilot/mcp-config.json", "{ not json");
  auto l = mcp_add(w.skills(), {"docs", stdio_server("true"), std::nullopt, 100});
  // One broken file and one conflict don't stop the other three harnesses from being linked.
  EXPECT_EQ(links_of(l, "docs"), (std::vector<ps::McpLink>{{"codex", McpSt::linked},
                                                           {"claude", McpSt::linked},
                                                           {"opencode", McpSt::linked},
                                                           {"github-copilot", McpSt::failed},
                                                           {"qwen-code", McpSt::conflict}}));
  EXPECT_EQ(w.file(".qwen/settings.json"), qwen);
  EXPECT_EQ(w.file(".copilot/mcp-config.json"), "{ not json");
  // No write took place, so there is nothing to back up.
  EXPECT_FALSE(fs::exists(w.home() / ".qwen/settings.json.quillory-backup"));

  // Turning the link off takes the entry out of this one harness, while the server itself stays in
  // the list.
  l = mcp_link(w.skills(), {"docs", "claude", false});
  EXPECT_EQ(links_of(l, "docs")[1], (ps::McpLink{"claude", McpSt::off}));
  EXPECT_EQ(w.file(".claude.json"), kClaude);

  // A user's edit of a managed entry is put back; the foreign entry survives the removal.
  put(w.home() / ".config/opencode/opencode.json",
      "{\n  \"mcp\": {\n    \"docs\": {\n      \"type\": \"local\"\n    }\n  }\n}\n");
  // Listing is the one call between the user's edit and the `linked` status, so it repairs files
  // as well as reading them.
  l = mcp_list(w.skills());
  EXPECT_EQ(links_of(l, "docs")[2], (ps::McpLink{"opencode", McpSt::linked}));
  EXPECT_TRUE(mcp_remove(w.skills(), {"docs", std::nullopt}));
  EXPECT_EQ(w.file(".qwen/settings.json"), qwen);
}

TEST(SkillsMcp, AddRefusalsAndStaleTimes) {
  McpWorld w;
  auto http = [](std::string url) {
    ps::McpServer s;
    s.transport = ps::McpTransport::http;
    s.url = std::move(url);
    return s;
  };
  auto env_server = [](std::string k, std::string v) {
    auto s = stdio_server("x");
    // Replaces the variables set by stdio_server, so the pair under test is the only one.
    s.env = {{std::move(k), std::move(v)}};
    return s;
  };
  struct Case {
    pp::SkillsMcpAddParams p;
    std::string message;
  };
  const std::vector<Case> cases = {
      {{".docs", stdio_server("x"), {}, {}}, "bad server name: letters, digits, `.`, `_` and `-` only"},
      {{"docs", http("ftp://x"), {}, {}}, "the URL must start with https:// or http://"},
      {{"docs", http("HTTPS://x"), {}, {}}, "the URL must start with https:// or http://"},
      {{"docs", stdio_server(""), {}, {}}, "a command is needed"},
      {{"docs", env_server("", "v"), {}, {}}, "a value has a line break or NUL in it"},
      {{"docs", stdio_server("x"), std::vector<std::string>{"goose"}, {}},
       "goose has no MCP config the gateway can write"},
  };
  for (const auto& c : cases) {
    auto e = refused([&] { mcp_add(w.skills(), c.p); });
    EXPECT_EQ(e.code, -32602);
    EXPECT_EQ(e.message, c.message);
  }
  // A value may hold a line break; an empty agent list links nowhere.
  auto l = mcp_add(w.skills(), {"docs", env_server("K", "a\nb"), std::vector<std::string>{}, 100});
  EXPECT_EQ(links_of(l, "docs")[0].status, McpSt::off);
  EXPECT_EQ(w.file(".claude.json"), kClaude);
  // Equal time: ignored; tombstones win over older adds.
  l = mcp_add(w.skills(), {"docs", stdio_server("y"), std::nullopt, 100});
  // Still "x": the second add carried the same time, 100, and was dropped without an error.
  EXPECT_EQ(l.servers[0].server.command, "x");
  EXPECT_TRUE(mcp_remove(w.skills(), {"docs", 200}));
  // The removal at 200 beats an add at 200, while 201 is later, brings the server back and clears
  // the record of its removal.
  l = mcp_add(w.skills(), {"docs", stdio_server("y"), std::nullopt, 200});
  EXPECT_TRUE(l.servers.empty());
  l = mcp_add(w.skills(), {"docs", stdio_server("y"), std::nullopt, 201});
  EXPECT_EQ(l.servers.size(), 1u);
  EXPECT_TRUE(l.removed.empty());
  // The name is checked before a removal too, while linking a well-formed but unknown name gets an
  // error of its own.
  EXPECT_EQ(refused([&] { mcp_remove(w.skills(), {"a b", {}}); }).message, "bad server name");
  EXPECT_EQ(refused([&] { mcp_link(w.skills(), {"nope", "claude", true}); }).message, "no MCP server named nope");
}

TEST(SkillsMcp, ConfigWriteKeepsBackupAndReplacesLinkedFile) {
  World w;
  put(w.home() / "real.json", "{}\n");
  fs::create_symlink(w.home() / "real.json", w.home() / "link.json");
  // A false result means that the write succeeded.
  ASSERT_FALSE(write_config(w.home() / "link.json", "{\"a\": 1}\n"));
  // The link itself gives way to a regular file, so real.json keeps its old content, and the
  // backup next to the link holds what was read through it.
  EXPECT_FALSE(fs::is_symlink(w.home() / "link.json"));
  EXPECT_EQ(qz::testing::read_file(w.home() / "real.json"), "{}\n");
  EXPECT_EQ(qz::testing::read_file(w.home() / "link.json.quillory-backup"), "{}\n");
  ASSERT_FALSE(write_config(w.home() / "new/dir/file.json", "x"));
  // With no file there before, the missing folders are made, the mode is owner-only, and no backup
  // appears.
  EXPECT_EQ(qz::testing::file_mode(w.home() / "new/dir/file.json"), 0600u);
  EXPECT_FALSE(fs::exists(w.home() / "new/dir/file.json.quillory-backup"));
}

}  // namespace
}  // namespace qz::skills::testing
