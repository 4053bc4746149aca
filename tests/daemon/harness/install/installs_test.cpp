// Installing and removing harness programs: the real npm against a real local registry (verdaccio on
// 127.0.0.1) installs and removes a small test package standing for Codex, found by the real detection
// script; an install that hangs (npm waiting on a registry that never answers) is killed with its whole
// group; and the refusals, kept as failed jobs.

#include <signal.h>
#include <sys/socket.h>
#include <netinet/in.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <optional>
#include <vector>

#include "adapters/agents/def.hpp"
#include "common/npm_registry.hpp"
#include "common/proc_helpers.hpp"
#include "common/temp_dir.hpp"
#include "daemon/harness/install/installs.hpp"
#include "daemon/harness/status/detection.hpp"
#include "daemon/rpc/harness/harness.hpp"
#include "daemon/wire/rpc_error.hpp"
#include "support/json/json.hpp"
#include "support/rt/rt.hpp"
#include "support/rt_fixture.hpp"

namespace qz::harness_install {
namespace {

using namespace std::chrono_literals;
using harness_status::HarnessStatus;
using qz::testing::read_file;
using qz::testing::TempDir;
using qz::testing::write_file;

const adapters::HarnessDef& row(std::string_view id) { return *adapters::agents::find(id); }

TEST(InstallTexts, OnlyAnNpmCommandGetsThePathOfTheInstalledCopy) {
  const std::string prefix =
      "B=\"$(command -v codex 2>/dev/null || true)\"; if [ -n \"$B\" ] && [ -f \"$(dirname \"$B\")/npm\" ]; then "
      "PATH=\"$(dirname \"$B\"):$PATH\"; fi\n";
  EXPECT_EQ(install_script("codex", "npm install -g @openai/codex"), prefix + "npm install -g @openai/codex");
  for (std::string_view command : {"brew install --cask codex", "curl -fsSL x | sh", "npmx install", "npm"})
    EXPECT_EQ(install_script("codex", command), command);
}

TEST(InstallTexts, ProbeOutputsPickTheirInstaller) {
  const auto claude = row("claude").installers;  // curl, npm, brew
  struct Case {
    std::string output;
    std::optional<std::string> tool;  // none: no tool found
  };
  const Case cases[] = {
      {"FOUND:brew\n", "brew"},
      {"  FOUND:npm  \r\n", "npm"},
      {"FOUND:yarn\nFOUND:curl\n", "curl"},
      {"FOUND:\nFOUND\nfound:npm\n", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    ProbeResult r = chosen_installer(claude, c.output);
    if (!c.tool) {
      EXPECT_TRUE(std::holds_alternative<NoTool>(r)) << c.output;
      continue;
    }
    ASSERT_TRUE(std::holds_alternative<std::string>(r)) << c.output;
    bool matched = false;
    for (const auto& i : claude)
      if (i.kind == *c.tool) matched = std::get<std::string>(r) == i.install;
    EXPECT_TRUE(matched) << c.output;
  }
  EXPECT_EQ(installer_probe_script(claude),
            "for t in curl npm brew; do if command -v \"$t\" >/dev/null 2>&1; then echo \"FOUND:$t\"; break; fi; done");

  struct Owner {
    std::string output;
    std::optional<std::size_t> index;
  };
  const Owner owners[] = {
      {"OWNS:1\n", 1},           {" OWNS:+2 \r\n", 2},        {"OWNS:7\nOWNS:0\n", 0},
      {"OWNS:\n", std::nullopt}, {"OWNS:1x\n", std::nullopt}, {"OWNS:99999999999999999999999\n", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& o : owners) EXPECT_EQ(named_owner(claude, o.output), o.index) << o.output;
}

TEST(InstallTexts, TheOwnershipProbeSkipsTheInstallersAlreadyUsed) {
  const auto claude = row("claude").installers;
  const std::size_t used[] = {0, 2};
  EXPECT_EQ(owner_probe_script(claude, used),
            "if ( " + std::string(claude[1].owns) + " ) >/dev/null 2>&1; then echo \"OWNS:1\"; exit 0; fi\n");
  const std::string all = owner_probe_script(claude, {});
  const auto zero = all.find("OWNS:0"), one = all.find("OWNS:1"), two = all.find("OWNS:2");
  EXPECT_TRUE(zero != std::string::npos && zero < one && one < two && two != std::string::npos) << all;
}

// A home whose login profile decides PATH and npm's configuration, as a user's would.
class InstallTest : public rt::testing::RtTest {
 protected:
  InstallTest() {
    const char* old = std::getenv("HOME");
    saved_home_ = old ? std::optional<std::string>(old) : std::nullopt;
    ::setenv("HOME", home.path().c_str(), 1);
    std::filesystem::create_directories(home / "bin");
  }
  ~InstallTest() override {
    group.stop_blocking();
    if (saved_home_) ::setenv("HOME", saved_home_->c_str(), 1);
    else ::unsetenv("HOME");
  }
  void profile(const std::string& text) { write_file(home / ".profile", text); }

  // Detection by the real script, or the scripted record when one is set.
  Installs make(Limits limits = {}) {
    return Installs(
        group, limits,
        [this](std::string id) -> rt::awaitable<HarnessStatus> {
          std::optional<HarnessStatus> scripted;
          {
            std::lock_guard l(m);
            scripted = status;
          }
          if (scripted) {
            scripted->harness = id;
            co_return *scripted;
          }
          auto op = detection.detect_one(id);
          HarnessStatus s = co_await std::move(op);
          co_return s;
        },
        [this](const std::string& id) {
          std::lock_guard l(m);
          forgotten.push_back(id);
        },
        [this] { ++ended; });
  }
  void script_status(bool installed, bool undetermined = false, std::string detail = "") {
    HarnessStatus s;
    s.installed = installed;
    s.undetermined = undetermined;
    s.detail = std::move(detail);
    std::lock_guard l(m);
    status = s;
  }

  // The request's answer as the client reads it: the result, or {"code", "message"}.
  json::Value answer(Installs& in, bool uninstall, const std::string& id) {
    Result<InstallAnswer> a = run([&in, uninstall, id]() -> rt::awaitable<Result<InstallAnswer>> {
      auto op = uninstall ? in.uninstall(id) : in.install(id);
      Result<InstallAnswer> out = co_await std::move(op);
      co_return out;
    });
    if (!a.ok()) {
      auto e = wire::into_rpc_error(a.error());
      return json::Value::object({{"code", e.code}, {"message", e.message}});
    }
    return rpc::harness::to_json(*a);
  }
  static json::Value jobs_json(const Installs& in, Action action) { return json::to_tree(in.jobs_of(action)); }

  TempDir home;
  rt::TaskGroup group;
  harness_status::Detection detection;
  std::atomic<int> ended{0};
  std::mutex m;
  std::optional<HarnessStatus> status;
  std::vector<std::string> forgotten;
  std::optional<std::string> saved_home_;
};

TEST_F(InstallTest, NpmInstallsAndRemovesAHarnessFromALocalRegistry) {
  TempDir reg_dir;
  qz::testing::NpmRegistry registry(reg_dir.path());
  if (!registry.ok()) GTEST_SKIP() << registry.why();

  // The test package stands for Codex: its program prints Codex's version line.
  TempDir pkg;
  write_file(pkg / "package.json", R"({"name":"@openai/codex","version":"9.9.1","bin":{"codex":"codex.js"}})");
  write_file(pkg / "codex.js", "#!/usr/bin/env node\nconsole.log('codex-cli 9.9.1');\n");
  ::chmod((pkg / "codex.js").c_str(), 0755);
  ASSERT_EQ(registry.publish(pkg.path()), "");

  // A user-level npm tree (its own npm beside the programs it installs), first on the login PATH.
  const auto tree = home / "npm-global";
  std::filesystem::create_directories(tree / "bin");
  std::filesystem::create_symlink(std::filesystem::canonical("/usr/bin/npm"), tree / "bin" / "npm");
  std::string env;
  for (const auto& [k, v] : registry.npm_env()) env += "export " + k + "='" + v + "'\n";
  profile(env + "export npm_config_prefix=\"$HOME/npm-global\"\nPATH=\"$HOME/npm-global/bin:$PATH\"; export PATH\n");

  Installs in = make();
  auto started = answer(in, false, "codex");
  ASSERT_EQ(started["started"], true) << started.dump();
  EXPECT_EQ(started["job"]["action"], "install");
  EXPECT_EQ(started["job"]["command"], "npm install -g @openai/codex");
  ASSERT_TRUE(qz::testing::eventually([&] { return ended.load() == 1; }, 300s));
  auto jobs = jobs_json(in, Action::install)["jobs"];
  ASSERT_EQ(jobs.size(), 1u);
  EXPECT_EQ(jobs[0]["state"], "succeeded") << jobs[0]["log_tail"];
  EXPECT_FALSE(jobs[0]["finished_at_ms"].is_null());
  EXPECT_TRUE(std::filesystem::is_symlink(tree / "bin" / "codex"));

  // Detection now finds it, with its version; a second install starts nothing.
  auto again = answer(in, false, "codex");
  EXPECT_EQ(again["started"], false);
  EXPECT_EQ(again["already_installed"], true);
  EXPECT_EQ(again["status"]["installed"], true);
  EXPECT_EQ(again["status"]["version"], "codex-cli 9.9.1") << again.dump();

  auto removing = answer(in, true, "codex");
  ASSERT_EQ(removing["started"], true) << removing.dump();
  EXPECT_EQ(removing["job"]["command"], "");
  ASSERT_TRUE(qz::testing::eventually([&] { return ended.load() == 2; }, 300s));
  auto removed = jobs_json(in, Action::uninstall)["jobs"];
  ASSERT_EQ(removed.size(), 1u);
  const std::string log = removed[0]["log_tail"].get<std::string>();
  EXPECT_EQ(removed[0]["state"], "succeeded") << log;
  EXPECT_EQ(removed[0]["command"], row("codex").installers[0].uninstall);
  EXPECT_TRUE(log.starts_with("[qz] checking which installer owns codex…\n[qz] $ PATH=")) << log;
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(tree / "bin" / "codex")));
  // The uninstall replaced the install record of the harness.
  EXPECT_EQ(jobs_json(in, Action::install)["jobs"].size(), 0u);

  auto gone = answer(in, true, "codex");
  EXPECT_EQ(gone["not_installed"], true);
  EXPECT_EQ(gone["status"]["installed"], false);
  // Every request dropped the harness's kept catalogs first.
  std::lock_guard l(m);
  EXPECT_EQ(forgotten, (std::vector<std::string>{"codex", "codex", "codex", "codex"}));
}

// True while some process carries `mark` in its environment.
bool marked_process(const std::string& mark) {
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string environ = read_file(e.path() / "environ");
    if (environ.find(mark) != std::string::npos) return true;
  }
  return false;
}

TEST_F(InstallTest, AHangingInstallIsKilledWithItsGroupAndBlocksOtherJobsMeanwhile) {
  // A registry that takes connections and never answers: the real npm waits on it.
  const int silent = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  std::shared_ptr<void> closing(nullptr, [silent](void*) { ::close(silent); });
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(silent, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(silent, 16), 0);
  socklen_t len = sizeof addr;
  ::getsockname(silent, reinterpret_cast<sockaddr*>(&addr), &len);
  // A variable of this test's own, to find the job's processes by.
  static std::atomic<int> runs{0};
  const std::string mark = "QZ_INSTALL_MARK_" + std::to_string(::getpid()) + "_" + std::to_string(++runs);
  profile("export " + mark + "=1\nexport npm_config_registry=http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) +
          "/\nexport npm_config_cache=\"$HOME/npm-cache\" npm_config_prefix=\"$HOME/npm-global\" "
          "npm_config_userconfig=\"$HOME/npmrc\"\n");
  script_status(false);

  Installs in = make(Limits{.job = 3s});
  auto first = answer(in, false, "auggie");
  ASSERT_EQ(first["started"], true) << first.dump();
  EXPECT_EQ(first["job"]["command"], "npm install -g @augmentcode/auggie");
  // While it runs: the same action answers that job; the other action is refused.
  auto second = answer(in, false, "auggie");
  EXPECT_EQ(second["started"], false);
  EXPECT_EQ(second["job"]["started_at_ms"], first["job"]["started_at_ms"]);
  EXPECT_EQ(answer(in, true, "auggie"),
            json::Value::object({{"code", -32000},
                                 {"message", "Auggie (Augment Code) is being installed on this host — wait for that to "
                                             "finish, then retry the uninstall"}}));
  ASSERT_TRUE(qz::testing::eventually([&] { return marked_process(mark); }, 60s));

  ASSERT_TRUE(qz::testing::eventually([&] { return ended.load() == 1; }, 120s));
  auto jobs = jobs_json(in, Action::install)["jobs"];
  ASSERT_EQ(jobs.size(), 1u);
  EXPECT_EQ(jobs[0]["state"], "failed");
  EXPECT_TRUE(jobs[0]["log_tail"].get<std::string>().ends_with(
      "\n[qz] install timed out after 0 minutes — process group killed"))
      << jobs[0]["log_tail"];
  EXPECT_TRUE(qz::testing::eventually([&] { return !marked_process(mark); }, 30s));
}

TEST_F(InstallTest, RefusalsAreKeptAsFailedJobs) {
  // No installer tool on the login PATH.
  std::filesystem::create_directories(home / "empty");
  profile("PATH=\"$HOME/empty\"; export PATH\n");
  Installs in = make();
  const std::string ids =
      "codex, claude, opencode, claude-code-acp, github-copilot, cursor-agent, goose, qwen-code, auggie, kimi-cli";
  EXPECT_EQ(
      answer(in, false, "nope"),
      json::Value::object({{"code", -32602}, {"message", "unknown harness `nope` (expected one of: " + ids + ")"}}));
  EXPECT_EQ(answer(in, true, "nope")["code"], -32602);

  struct Case {
    std::string harness;
    bool uninstall;
    bool installed, undetermined;
    std::string log;  // of the failed record; empty: answered without a record
    std::string flag = "";
  };
  const Case cases[] = {
      {"goose", false, false, false, "no supported installer found: need curl or Homebrew"},
      {"cursor-agent", false, false, true,
       "could not determine whether Cursor CLI is already installed (timed out) — nothing was run; re-check "
       "detection, then retry the install"},
      {"qwen-code", true, false, true,
       "could not determine whether Qwen Code is installed (timed out) — nothing was run; re-check detection, then "
       "retry the uninstall"},
      // Installed: nothing runs, whatever tools there are.
      {"claude", false, true, false, "", "already_installed"},
      {"opencode", true, false, false, "", "not_installed"},
  };
  for (const auto& c : cases) {
    script_status(c.installed, c.undetermined, "timed out");
    auto a = answer(in, c.uninstall, c.harness);
    EXPECT_EQ(a["started"], false) << c.harness;
    if (c.log.empty()) {
      EXPECT_EQ(a[c.flag], true) << a.dump();
      EXPECT_EQ(a["status"]["harness"], c.harness);
      continue;
    }
    EXPECT_EQ(a["job"]["state"], "failed") << a.dump();
    EXPECT_EQ(a["job"]["action"], c.uninstall ? "uninstall" : "install");
    EXPECT_EQ(a["job"]["command"], "");
    EXPECT_EQ(a["job"]["log_tail"], c.log);
    EXPECT_EQ(a["job"]["finished_at_ms"], a["job"]["started_at_ms"]);
  }
  std::vector<std::string> listed;
  const json::Value installs = jobs_json(in, Action::install);
  for (const auto& j : installs["jobs"]) listed.push_back(j["harness"].get<std::string>());
  EXPECT_EQ(listed, (std::vector<std::string>{"cursor-agent", "goose"}));  // table order
  EXPECT_EQ(jobs_json(in, Action::uninstall)["jobs"].size(), 1u);
  EXPECT_EQ(ended.load(), 0);
}

TEST_F(InstallTest, ACopyNoInstallerOwnsIsLeftAlone) {
  // Codex on PATH as a plain file: neither npm's, brew's nor the standalone installer's.
  write_file(home / "bin" / "codex", "#!/bin/sh\necho 'codex-cli 0.1.0'\n");
  ::chmod((home / "bin" / "codex").c_str(), 0755);
  profile("PATH=\"$HOME/bin:$PATH\"; export PATH\n");
  Installs in = make();
  auto a = answer(in, true, "codex");
  ASSERT_EQ(a["started"], true) << a.dump();
  ASSERT_TRUE(qz::testing::eventually([&] { return ended.load() == 1; }, 120s));
  auto job = jobs_json(in, Action::uninstall)["jobs"][0];
  EXPECT_EQ(job["state"], "failed");
  EXPECT_EQ(job["command"], "");
  EXPECT_EQ(job["log_tail"],
            "[qz] checking which installer owns codex…\n[qz] Codex is installed, but not through a channel the gateway "
            "can undo (checked: npm, brew, curl) — remove it on the host by hand");
  EXPECT_TRUE(std::filesystem::exists(home / "bin" / "codex"));
}

}  // namespace
}  // namespace qz::harness_install
