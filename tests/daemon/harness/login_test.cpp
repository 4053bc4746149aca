// Sign-in and sign-out jobs with the harness's own commands, here stand-in programs found through the login
// shell's PATH (a real Codex sign-in needs a person at a browser): one job per key, the outcome notes, the
// time limit killing the whole group, and the listing in table order.

#include <signal.h>
#include <unistd.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>

#include "common/proc_helpers.hpp"
#include "common/temp_dir.hpp"
#include "daemon/harness/login.hpp"
#include "daemon/wire/rpc_error.hpp"
#include "support/json/json.hpp"
#include "support/rt/rt.hpp"
#include "support/rt_fixture.hpp"

namespace qz::harness {
namespace {

using namespace std::chrono_literals;
using qz::testing::read_file;
using qz::testing::TempDir;
using qz::testing::write_file;

// A call's answer as the client reads it: the record's JSON, or {"code", "message"}.
template <class T>
json::Value login_answer(const Result<T>& a) {
  if (!a.ok()) {
    auto e = wire::into_rpc_error(a.error());
    return json::Value::object({{"code", e.code}, {"message", e.message}});
  }
  return json::to_tree(*a);
}

// A home whose login profile puts its bin folder first on PATH, with stand-ins for the harness programs.
class LoginTest : public rt::testing::RtTest {
 protected:
  LoginTest() {
    const char* old = std::getenv("HOME");
    saved_home_ = old ? std::optional<std::string>(old) : std::nullopt;
    ::setenv("HOME", home.path().c_str(), 1);
    write_file(home / ".profile", "PATH=\"$HOME/bin:$PATH\"; export PATH\n");
    std::filesystem::create_directories(home / "bin");
  }
  ~LoginTest() override {
    group.stop_blocking();
    if (saved_home_) ::setenv("HOME", saved_home_->c_str(), 1);
    else ::unsetenv("HOME");
  }
  void program(const std::string& name, const std::string& body) {
    const auto p = home / "bin" / name;
    write_file(p, "#!/bin/sh\n" + body);
    ::chmod(p.c_str(), 0755);
  }

  std::string job_state(Logins& l, const std::string& key) {
    auto jobs = login_answer(l.status())["jobs"];
    for (const auto& j : jobs)
      if (j["harness"] == key) return j["state"].get<std::string>();
    return "none";
  }

  TempDir home;
  rt::TaskGroup group;
  std::atomic<int> ended{0};
  std::optional<std::string> saved_home_;
};

TEST_F(LoginTest, OneJobPerKeyAndItsOutcome) {
  program("codex",
          "echo \"open https://example.invalid and enter ABCD-1234\"\nread never </dev/tty 2>/dev/null\nexit 3\n");
  Logins logins(group, LoginLimits{}, [this] { ++ended; });

  auto first = login_answer(logins.start_login(ex(), "codex"));
  EXPECT_EQ(first["started"], true);
  EXPECT_EQ(first["job"]["command"], "codex login --device-auth");
  EXPECT_EQ(first["job"]["state"], "running");
  EXPECT_TRUE(first["job"]["finished_at_ms"].is_null());

  ASSERT_TRUE(qz::testing::eventually([&] { return ended.load() == 1; }, 30s));
  auto jobs = login_answer(logins.status())["jobs"];
  ASSERT_EQ(jobs.size(), 1u);
  EXPECT_EQ(jobs[0]["state"], "failed");
  const std::string log = jobs[0]["log_tail"].get<std::string>();
  EXPECT_NE(log.find("ABCD-1234"), std::string::npos) << log;
  EXPECT_NE(log.find("\n[qz] login command failed: "), std::string::npos) << log;

  // A finished job is replaced by the next start, with an empty log.
  program("codex", "echo $$ > \"$HOME/job.pid\"\nexec sleep 300\n");
  auto second = login_answer(logins.start_login(ex(), "codex"));
  EXPECT_EQ(second["started"], true);
  EXPECT_EQ(second["job"]["log_tail"], "");
  // While it runs, a sign-in or a sign-out of the key answers that job, not started.
  auto again = login_answer(logins.start_login(ex(), "codex"));
  EXPECT_EQ(again["started"], false);
  EXPECT_EQ(again["job"]["started_at_ms"], second["job"]["started_at_ms"]);
  auto out = login_answer(logins.start_logout(ex(), "codex"));
  EXPECT_EQ(out["started"], false);
  EXPECT_EQ(out["job"]["command"], "codex login --device-auth");

  ASSERT_TRUE(qz::testing::eventually([&] { return !read_file(home / "job.pid").empty(); }));
  const int pid = std::stoi(read_file(home / "job.pid"));
  const pid_t group_id = ::getpgid(pid);
  ASSERT_GT(group_id, 1);
  ::kill(-group_id, SIGKILL);
  ASSERT_TRUE(qz::testing::eventually([&] { return ended.load() == 2; }, 30s));
  EXPECT_EQ(job_state(logins, "codex"), "failed");
}

TEST_F(LoginTest, AnOverrunKillsTheWholeGroupAndSaysSo) {
  const auto pid_file = home / "child.pid";
  program("kimi", "sleep 300 &\necho $! > \"$HOME/child.pid\"\nwait\n");
  Logins logins(group, LoginLimits{.login = 300ms, .logout = 200ms}, [this] { ++ended; });
  EXPECT_EQ(login_answer(logins.start_login(ex(), "kimi-cli"))["started"], true);
  ASSERT_TRUE(qz::testing::eventually([&] { return ended.load() == 1; }, 30s));
  EXPECT_EQ(job_state(logins, "kimi-cli"), "failed");
  const std::string log = login_answer(logins.status())["jobs"][0]["log_tail"].get<std::string>();
  EXPECT_TRUE(log.ends_with("\n[qz] login timed out after 0 minutes (device codes expire) — process group killed"))
      << log;
  const int child = std::stoi(read_file(pid_file));
  EXPECT_TRUE(qz::testing::eventually([&] {
    // Gone, or a zombie waiting for its reaper: either way no longer running.
    const std::string stat = read_file("/proc/" + std::to_string(child) + "/stat");
    auto close = stat.rfind(')');
    return stat.empty() || (close != std::string::npos && stat.substr(close + 2, 1) == "Z");
  }));

  // Sign-out: its own shorter limit and note.
  program("claude", "sleep 300\n");
  EXPECT_EQ(login_answer(logins.start_logout(ex(), "claude-code-acp"))["job"]["command"], "claude auth logout");
  ASSERT_TRUE(qz::testing::eventually([&] { return ended.load() == 2; }, 30s));
  auto jobs = login_answer(logins.status())["jobs"];
  ASSERT_EQ(jobs.size(), 2u);
  EXPECT_EQ(jobs[0]["harness"], "claude-code-acp");  // table order
  EXPECT_TRUE(jobs[0]["log_tail"].get<std::string>().ends_with("\n[qz] sign-out timed out — process group killed"));
  EXPECT_EQ(jobs[1]["harness"], "kimi-cli");
}

TEST_F(LoginTest, RefusalsStartNothing) {
  Logins logins(group, LoginLimits{}, [this] { ++ended; });
  const std::string ids =
      "codex, claude, opencode, claude-code-acp, github-copilot, cursor-agent, goose, qwen-code, auggie, kimi-cli";
  EXPECT_EQ(
      login_answer(logins.start_login(ex(), "nope")),
      json::Value::object({{"code", -32602}, {"message", "unknown harness `nope` (expected one of: " + ids + ")"}}));
  EXPECT_EQ(login_answer(logins.start_login(ex(), "claude")),
            json::Value::object(
                {{"code", -32602},
                 {"message",
                  "harness `claude` has no login method (its auth methods are paste-only — use harness.auth_set)"}}));
  EXPECT_EQ(login_answer(logins.start_logout(ex(), "goose")),
            json::Value::object({{"code", -32602}, {"message", "`goose` has no non-interactive sign-out"}}));
  EXPECT_EQ(login_answer(logins.status()), json::Value::parse(R"({"jobs":[]})"));
}

}  // namespace
}  // namespace qz::harness
