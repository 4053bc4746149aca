#pragma once
// A Codex chat against the real `codex app-server` in a throw-away home, its model provider pointed at the
// stand-in model service; every child a test starts is gone when the test ends.

#include <gtest/gtest.h>
#include <signal.h>

#include <cerrno>
#include <filesystem>

#include "adapters/agents/codex/adapter.hpp"
#include "adapters/agents/codex/shared.hpp"
#include "adapters/claude_support.hpp"
#include "codex_cli/model_service.hpp"
#include "common/proc_helpers.hpp"
#include "common/temp_dir.hpp"
#include "support/rt/rt.hpp"
#include "support/text.hpp"
#include "sys/fs.hpp"

namespace qz::adapters::agents::codex::testing {

using namespace std::chrono_literals;
using claude::testing::count_with;
using claude::testing::EventLog;
namespace fs = std::filesystem;

inline bool group_gone(std::uint32_t pgid) { return ::kill(-static_cast<pid_t>(pgid), 0) != 0 && errno == ESRCH; }

class CodexCli : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!fs::exists(QZ_CODEX_CLI))
      GTEST_SKIP() << "the Codex CLI is not installed at " << QZ_CODEX_CLI << " (scripts/setup.sh installs it)";
    fs::create_directories(dir.path() / "home");
    fs::create_directories(dir.path() / "proj");
    std::system(("git -C " + (dir.path() / "proj").string() + " init -q").c_str());
    service.configure(codex_home());
  }
  void TearDown() override {
    for (auto pgid : groups) EXPECT_TRUE(qz::testing::eventually([&] { return group_gone(pgid); }, 10s)) << pgid;
    runtime.shutdown();
  }

  fs::path codex_home() const { return dir.path() / "home" / ".codex"; }
  fs::path proj() const { return dir.path() / "proj"; }

  SessionSpec spec(std::optional<std::string> mode = std::nullopt) const {
    SessionSpec s;
    s.session_id = "s-" + text::uuid_v4();
    s.cwd = proj();
    s.mode = std::move(mode);
    s.env = {{"HOME", (dir.path() / "home").string()}, {"CODEX_HOME", codex_home().string()}};
    return s;
  }

  template <class Op>
  std::shared_ptr<Handle> open(Op op) {
    auto h = rt::block_on(runtime, std::move(op));
    if (!h.ok()) {
      ADD_FAILURE() << h.error().to_string();
      return nullptr;
    }
    if (auto child = h.value()->child_process()) groups.push_back(child->pgid);
    return std::move(h).value();
  }
  std::shared_ptr<Handle> start(SessionSpec s) { return open(codex.start(std::move(s))); }

  void stop(const std::shared_ptr<Handle>& h) {
    auto r = rt::block_on(runtime, codex.shutdown(h));
    EXPECT_TRUE(r.ok());
  }

  template <class T>
  T run(rt::awaitable<T> op) {
    return rt::block_on(runtime, std::move(op));
  }

  // A request of the test's own on the chat's link, for what no adapter operation sends.
  Result<json::Value> request(const std::shared_ptr<Handle>& h, std::string method, json::Value params) {
    return run(adapter::send_request(adapter::codex_handle(*h).shared, std::move(method), std::move(params)));
  }
  // Switches the chat's thread to Plan mode, the collaboration mode in which Codex may ask the user questions
  // and propose plans.
  void plan_mode(const std::shared_ptr<Handle>& h) {
    json::Value settings = {{"model", "gpt-5.5"}, {"reasoning_effort", nullptr}, {"developer_instructions", nullptr}};
    json::Value params = {{"threadId", *codex.harness_session_id(*h)},
                          {"collaborationMode", {{"mode", "plan"}, {"settings", std::move(settings)}}}};
    auto switched = request(h, "thread/settings/update", std::move(params));
    ASSERT_TRUE(switched.ok()) << switched.error().to_string();
  }

  qz::testing::TempDir dir;
  qz::testing::codex::ModelService service;
  adapter::CodexAdapter codex{[this] {
    adapter::Options o;
    o.program = QZ_CODEX_CLI;
    o.timings.request = 30s;
    o.timings.shutdown_grace = 2000ms;
    return o;
  }()};
  std::vector<std::uint32_t> groups;
  rt::Runtime runtime{rt::RuntimeOptions{.workers = 2}};
};

// The approval id that an `approval_requested` event names ("a-" and a UUID), or "" without one.
inline std::string approval_id(const std::string& asked) {
  auto at = asked.find("\"id\":\"a-");
  return at == std::string::npos ? std::string() : asked.substr(at + 6, 38);
}

// Codex runs a sandboxed command through bubblewrap, which some containers cannot set up (the command then
// fails with this text and Codex asks to run it unsandboxed): such a machine cannot show sandboxed runs.
inline constexpr const char* kNoSandbox = "error building bubblewrap command";
inline bool sandbox_unavailable(const std::vector<std::string>& events) {
  for (const auto& e : events)
    if (e.find(kNoSandbox) != std::string::npos) return true;
  return false;
}
// The same, read from the tool outputs the model service was sent (a sub-agent's stay in its own thread).
inline bool sandbox_unavailable(const std::vector<qz::testing::StubRequest>& requests) {
  for (const auto& r : requests)
    if (r.body.find(kNoSandbox) != std::string::npos) return true;
  return false;
}

inline protocol::items::ContentBlock text_block(std::string t) { return protocol::items::TextBlock{std::move(t)}; }

}  // namespace qz::adapters::agents::codex::testing
