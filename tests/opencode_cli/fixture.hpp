#pragma once
// Running the OpenCode adapter against the real `opencode serve` that scripts/setup.sh installs, offline:
// its provider is a scripted stand-in model service on 127.0.0.1, its home and state folders are the
// test's own, and the package registry points at a dead port so it never fetches anything.

#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>

#include "adapters/agents/opencode/adapter.hpp"
#include "adapters/claude_support.hpp"
#include "common/proc_helpers.hpp"
#include "common/temp_dir.hpp"
#include "opencode_cli/model_stub.hpp"
#include "support/rt/rt.hpp"
#include "support/text.hpp"

namespace qz::adapters::agents::opencode::testing {

using namespace std::chrono_literals;
using claude::testing::count_with;
using claude::testing::EventLog;
namespace fs = std::filesystem;

inline bool opencode_installed() { return fs::exists(QZ_OPENCODE_CLI); }

inline session_spec::EnvPairs opencode_env(const fs::path& home, const std::string& config) {
  return {{"HOME", (home).string()},
          {"XDG_CONFIG_HOME", (home / ".config").string()},
          {"XDG_DATA_HOME", (home / ".local/share").string()},
          {"XDG_STATE_HOME", (home / ".local/state").string()},
          {"XDG_CACHE_HOME", (home / ".cache").string()},
          {"OPENCODE_DISABLE_MODELS_FETCH", "true"},
          {"OPENCODE_DISABLE_AUTOUPDATE", "true"},
          {"npm_config_registry", "http://127.0.0.1:9/"},
          // With a plugin configured OpenCode installs its plugin package first: offline that fails at once
          // instead of after npm's retries.
          {"npm_config_offline", "true"},
          {"OPENCODE_CONFIG_CONTENT", config}};
}

class OpencodeServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!opencode_installed())
      GTEST_SKIP() << "opencode is not installed at " << QZ_OPENCODE_CLI << " (scripts/setup.sh installs it)";
    fs::create_directories(dir.path() / "home");
    fs::create_directories(dir.path() / "wd");
    opts.program = QZ_OPENCODE_CLI;
    opts.stop_grace = 3000ms;
    // A loaded machine can take its time to start a server; a limit here only makes the test flaky.
    opts.listen_line_wait = 60s;
    opts.health_limit = 60s;
    // A busy machine answers the change list late; the turn still waits for it.
    opts.diff_limit = 60s;
  }
  void TearDown() override {
    if (adapter) {
      auto pid = adapter->server_pid();
      (void)rt::block_on(runtime, adapter->stop());
      // Nothing of the server's group is left behind.
      EXPECT_TRUE(::qz::testing::eventually([&] { return ::kill(-static_cast<pid_t>(pid), 0) != 0; }, 10s));
      adapter.reset();
    }
    runtime.shutdown();
  }

  std::shared_ptr<adapter::OpencodeAdapter> start_server(std::string extra_config = "",
                                                         std::optional<RuntimeCollab> collab = std::nullopt) {
    auto a = rt::block_on(
        runtime, adapter::OpencodeAdapter::start_server(
                     opencode_env(dir.path() / "home", model.opencode_config(extra_config)), std::move(collab), opts));
    if (!a.ok()) {
      ADD_FAILURE() << a.error().to_string();
      return nullptr;
    }
    return std::move(a).value();
  }

  SessionSpec spec(fs::path cwd = {}) const {
    SessionSpec s;
    s.session_id = "s-" + text::uuid_v4();
    s.cwd = cwd.empty() ? dir.path() / "wd" : cwd;
    return s;
  }

  // A started chat and its event log.
  std::pair<HandlePtr, std::unique_ptr<EventLog>> open_chat(SessionSpec s) {
    auto h = rt::block_on(runtime, adapter->start(std::move(s)));
    if (!h.ok()) {
      ADD_FAILURE() << h.error().to_string();
      return {};
    }
    auto log = std::make_unique<EventLog>(adapter->events(*h.value()));
    return {std::move(h).value(), std::move(log)};
  }

  std::string prompt(const HandlePtr& h, const std::string& text) {
    auto t =
        rt::block_on(runtime, adapter->prompt(h, {protocol::items::ContentBlock{protocol::items::TextBlock{text}}}));
    EXPECT_TRUE(t.ok());
    return t.ok() ? t.value() : std::string();
  }

  rt::Runtime runtime{rt::RuntimeOptions{.workers = 2}};
  ::qz::testing::TempDir dir;
  ::qz::testing::ModelStub model;
  adapter::Options opts;
  std::shared_ptr<adapter::OpencodeAdapter> adapter;
};

}  // namespace qz::adapters::agents::opencode::testing
