#pragma once
// Driving the ACP adapter against the scriptable SDK agent (agent.mjs): a runtime, a chat started on the
// agent with some flags, its events read with a time limit, and the agent's own log of what it received.
// Skips, saying so, when scripts/setup.sh could not install the SDK.

#include <gtest/gtest.h>
#include <signal.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "adapters/agents/acp/adapter.hpp"
#include "adapters/claude_support.hpp"
#include "common/proc_helpers.hpp"
#include "common/temp_dir.hpp"
#include "support/json/json.hpp"
#include "support/json/writer.hpp"
#include "support/rt/rt.hpp"
#include "support/text.hpp"

namespace qz::adapters::agents::acp::testing {

using namespace std::chrono_literals;
using claude::testing::count_with;
using claude::testing::EventLog;
namespace fs = std::filesystem;

// How many completed agent messages among `events` say exactly `text`.
inline std::size_t said(const std::vector<std::string>& events, const std::string& text) {
  return count_with(
      events, R"("type":"agent_message","content":[{"type":"text","text":)" + json::dump(json::Value(text)) + "}]");
}

inline bool sdk_installed() { return fs::exists(QZ_ACP_SDK); }

// The agent command for `flags` (each "--name" or "--name=value").
inline std::string agent_cmd(const std::string& flags) {
  return std::string("node ") + QZ_ACP_AGENT + (flags.empty() ? "" : " " + flags);
}

class AcpAgent : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!sdk_installed()) GTEST_SKIP() << "the ACP SDK is not installed at " << QZ_ACP_SDK << " (scripts/setup.sh)";
    ::setenv("QZ_ACP_SDK", QZ_ACP_SDK, 1);
    fs::create_directories(dir / "wd");
    timings.shutdown_grace = 2000ms;
  }
  void TearDown() override {
    for (auto& h : handles)
      if (h) (void)rt::block_on(runtime, adapter().shutdown(h));
    for (int pid : pids) EXPECT_TRUE(qz::testing::eventually([&] { return ::kill(-pid, 0) != 0; }, 10s)) << pid;
    handles.clear();
    runtime.shutdown();
  }

  adapter::AcpAdapter& adapter() {
    if (!adapter_) adapter_.emplace(timings);
    return *adapter_;
  }

  SessionSpec spec(const std::string& flags) {
    SessionSpec s;
    s.session_id = "s-" + text::uuid_v4();
    s.cwd = dir / "wd";
    s.agent_cmd = agent_cmd(flags + " --log=" + (dir / "agent.log").string());
    return s;
  }

  // Starts a chat; the error text when it fails.
  Result<HandlePtr> try_start(SessionSpec s) {
    auto h = rt::block_on(runtime, adapter().start(std::move(s)));
    if (h.ok()) track(h.value());
    return h;
  }
  void track(const HandlePtr& h) {
    handles.push_back(h);
    if (auto c = h->child_process()) pids.push_back(static_cast<int>(c->pgid));
  }

  // Starts a chat on the agent with `flags` and reads the events of its start.
  EventLog& start(const std::string& flags, std::function<void(SessionSpec&)> edit = {}) {
    SessionSpec s = spec(flags);
    if (edit) edit(s);
    auto h = try_start(std::move(s));
    if (!h.ok()) throw std::runtime_error(h.error().to_string());
    handle = h.value();
    log.emplace(adapter().events(*handle));
    start_events = log->drain(runtime, 200ms);
    return *log;
  }

  std::string prompt(const std::string& script, const HandlePtr& h = nullptr) {
    ContentBlocks blocks{protocol::items::ContentBlock(protocol::items::TextBlock{script})};
    auto r = rt::block_on(runtime, adapter().prompt(h ? h : handle, std::move(blocks)));
    if (!r.ok()) throw std::runtime_error(r.error().to_string());
    return r.value();
  }

  // The approval id of the last approval_requested among `events`.
  static std::string approval_id(const std::vector<std::string>& events) {
    for (auto i = events.rbegin(); i != events.rend(); ++i) {
      if (i->find("\"type\":\"approval_requested\"") == std::string::npos) continue;
      auto at = i->find("\"id\":\"a-");
      return i->substr(at + 6, 38);
    }
    ADD_FAILURE() << "no approval_requested";
    return {};
  }

  Result<void> respond(const std::string& id, protocol::approvals::ApprovalDecision d) {
    return rt::block_on(runtime, adapter().respond(handle, id, std::move(d)));
  }

  // What the agent received, one JSON object per request or notification: {method, params}.
  std::vector<json::Value> agent_log() const {
    std::vector<json::Value> out;
    std::ifstream in(dir / "agent.log");
    std::string line;
    while (std::getline(in, line))
      if (auto v = json::parse(line); v.ok()) out.push_back(std::move(v).value());
    return out;
  }
  std::vector<json::Value> received(const std::string& method) const {
    std::vector<json::Value> out;
    for (auto& v : agent_log())
      if (v["method"] == method) out.push_back(v["params"]);
    return out;
  }

  rt::TaskGroup tasks;  // the test's own tasks: ends after the runtime, which stops them
  rt::Runtime runtime{rt::RuntimeOptions{.workers = 2}};
  qz::testing::TempDir dir;
  adapter::Timings timings;
  std::optional<adapter::AcpAdapter> adapter_;
  std::vector<HandlePtr> handles;
  std::vector<int> pids;
  HandlePtr handle;
  std::optional<EventLog> log;
  std::vector<std::string> start_events;
};

}  // namespace qz::adapters::agents::acp::testing
