// The detection fragments, run by real shells over fake home folders and environments.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "adapters/agent_row.hpp"
#include "adapters/agents/def.hpp"
#include "adapters/child.hpp"

namespace qz::testing {
namespace {

namespace fs = std::filesystem;
using adapters::HarnessDef;

// What one fragment run leaves behind: the arguments it passed to `emit`, its stderr and the
// shell's exit code. The -1 stands until run_fragment fills in the real code.
struct Emitted {
  std::vector<std::string> values;
  std::string err;
  int code = -1;
};

// The detection script runs through the login shell: zsh on the target platform, sh or bash elsewhere.
const char* const shells[] = {"/bin/sh", "/bin/bash", "/bin/zsh"};

// Runs one row's fragment the way the detection script does: VER and LOC set, `emit` defined.
Emitted run_fragment(const char* shell, const HarnessDef& row, const std::string& home,
                     std::map<std::string, std::string> env, const std::string& extra_path = "") {
  // The stub ends each argument with a bar instead of putting bars between them, so empty
  // arguments survive: `emit a '' b` prints "a||b|". VER and LOC are single-quoted, which keeps
  // the ~ in LOC from being expanded.
  std::string script = "emit() { for v in \"$@\"; do printf '%s|' \"$v\"; done; printf '\\n'; }\n"
                       "VER='tool 1.2.3'\nLOC=' (at ~/.local/bin)'\n" +
                       std::string(row.detect_snippet);
  // `env` was passed by value, so HOME and PATH are set on a private copy, and they replace any
  // HOME or PATH the caller put there.
  env["HOME"] = home;
  // The extra folder goes first so that its programs win over system ones of the same name. When
  // there is none, no colon is written either, because an empty PATH entry means the current
  // folder.
  env["PATH"] = (extra_path.empty() ? "" : extra_path + ":") + "/usr/bin:/bin";
  Finished f = run({shell, "-c", script}, env);
  Emitted e{{}, f.err, f.exit_code()};
  std::string line = f.out;
  // Only the stub's final newline is removed. A second `emit` call would leave its newline inside
  // the values and raise their number, which the caller's size check catches.
  if (!line.empty() && line.back() == '\n') line.pop_back();
  std::size_t at = 0;
  // A value is stored only when its closing bar is found, so "a||b|" gives "a", "" and "b", and
  // text after the last bar is ignored.
  for (std::size_t bar; (bar = line.find('|', at)) != std::string::npos; at = bar + 1)
    e.values.push_back(line.substr(at, bar - at));
  return e;
}

// Replaces every occurrence in place. `from` must not be empty: an empty string matches at every
// position and the loop would never end.
void replace_all(std::string& s, std::string_view from, const std::string& to) {
  // The search resumes after the inserted text, so a replacement that itself contains `from` is
  // not expanded again.
  for (std::size_t at = 0; (at = s.find(from, at)) != std::string::npos; at += to.size())
    s.replace(at, from.size(), to);
}

// One row of the table: the home folder and environment to set up, and the answer expected from
// them. `id` both picks the fragment to run and is the first value it must emit.
struct Case {
  const char* id;
  // For a path ending in '/', the content is ignored.
  std::vector<std::pair<std::string, std::string>> files;  // home-relative path (ending in '/': a folder), content
  // An empty value sets the variable to nothing, which is a different case from leaving it out.
  // With CODEX_API_KEY set to "", the codex row is still expected to go on to auth.json.
  std::map<std::string, std::string> env;                  // values may name {HOME}
  const char* a;
  // Only {HOME} is replaced. A "$HOME" in this text stays as it is and must come out of the
  // fragment literally, as in "no auth.json under $HOME/.codex".
  const char* d;               // {HOME} stands for the home folder
  bool fake_security = false;  // a `security` program that finds the keychain item
};

// clang-format off
const Case cases[] = {
    // codex
    {"codex", {{".codex/auth.json", "{}"}}, {{"CODEX_API_KEY", "k"}}, "yes", "CODEX_API_KEY is set in the environment"},
    {"codex", {{".codex/auth.json", "{}"}}, {{"CODEX_API_KEY", ""}}, "yes", "found {HOME}/.codex/auth.json (codex login)"},
    {"codex", {{"alt/auth.json", "{}"}}, {{"CODEX_HOME", "{HOME}/alt"}}, "yes", "found {HOME}/alt/auth.json (codex login)"},
    {"codex", {{".codex/auth.json", "{}"}}, {{"CODEX_HOME", "{HOME}/alt"}}, "no",
     "no auth.json under {HOME}/alt, and CODEX_API_KEY is unset"},
    {"codex", {}, {}, "no", "no auth.json under $HOME/.codex, and CODEX_API_KEY is unset"},
    // claude and its ACP edition
    {"claude", {}, {{"ANTHROPIC_API_KEY", "k"}, {"CLAUDE_CODE_OAUTH_TOKEN", "t"}}, "yes",
     "ANTHROPIC_API_KEY is set in the environment"},
    {"claude", {}, {{"ANTHROPIC_API_KEY", ""}, {"CLAUDE_CODE_OAUTH_TOKEN", "t"}}, "yes",
     "CLAUDE_CODE_OAUTH_TOKEN is set in the environment"},
    {"claude", {{".claude/.credentials.json", "{}"}}, {}, "yes", "found {HOME}/.claude/.credentials.json"},
    {"claude", {{"cfg/.credentials.json", "{}"}}, {{"CLAUDE_CONFIG_DIR", "{HOME}/cfg"}}, "yes",
     "found {HOME}/cfg/.credentials.json"},
    {"claude", {}, {}, "yes", "found macOS keychain item 'Claude Code-credentials'", true},
    {"claude", {}, {}, "no", "no credentials file, keychain item, or ANTHROPIC_API_KEY / CLAUDE_CODE_OAUTH_TOKEN"},
    {"claude-code-acp", {{".claude/.credentials.json", "{}"}}, {}, "yes",
     "found {HOME}/.claude/.credentials.json (Claude Code login, shared with the ACP adapter)"},
    {"claude-code-acp", {}, {}, "yes",
     "found macOS keychain item 'Claude Code-credentials' (Claude Code login, shared with the ACP adapter)", true},
    {"claude-code-acp", {}, {}, "no",
     "no Claude Code credentials file, keychain item, or ANTHROPIC_API_KEY / CLAUDE_CODE_OAUTH_TOKEN"},
    // opencode: three bytes or fewer hold no provider
    {"opencode", {{".local/share/opencode/auth.json", "{}\n"}}, {}, "no",
     "{HOME}/.local/share/opencode/auth.json exists but has no providers configured"},
    {"opencode", {{".local/share/opencode/auth.json", "{ }\n"}}, {}, "yes",
     "found provider credentials in {HOME}/.local/share/opencode/auth.json"},
    {"opencode", {{"data/opencode/auth.json", "{\"anthropic\":{}}"}}, {{"XDG_DATA_HOME", "{HOME}/data"}}, "yes",
     "found provider credentials in {HOME}/data/opencode/auth.json"},
    {"opencode", {}, {}, "unknown",
     "no auth.json under $HOME/.local/share/opencode (a provider key in the environment would still work)"},
    // github-copilot looks at ~/.copilot whatever COPILOT_HOME says
    {"github-copilot", {}, {{"COPILOT_GITHUB_TOKEN", "a"}, {"GH_TOKEN", "b"}}, "yes",
     "COPILOT_GITHUB_TOKEN is set in the environment"},
    {"github-copilot", {}, {{"GH_TOKEN", "b"}, {"GITHUB_TOKEN", "c"}}, "yes", "GH_TOKEN is set in the environment"},
    {"github-copilot", {}, {{"GH_TOKEN", ""}, {"GITHUB_TOKEN", "c"}}, "yes", "GITHUB_TOKEN is set in the environment"},
    {"github-copilot", {{".copilot/", ""}}, {}, "unknown",
     "{HOME}/.copilot exists; a login token may be in the OS keychain (not probeable)"},
    {"github-copilot", {{"elsewhere/", ""}}, {{"COPILOT_HOME", "{HOME}/elsewhere"}}, "no",
     "no COPILOT_GITHUB_TOKEN / GH_TOKEN / GITHUB_TOKEN, and no ~/.copilot state"},
    // cursor-agent
    {"cursor-agent", {}, {{"CURSOR_API_KEY", "k"}}, "yes", "CURSOR_API_KEY is set in the environment"},
    {"cursor-agent", {}, {}, "unknown",
     "Cursor stores login tokens opaquely; run 'cursor-agent status' on the host to check"},
    // goose
    {"goose", {{".config/goose/config.yaml", "GOOSE_PROVIDER: x\n"}}, {}, "yes",
     "found {HOME}/.config/goose/config.yaml (provider configured via goose)"},
    {"goose", {{"xdg/goose/config.yaml", ""}}, {{"XDG_CONFIG_HOME", "{HOME}/xdg"}}, "yes",
     "found {HOME}/xdg/goose/config.yaml (provider configured via goose)"},
    {"goose", {}, {{"GOOSE_PROVIDER", "openai"}, {"GOOSE_MODEL", "gpt-4o"}, {"OPENAI_API_KEY", "k"}}, "yes",
     "GOOSE_PROVIDER, GOOSE_MODEL, and a provider API key are set in the environment"},
    {"goose", {}, {{"GOOSE_PROVIDER", "openai"}, {"GOOSE_MODEL", ""}, {"OPENAI_API_KEY", "k"}}, "no",
     "no goose config.yaml, and GOOSE_PROVIDER + GOOSE_MODEL + a provider API key are not all set"},
    {"goose", {}, {{"GOOSE_PROVIDER", "anthropic"}, {"GOOSE_MODEL", "m"}}, "no",
     "no goose config.yaml, and GOOSE_PROVIDER + GOOSE_MODEL + a provider API key are not all set"},
    // qwen-code: names from the environment or ~/.qwen/.env
    {"qwen-code", {}, {{"OPENAI_API_KEY", "k"}}, "no",
     "OPENAI_API_KEY is set, but Qwen Code only authenticates once these are set too (e.g. in ~/.qwen/.env): "
     "OPENAI_BASE_URL OPENAI_MODEL"},
    {"qwen-code", {}, {{"OPENAI_API_KEY", "k"}, {"QWEN_MODEL", "q"}}, "no",
     "OPENAI_API_KEY is set, but Qwen Code only authenticates once these are set too (e.g. in ~/.qwen/.env): "
     "OPENAI_BASE_URL"},
    {"qwen-code", {{".qwen/.env", "export OPENAI_API_KEY=k\nOPENAI_BASE_URL=https://x\n"}}, {{"OPENAI_MODEL", "m"}},
     "yes", "OPENAI_API_KEY, OPENAI_BASE_URL and OPENAI_MODEL are set (environment or ~/.qwen/.env)"},
    {"qwen-code", {{".qwen/.env", "# OPENAI_API_KEY=k\n OPENAI_API_KEY=k\nOPENAI_API_KEYS=k\n"}, {".qwen/settings.json", "{}"}},
     {{"QWEN_HOME", "{HOME}/q"}}, "unknown",
     "{HOME}/.qwen/settings.json exists (a provider may be configured there, but no OPENAI_API_KEY was found)"},
    {"qwen-code", {}, {{"OPENAI_API_KEY", ""}}, "no", "no OPENAI_API_KEY in the environment or ~/.qwen/.env"},
    // auggie
    {"auggie", {}, {{"AUGMENT_SESSION_AUTH", "{}"}}, "yes", "AUGMENT_SESSION_AUTH is set in the environment"},
    {"auggie", {{".augment/session.json", "{}"}}, {}, "yes", "found {HOME}/.augment/session.json"},
    {"auggie", {}, {}, "no", "no AUGMENT_SESSION_AUTH, and no ~/.augment/session.json"},
    // kimi-cli looks at ~/.kimi-code whatever KIMI_CODE_HOME says
    {"kimi-cli", {{".kimi-code/credentials/kimi-code.json", "{}"}}, {}, "yes",
     "found {HOME}/.kimi-code/credentials/kimi-code.json (kimi device login)"},
    {"kimi-cli", {{".kimi-code/config.toml", "[providers.x]\napi_key = \"k\"\n"}}, {}, "yes",
     "found an api_key line in {HOME}/.kimi-code/config.toml"},
    {"kimi-cli", {{".kimi-code/config.toml", "model = \"k2\"\n"}, {"k/credentials/kimi-code.json", "{}"}},
     {{"KIMI_CODE_HOME", "{HOME}/k"}}, "no", "no ~/.kimi-code credentials (kimi reads no credential environment variables)"},
};
// clang-format on

TEST(Detection, EveryFragmentOverHomesAndEnvironments) {
  // The shells differ in ways that matter to a fragment: zsh, for one, does not split unquoted
  // variables into words as sh and bash do. Each case therefore runs in each shell.
  for (const char* shell : shells) {
    for (const Case& k : cases) {
      // Made anew for each pairing of shell and case. In a shared home, an auth.json left by one
      // codex case could turn a later "no" into "yes".
      ScratchDir dir;
      std::string home = dir / "home";
      // Needed even for cases that list no files, since HOME must name a real folder.
      fs::create_directories(home);
      for (const auto& [rel, text] : k.files) {
        if (rel.ends_with('/')) fs::create_directories(home + "/" + rel);
        else write_file(home + "/" + rel, text);
      }
      // Stays empty unless the case wants the fake program, and run_fragment then adds nothing to
      // PATH.
      std::string bin;
      if (k.fake_security) {
        bin = dir / "bin";
        // The fake answers only when its first three arguments match; otherwise the failed test
        // becomes its exit status, as if the item were not found. If a fragment let its output
        // through, the first value would read "secret", a newline and the id, and the id check
        // would fail.
        write_file(bin + "/security",
                   "#!/bin/sh\n[ \"$1 $2 $3\" = 'find-generic-password -s Claude Code-credentials' ] && echo secret\n");
        ::chmod((bin + "/security").c_str(), 0755);
      }
      std::map<std::string, std::string> env;
      // Taken by value so that the placeholder is filled in on a copy; the shared table keeps
      // {HOME} for the next shell, whose home differs.
      for (auto [name, value] : k.env) {
        replace_all(value, "{HOME}", home);
        env[name] = value;
      }
      std::string d = k.d;
      replace_all(d, "{HOME}", home);
      Emitted e = run_fragment(shell, agent_row(k.id), home, env, bin);
      // Uses the text as written in the table, {HOME} included, so a failing case can be searched
      // for there.
      std::string label = std::string(shell) + " " + k.id + ": " + k.d;
      // The shell exits with the status of its last command, so a fragment must also finish on a
      // successful one.
      EXPECT_EQ(e.code, 0) << label;
      EXPECT_EQ(e.err, "") << label;  // no syntax errors, no "security: not found"
      // ASSERT rather than EXPECT, because the lines below index five values. A wrong count ends
      // the whole test, while a wrong value lets the remaining cases run.
      ASSERT_EQ(e.values.size(), 5u) << label;
      EXPECT_EQ(e.values[0], k.id) << label;
      EXPECT_EQ(e.values[1], "1") << label;
      EXPECT_EQ(e.values[2], "tool 1.2.3") << label;
      EXPECT_EQ(e.values[3], k.a) << label;
      // LOC carries its own leading space and is appended to the detail, giving for example
      // "CODEX_API_KEY is set in the environment (at ~/.local/bin)".
      EXPECT_EQ(e.values[4], d + " (at ~/.local/bin)") << label;
    }
  }
}

// A row's fragment must not trip over what an earlier row left in the shell's variables.
TEST(Detection, FragmentsRunBackToBackInOneScript) {
  ScratchDir dir;
  // This stub prints only the first and fourth arguments, one line per call, so that the answers
  // of many rows can be told apart.
  std::string script = "emit() { printf '%s=%s\\n' \"$1\" \"$4\"; }\nVER=v\nLOC=\n";
  // The fragments are joined with nothing between them, so each must end in a way that lets the
  // next one start as a new command.
  for (const HarnessDef* d : adapters::agents::table()) script += d->detect_snippet;
  // At two bytes this is under the size at which opencode counts a provider, so the file exists
  // and the answer is still "no".
  write_file(dir / ".local/share/opencode/auth.json", "{}");
  // The key alone is not enough for qwen-code: without a base URL and a model the answer stays
  // "no".
  write_file(dir / ".qwen/.env", "OPENAI_API_KEY=k\n");
  Finished f =
      run({"/bin/sh", "-c", script}, {{"HOME", dir.path()}, {"PATH", "/usr/bin:/bin"}, {"OPENAI_API_KEY", ""}});
  EXPECT_EQ(f.err, "");
  // The lines follow the order of agents::table(), so adding, removing or moving a row there means
  // changing this text as well.
  EXPECT_EQ(f.out, "codex=no\nclaude=no\nopencode=no\nclaude-code-acp=no\ngithub-copilot=no\ncursor-agent=unknown\n"
                   "goose=no\nqwen-code=no\nauggie=no\nkimi-cli=no\n");
}

}  // namespace
}  // namespace qz::testing
