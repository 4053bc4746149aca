// A Codex chat driven over a running `qz serve`'s socket against the real `codex app-server` and the
// stand-in model service: created, attached, prompted to a finished turn, resumed on its own Codex thread
// by the next daemon (the model sees the earlier turn again), and archived, which ends its child.

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <set>
#include <thread>

#include "codex_cli/model_service.hpp"
#include "common/proc_helpers.hpp"
#include "common/temp_dir.hpp"
#include "daemon/server/conn_fixture.hpp"
#include "daemon/server/peer.hpp"
#include "daemon/server/serve_process.hpp"
#include "daemon/wire/frames.hpp"
#include "sys/fs.hpp"

namespace qz {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using server::testing::Peer;
using testing::connect_unix;
using testing::ServeProcess;
using testing::TempDir;
using Svc = testing::codex::ModelService;

using server::testing::event_kind;

// The process groups of the `codex app-server` processes working in `cwd` (the npm wrapper and the native
// program it starts share one).
std::set<int> app_servers(const fs::path& cwd) {
  std::set<int> out;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename();
    if (name.empty() || !std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; })) continue;
    auto args = sys::read_file(entry.path() / "cmdline");
    if (!args.ok() || args->find("app-server") == std::string::npos) continue;
    std::error_code le;
    if (fs::read_symlink(entry.path() / "cwd", le) == cwd) out.insert(::getpgid(std::stoi(name)));
  }
  return out;
}

class ServeCodex : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!fs::exists(QZ_CODEX_CLI))
      GTEST_SKIP() << "the Codex CLI is not installed at " << QZ_CODEX_CLI << " (scripts/setup.sh installs it)";
    for (const char* d : {"home", "proj", "data"}) fs::create_directories(tmp / d);
    std::system(("git -C " + (tmp / "proj").string() + " init -q").c_str());
    service.configure(tmp / "home" / ".codex");
    const char* path = std::getenv("PATH");
    // The pinned CLI is the `codex` the daemon finds; its home is the test's own.
    env = {"PATH=" + fs::path(QZ_CODEX_CLI).parent_path().string() + (path ? std::string(":") + path : ""),
           "HOME=" + (tmp / "home").string(), "CODEX_HOME=" + (tmp / "home" / ".codex").string(),
           "QZ_IDLE_REAP_SECS=0"};
  }

  // Prompts and returns the turn's events up to its end.
  std::vector<json::Value> turn(Peer& c, Peer& watcher, const std::string& chat, const std::string& text) {
    auto prompted =
        c.call("session.prompt", chat + R"(,"content":[{"type":"text","text":)" + wire::json_string(text) + "}]}");
    EXPECT_TRUE(prompted.contains("result")) << prompted.dump();
    return watcher.notes_until([](const json::Value& n) {
      return n["method"] == "event" && (event_kind(n["params"]["event"]) == "turn_failed" ||
                                        event_kind(n["params"]["event"]) == "turn_completed");
    });
  }

  TempDir tmp;
  Svc service;
  std::vector<std::string> env;
};

TEST_F(ServeCodex, AChatRunsATurnIsResumedOnItsThreadByTheNextDaemonAndArchived) {
  const fs::path data = tmp / "data";
  const fs::path proj = tmp / "proj";
  std::string id;
  service.then(Svc::text("first answer"));
  {
    ServeProcess daemon(data, {}, std::nullopt, env);
    ASSERT_TRUE(daemon.wait_listening()) << daemon.out() << daemon.err();
    Peer c(connect_unix(data / "qz.sock"));
    auto made = c.call("session.create",
                       "{\"agent_id\":\"codex\",\"workspace_path\":" + wire::json_string(proj.string()) + "}");
    ASSERT_TRUE(made.contains("result")) << made.dump() << daemon.err();
    id = made["result"]["session"]["id"];
    const std::string chat = "{\"session_id\":" + wire::json_string(id);
    Peer watcher(connect_unix(data / "qz.sock"));
    auto attached = watcher.call("session.attach", chat + R"(,"subscription_id":"w","since_seq":0})");
    ASSERT_TRUE(attached.contains("result")) << attached.dump();
    watcher.notes_until([](const json::Value&) { return true; });  // the replay
    auto live = turn(c, watcher, chat, "first question");
    ASSERT_FALSE(live.empty()) << daemon.err();
    std::string shown;
    for (const auto& n : live) shown += n.dump() + "\n";
    EXPECT_EQ(event_kind(live.back()["params"]["event"]), "turn_completed") << shown << daemon.err();
    EXPECT_NE(shown.find(R"({"type":"agent_message","content":[{"type":"text","text":"first answer"}]})"),
              std::string::npos)
        << shown;
    // One server serves the chat; the catalog probe that creating it started runs its own briefly.
    ASSERT_TRUE(testing::eventually([&] { return app_servers(proj).size() == 1u; }, 20s)) << app_servers(proj).size();
    // The chat was named on the title side thread, whose answer never became one of the chat's items.
    EXPECT_TRUE(testing::eventually(
        [&] {
          auto got = c.call("session.get", chat + "}");
          return got.dump().find("\"title\":\"Stand-in title\"") != std::string::npos;
        },
        20s));
    EXPECT_EQ(shown.find(R"(\"title\")"), std::string::npos) << shown;
    daemon.signal(SIGTERM);
    EXPECT_EQ(daemon.wait(), 0) << daemon.err();
    EXPECT_TRUE(testing::eventually([&] { return app_servers(proj).empty(); }, 20s));
  }

  service.then(Svc::text("second answer"));
  ServeProcess daemon(data, {}, std::nullopt, env);
  ASSERT_TRUE(daemon.wait_listening()) << daemon.out() << daemon.err();
  Peer c(connect_unix(data / "qz.sock"));
  const std::string chat = "{\"session_id\":" + wire::json_string(id);
  Peer watcher(connect_unix(data / "qz.sock"));
  auto attached = watcher.call("session.attach", chat + R"(,"subscription_id":"w2"})");
  ASSERT_TRUE(attached.contains("result")) << attached.dump();
  auto live = turn(c, watcher, chat, "second question");
  ASSERT_FALSE(live.empty()) << daemon.err();
  EXPECT_EQ(event_kind(live.back()["params"]["event"]), "turn_completed") << live.back().dump() << daemon.err();
  // The resumed thread still holds the first exchange: the model service is sent it again.
  auto turns = service.turns();
  ASSERT_EQ(turns.size(), 2u);
  EXPECT_NE(turns[1].body.find("first question"), std::string::npos);
  EXPECT_NE(turns[1].body.find("first answer"), std::string::npos);
  EXPECT_NE(turns[1].body.find("second question"), std::string::npos);

  auto archived = c.call("session.archive", chat + "}");
  ASSERT_TRUE(archived.contains("result")) << archived.dump();
  EXPECT_TRUE(testing::eventually([&] { return app_servers(proj).empty(); }, 20s));
  daemon.signal(SIGTERM);
  EXPECT_EQ(daemon.wait(), 0) << daemon.err();
}

}  // namespace
}  // namespace qz
