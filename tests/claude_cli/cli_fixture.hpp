#pragma once
// The Claude Code adapter driving the real CLI: a chat folder, a private home and configuration folder and,
// unless a test runs it signed out, the stand-in model service's address and a dummy key in the child's
// environment; helpers that start chats, prompt and wait on their events.

#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "adapters/agents/claude/adapter.hpp"
#include "adapters/agents/claude/shared.hpp"
#include "adapters/claude_support.hpp"
#include "claude_cli/anthropic_stub.hpp"
#include "common/proc_helpers.hpp"
#include "common/temp_dir.hpp"
#include "support/text.hpp"

namespace qz::adapters::agents::claude::adapter {

class CliChat : public ::testing::Test {
 protected:
  using EventLog = testing::EventLog;

  void SetUp() override {
    if (!std::filesystem::exists(QZ_CLAUDE_CLI))
      GTEST_SKIP() << "the Claude Code CLI is not installed at " << QZ_CLAUDE_CLI << " (scripts/setup.sh installs it)";
    for (const char* d : {"home", "cfg", "wd"}) std::filesystem::create_directories(dir.path() / d);
    opts.program = QZ_CLAUDE_CLI;
    opts.background_probe = false;
    opts.timings.auth_resend = std::chrono::milliseconds(20);
    opts.timings.shutdown_grace = std::chrono::milliseconds(2000);
  }
  void TearDown() override {
    runtime.shutdown();
    end_strays();
  }

  // The processes that still run in this test's folders (a zombie shows no folder).
  std::vector<int> strays() const {
    const std::string root = dir.path().string() + "/";
    std::vector<int> found;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator("/proc", ec)) {
      const std::string name = e.path().filename().string();
      if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
      std::error_code le;
      auto cwd = std::filesystem::read_symlink(e.path() / "cwd", le);
      if (!le && (cwd.string() + "/").rfind(root, 0) == 0) found.push_back(std::stoi(name));
    }
    return found;
  }
  // The CLI starts each shell command in a session of its own; whatever a failed test left running in this
  // test's folders is ended here. Waited for: a killed CLI may still be inside its last write (its
  // configuration file), which would land in the folders as they are removed.
  void end_strays() const {
    qz::testing::eventually([this] {
      const auto left = strays();
      for (int pid : left) ::kill(pid, SIGKILL);
      return left.empty();
    });
  }

  std::filesystem::path wd() const { return dir.path() / "wd"; }

  SessionSpec spec() const {
    SessionSpec s;
    s.session_id = "s-" + text::uuid_v4();
    s.cwd = wd();
    s.env = {{"HOME", (dir.path() / "home").string()},
             {"CLAUDE_CONFIG_DIR", (dir.path() / "cfg").string()},
             {"CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC", "1"}};
    if (signed_in)
      for (auto& kv : model.env()) s.env.push_back(kv);
    return s;
  }

  std::shared_ptr<Handle> start(ClaudeAdapter& a, SessionSpec s) {
    auto h = rt::block_on(runtime, a.start(std::move(s)));
    if (!h.ok()) {
      ADD_FAILURE() << h.error().to_string();
      return nullptr;
    }
    return std::move(h).value();
  }

  std::string prompt(ClaudeAdapter& a, const std::shared_ptr<Handle>& h, const std::string& text) {
    auto t = rt::block_on(runtime, a.prompt(h, {protocol::items::TextBlock{text}}));
    if (!t.ok()) {
      ADD_FAILURE() << t.error().to_string();
      return {};
    }
    return t.value();
  }

  // A chat started (in `mode` when given) with its start's events read; `h` is null when the start failed
  // (and the test has failed).
  struct Chat {
    std::shared_ptr<Handle> h;
    std::optional<EventLog> events;
  };
  Chat open_chat(ClaudeAdapter& a, std::optional<std::string> mode = std::nullopt) {
    SessionSpec s = spec();
    s.mode = std::move(mode);
    Chat c{start(a, std::move(s)), std::nullopt};
    if (c.h) {
      c.events.emplace(a.events(*c.h));
      c.events->drain(runtime);
    }
    return c;
  }

  void stop(ClaudeAdapter& a, const std::shared_ptr<Handle>& h) {
    auto r = rt::block_on(runtime, a.shutdown(h));
    EXPECT_TRUE(r.ok());
  }

  // The id of the approval the last event of `seen` opened.
  static std::string approval_id(const std::vector<std::string>& seen) {
    const std::string& last = seen.back();
    auto at = last.find("\"id\":\"");
    if (at == std::string::npos) return {};
    at += 6;
    return last.substr(at, last.find('"', at) - at);
  }

  rt::Runtime runtime{rt::RuntimeOptions{.workers = 2}};
  qz::testing::TempDir dir;
  qz::testing::AnthropicStub model;
  Options opts;
  bool signed_in = true;
};

}  // namespace qz::adapters::agents::claude::adapter
