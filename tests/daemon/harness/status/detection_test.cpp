// Harness detection: the version rules, the reading of a script's row, the real login-shell scripts (the
// Claude Code, Codex and OpenCode CLIs the set-up installs, found at their home install paths, and a home
// without them), a script that hangs, and the kept list.

#include <signal.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <map>

#include "adapters/agents/acp/builtin/rows.hpp"
#include "adapters/agents/claude/agent_row.hpp"
#include "adapters/agents/codex/agent_row.hpp"
#include "adapters/agents/opencode/agent_row.hpp"
#include "common/proc_helpers.hpp"
#include "common/temp_dir.hpp"
#include "daemon/harness/status/detection.hpp"
#include "daemon/harness/status/script.hpp"
#include "daemon/harness/status/status.hpp"
#include "daemon/harness/status/version.hpp"
#include "daemon/rpc/harness/harness.hpp"
#include "support/rt/rt.hpp"

namespace qz::harness_status {
namespace {

using namespace std::chrono_literals;
namespace agents = adapters::agents;

// Checks harness detection from its pure parts up to real processes: version keys and their order,
// rows parsed from canned output, the text of the scripts, detect_def running those scripts
// against a temporary home, and last the list Detection keeps, with a counting function in place
// of real probes. The login-shell tests steer the scripts through variables of the whole process,
// so an EnvGuard has to be alive while detect_def runs. These three paths lead to the real CLIs,
// and the test that needs them is skipped when one is absent.
const std::string kClaudeCli = "/opt/qz-deps/claude-code/node_modules/.bin/claude";
const std::string kCodexCli = "/opt/qz-deps/codex/node_modules/.bin/codex";
const std::string kOpencodeCli = "/opt/qz-deps/opencode/node_modules/.bin/opencode";

// Variables set (or, without a value, removed) for one test, put back after it.
class EnvGuard {
 public:
  explicit EnvGuard(const std::map<std::string, std::optional<std::string>>& vars) {
    for (const auto& [k, v] : vars) {
      const char* old = std::getenv(k.c_str());
      // The old value is copied before setenv or unsetenv runs, since the pointer from getenv may
      // not survive a change to the environment. A variable that was absent is saved as nullopt,
      // so the destructor removes it again instead of leaving it set to an empty string.
      saved_[k] = old ? std::optional<std::string>(old) : std::nullopt;
      if (v) ::setenv(k.c_str(), v->c_str(), 1);
      else ::unsetenv(k.c_str());
    }
  }
  ~EnvGuard() {
    for (const auto& [k, v] : saved_) {
      if (v) ::setenv(k.c_str(), v->c_str(), 1);
      else ::unsetenv(k.c_str());
    }
  }

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

void write_program(const std::filesystem::path& p, const std::string& body) {
  std::filesystem::create_directories(p.parent_path());
  // The stream is a temporary, closed at the end of this statement. That matters because Linux
  // refuses to execute a file that is still open for writing.
  std::ofstream(p) << "#!/bin/sh\n" << body;
  ::chmod(p.c_str(), 0755);
}

TEST(HarnessVersion, KeysAndOrder) {
  // A suffix marks a pre-release after an ordinary version (`1.2.3-4`) but not after a dated one
  // (`2025.11.06-17`), and `06` reads as 6. A lone number or an empty middle part gives no key,
  // while a trailing dot is dropped. The twenty-digit number does not fit 64 bits, so the search
  // goes on and finds 2.5.
  const struct {
    const char* text;
    std::optional<std::vector<std::uint64_t>> parts;
    // Has no effect in the rows without parts, because the loop moves on before comparing it.
    bool release;
  } keys[] = {
      {"codex-cli 0.46.0", std::vector<std::uint64_t>{0, 46, 0}, true},
      {"1.0.0-beta.2", std::vector<std::uint64_t>{1, 0, 0}, false},
      {"2025.11.06-a1b2c3", std::vector<std::uint64_t>{2025, 11, 6}, true},
      {"1.2.3-4", std::vector<std::uint64_t>{1, 2, 3}, false},
      {"2025.11.06-17", std::vector<std::uint64_t>{2025, 11, 6}, true},
      {"v1.2", std::vector<std::uint64_t>{1, 2}, true},
      {"1.2.", std::vector<std::uint64_t>{1, 2}, true},
      {"goose 1", std::nullopt, true},
      {"1..2", std::nullopt, true},
      {"", std::nullopt, true},
      {"99999999999999999999.1 then 2.5", std::vector<std::uint64_t>{2, 5}, true},
  };
  for (const auto& k : keys) {
    SCOPED_TRACE(k.text);
    auto key = version_key(k.text);
    // Fatal on a mismatch, because a key where none was expected would otherwise lead to
    // dereferencing an empty k.parts below.
    ASSERT_EQ(key.has_value(), k.parts.has_value());
    if (!key) continue;
    EXPECT_EQ(key->parts, *k.parts);
    EXPECT_EQ(key->is_release, k.release);
  }
  // Missing parts count as zero, a pre-release sorts before its release, and parts compare as
  // numbers, so 0.9 comes before 0.10.
  const struct {
    const char* a;
    const char* b;
    int sign;
  } orders[] = {{"1.2", "1.2.0", 0}, {"1.2.0-rc1", "1.2.0", -1}, {"0.0.400", "0.0.397", 1}, {"0.9", "0.10", -1}};
  for (const auto& o : orders) {
    const int c = compare(*version_key(o.a), *version_key(o.b));
    // Reduces the result to -1, 0 or 1, so compare is held only to its sign: a result of -7
    // becomes 0 - 1 = -1.
    EXPECT_EQ((c > 0) - (c < 0), o.sign) << o.a << " vs " << o.b;
  }
}

TEST(HarnessRow, ReadFromTheScriptsOutput) {
  const auto& codex = agents::codex::DEF;
  const auto& goose = agents::acp::builtin::goose::DEF;
  const auto& kimi = agents::acp::builtin::kimi::DEF;
  const struct {
    const char* name;
    const adapters::HarnessDef* def;
    // A row has six tab-separated fields: id, found flag, version, auth, detail and binary path.
    // In the second case only the last line has both six fields and the codex id; its blank
    // version becomes nullopt, its auth `maybe` becomes unknown, and the carriage return is
    // dropped.
    std::string out;
    // Separate answers: with no row the harness is undetermined, while a goose below 1.8.0 is
    // determined but counted as not installed. A goose version that cannot be read still passes,
    // with a note in the detail.
    bool installed, undetermined;
    std::optional<std::string> version;
    std::string auth, detail;
  } cases[] = {
      {"a plain row", &codex, "codex\t1\tcodex-cli 0.171.0\tyes\tfound it\t/b/codex\n", true, false,
       "codex-cli 0.171.0", "yes", "found it"},
      {"five or seven fields and other ids are skipped", &codex,
       "codex\t1\tv\tyes\tfive\ncodex\t1\tv\tyes\tseven\t/b\tx\nclaude\t1\tv\tyes\tother\t/b\r\ncodex\t0\t  "
       "\tmaybe\tlast\t\r\n",
       false, false, std::nullopt, "unknown", "last"},
      {"no row at all", &codex, "noise\n", false, true, std::nullopt, "unknown",
       "detection produced no output for this harness"},
      {"a version command that prints nothing", &goose, "goose\t1\t\tyes\tcfg\t/b/goose\n", false, false, std::nullopt,
       "yes",
       "found /b/goose but `goose --version` printed nothing (it fails to run here); ACP sessions need 1.8.0 or newer "
       "— "
       "install a current build (cfg)"},
      {"a version without a dotted number", &goose, "goose\t1\tgoose 1\tyes\tcfg\t/b/goose\n", true, false, "goose 1",
       "yes", "cfg; could not read a version from `goose --version` to check the ACP minimum (1.8.0)"},
      {"too old", &goose, "goose\t1\tgoose 1.7.9\tyes\tcfg\t/b/goose\n", false, false, "goose 1.7.9", "yes",
       "found /b/goose (goose 1.7.9) but ACP sessions need 1.8.0 or newer — install a current build (if an older copy "
       "stays earlier on PATH, sessions still get it) (cfg)"},
      {"new enough", &goose, "goose\t1\t1.8.0\tyes\tcfg\t/b/goose\n", true, false, "1.8.0", "yes", "cfg"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = from_output(*c.def, c.out);
    // The id and label come from the definition, so they are right even when the output holds no
    // row.
    EXPECT_EQ(s.harness, std::string(c.def->id));
    EXPECT_EQ(s.label, std::string(c.def->display_name));
    EXPECT_EQ(s.installed, c.installed);
    EXPECT_EQ(s.undetermined, c.undetermined);
    EXPECT_EQ(s.version, c.version);
    EXPECT_EQ(s.auth, c.auth);
    EXPECT_EQ(s.detail, c.detail);
  }
  // The legacy kimi-cli: its own rule, with its reason.
  auto legacy = from_output(kimi, "kimi-cli\t1\tkimi, version 0.70.1\tyes\tk\t/b/kimi\n");
  // 0.70.1 is accepted with the reason appended to the row's own detail `k`, while 0.50 is
  // refused.
  EXPECT_TRUE(legacy.installed);
  EXPECT_TRUE(legacy.detail.starts_with("k; /b/kimi is the legacy Python kimi-cli")) << legacy.detail;
  EXPECT_FALSE(from_output(kimi, "kimi-cli\t1\tkimi, version 0.50\tyes\tk\t/b/kimi\n").installed);

  // The record's written form: ten keys in order.
  auto written = rpc::harness::status_json(from_output(codex, "codex\t1\t\tno\td\t\n"));
  // Collected in iteration order, so a reordered key fails the comparison just as a missing one
  // does.
  std::vector<std::string> keys;
  for (const auto& [k, v] : written.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"harness", "subscription_url", "label", "installed", "undetermined",
                                            "version", "auth", "detail", "can_uninstall", "auth_methods"}));
  // The row's empty version field is written as null, and its key stays in the record.
  EXPECT_TRUE(written["version"].is_null());
  EXPECT_EQ(written["can_uninstall"], true);
}

TEST(HarnessScript, MissingProgramsAreNamedWithTheirHomeLocations) {
  const std::string claude(detect_script(agents::claude::DEF));
  // The arguments after emit line up with the first five fields of a row: id, found flag, version,
  // auth and detail.
  EXPECT_NE(claude.find("emit claude 0 \"\" no \"claude was not found on PATH, ~/.local/bin, or ~/.claude/local\""),
            std::string::npos)
      << claude;
  EXPECT_NE(std::string(detect_script(agents::codex::DEF)).find("\"codex was not found on PATH or ~/.local/bin\""),
            std::string::npos);
  // Compares addresses, not text, so an equal script built a second time in another buffer would
  // fail.
  EXPECT_EQ(detect_script(agents::claude::DEF).data(), detect_script(agents::claude::DEF).data());  // built once
}

class HarnessLoginShell : public ::testing::Test {
 protected:
  // Only a path: the fixture does not create the folder, so each test does so before detection
  // runs.
  std::filesystem::path home() const { return dir.path() / "home"; }
  // The guard is constructed directly in the caller's variable. Callers must keep it in a named
  // local, since a discarded result would restore the old environment at once. The values decide
  // the expected auth: the Anthropic key makes claude `yes`, and removing the Codex and XDG
  // variables sends those lookups to the default folders under HOME.
  EnvGuard env_for_home() const {
    return EnvGuard({{"HOME", home().string()},
                     {"ANTHROPIC_API_KEY", "sk-test"},
                     {"CLAUDE_CODE_OAUTH_TOKEN", std::nullopt},
                     {"CLAUDE_CONFIG_DIR", std::nullopt},
                     {"CODEX_API_KEY", std::nullopt},
                     {"CODEX_HOME", std::nullopt},
                     {"XDG_DATA_HOME", std::nullopt}});
  }
  qz::testing::TempDir dir;
};

// The real CLIs, found where their own installers put them (the login shell's PATH lacks them), and then
// a home without them.
TEST_F(HarnessLoginShell, TheInstalledClisAreFoundAndAHomeWithoutThemIsNot) {
  for (const auto& p : {kClaudeCli, kCodexCli, kOpencodeCli})
    if (!std::filesystem::exists(p)) GTEST_SKIP() << p << " is not installed (scripts/setup.sh installs it)";
  auto env = env_for_home();
  std::filesystem::create_directories(home());
  const struct {
    const adapters::HarnessDef* def;
    std::string cli, home_path, version, auth, detail;
  } cases[] = {
      {&agents::claude::DEF, kClaudeCli, ".local/bin/claude", "2.1.328 (Claude Code)", "yes",
       "ANTHROPIC_API_KEY is set in the environment"},
      {&agents::codex::DEF, kCodexCli, ".local/bin/codex", "codex-cli 0.171.0", "no",
       "no auth.json under $HOME/.codex, and CODEX_API_KEY is unset"},
      {&agents::opencode::DEF, kOpencodeCli, ".opencode/bin/opencode", "1.19.5", "unknown",
       "no auth.json under $HOME/.local/share/opencode (a provider key in the environment would still work)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cli);
    // Must run before the link below exists. A program that is not found is a definite answer,
    // hence undetermined stays false, unlike after a timeout.
    auto absent = detect_def(*c.def, 60s);
    EXPECT_FALSE(absent.installed);
    EXPECT_FALSE(absent.undetermined);
    EXPECT_EQ(absent.auth, "no");
    EXPECT_TRUE(absent.detail.find("was not found on PATH") != std::string::npos) << absent.detail;

    std::filesystem::create_directories((home() / c.home_path).parent_path());
    std::filesystem::create_symlink(c.cli, home() / c.home_path);
    auto found = detect_def(*c.def, 60s);  // the version commands, not the limit, are under test here
    EXPECT_TRUE(found.installed) << found.detail;
    EXPECT_EQ(found.version, c.version);
    EXPECT_EQ(found.auth, c.auth);
    // The path reported is the link inside the home, not the target it points to.
    EXPECT_EQ(found.detail,
              c.detail + "; binary at " + (home() / c.home_path).string() + " (not on the login-shell PATH)");
  }
}

TEST_F(HarnessLoginShell, AScriptThatHangsIsKilledWithItsGroup) {
  auto env = env_for_home();
  // exec keeps the shell's process id, so the number written to the file is that of the sleep the
  // test later looks for.
  write_program(home() / ".local/bin/codex", "echo $$ > \"$HOME/pid\"\nexec sleep 60\n");
  const auto started = std::chrono::steady_clock::now();
  auto s = detect_def(agents::codex::DEF, 1s);
  // Well under the sleep's 60 seconds, so passing shows that the limit ended the run, with slack
  // for a slow machine.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 30s);
  EXPECT_TRUE(s.undetermined);
  EXPECT_FALSE(s.installed);
  EXPECT_EQ(s.auth, "unknown");
  EXPECT_EQ(s.detail, "detection timed out after 1s (the login shell or `codex --version` was too slow)");
  // If the program never ran, the file is missing and pid stays 0, which the assertion below
  // catches.
  int pid = 0;
  std::ifstream(home() / "pid") >> pid;
  ASSERT_GT(pid, 0);
  // Gone, or a zombie nobody has reaped yet.
  EXPECT_TRUE(::qz::testing::eventually([pid] {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string pid_s, comm, state;
    // The state is the third word of the stat line, after the id and the name in parentheses.
    // Splitting on spaces works because neither `codex` nor `sleep` contains one. When the process
    // is gone the read fails, which also counts as ended.
    return !(stat >> pid_s >> comm >> state) || state == "Z";
  }));
}

TEST(HarnessDetection, TheListIsKeptUntilItIsStaleOrAChangeOrAForcedRunComes) {
  std::atomic<int> runs{0};
  Detection d([&runs](const adapters::HarnessDef& def) {
    runs.fetch_add(1);
    HarnessStatus s;
    s.harness = std::string(def.id);
    s.installed = def.id == "claude";
    return s;
  });
  rt::Runtime runtime{rt::RuntimeOptions{.workers = 1}};
  std::size_t listed = 0;
  // Counted from the table rather than written as a number, so adding a listed harness does not
  // break the run counts below.
  for (const auto* def : adapters::agents::table()) listed += def->listed ? 1 : 0;
  auto first = rt::block_on(runtime, d.detect_with(false));
  ASSERT_EQ(first.size(), listed);
  EXPECT_EQ(first[0].harness, "codex");
  EXPECT_EQ(first[1].harness, "claude");
  EXPECT_EQ(first[1].installed, true);
  EXPECT_EQ(runs.load(), static_cast<int>(listed));
  // The same rows with an unchanged run count show that this answer came from the kept list.
  EXPECT_EQ(rt::block_on(runtime, d.detect_with(false)), first);
  EXPECT_EQ(runs.load(), static_cast<int>(listed));
  d.invalidate();
  rt::block_on(runtime, d.detect_with(false));
  EXPECT_EQ(runs.load(), static_cast<int>(2 * listed));
  // Forced, so every listed harness is probed again although the list was refreshed just before.
  // With nine listed, the count over the four calls would read 9, 9, 18, 27.
  rt::block_on(runtime, d.detect_with(true));
  EXPECT_EQ(runs.load(), static_cast<int>(3 * listed));
  for (const auto& row : first) EXPECT_NE(row.harness, "claude-code-acp");
}

}  // namespace
}  // namespace qz::harness_status
