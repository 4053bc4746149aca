// OpenCode chats driven over a running `qz serve`'s socket against the real OpenCode and a stand-in model
// service: two chats created and prompted on the one shared server, one followed by a subscription and
// archived, and the other resumed, with its transcript, by the next daemon on the same data dir.

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "common/temp_dir.hpp"
#include "daemon/server/conn_fixture.hpp"
#include "daemon/server/peer.hpp"
#include "daemon/server/serve_process.hpp"
#include "daemon/wire/frames.hpp"
#include "opencode_cli/servers.hpp"
#include "opencode_cli/model_stub.hpp"
#include "sys/fs.hpp"

namespace qz {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using testing::connect_unix;
using testing::ServeProcess;
using testing::TempDir;

using server::testing::Peer;

using server::testing::event_kind;

using testing::opencode_servers_of;
using testing::settled_servers_of;

bool eventually(const std::function<bool()>& pred, std::chrono::seconds limit = 60s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

class ServeOpencode : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!fs::exists(QZ_OPENCODE_CLI))
      GTEST_SKIP() << "opencode is not installed at " << QZ_OPENCODE_CLI << " (scripts/setup.sh installs it)";
    for (const char* d : {"home", "proj", "proj2", "data"}) fs::create_directories(tmp / d);
    env = testing::opencode_serve_env(tmp / "home", model.opencode_config());
  }

  // Creates an OpenCode chat in `folder`; its id, empty (with a failure) when it was refused.
  std::string create(Peer& c, const fs::path& folder) {
    auto made = c.call("session.create",
                       "{\"agent_id\":\"opencode\",\"workspace_path\":" + wire::json_string(folder.string()) + "}");
    EXPECT_TRUE(made.contains("result")) << made.dump();
    return made.contains("result") ? made["result"]["session"]["id"].get<std::string>() : std::string();
  }

  // Subscribes `watcher` to `chat` from its first event and reads past the replay.
  static bool watch(Peer& watcher, const std::string& chat, const std::string& subscription) {
    auto attached =
        watcher.call("session.attach", chat + R"(,"subscription_id":")" + subscription + R"(","since_seq":0})");
    EXPECT_TRUE(attached.contains("result")) << attached.dump();
    if (!attached.contains("result")) return false;
    watcher.notes_until([](const json::Value& n) { return n["method"] == "replay"; });
    return true;
  }

  // Prompts `chat` and returns the turn's live events up to its end.
  std::vector<json::Value> turn(Peer& c, Peer& watcher, const std::string& chat, const std::string& text) {
    auto prompted = c.call("session.prompt", chat + R"(,"content":[{"type":"text","text":")" + text + R"("}]})");
    EXPECT_TRUE(prompted.contains("result")) << prompted.dump();
    return watcher.notes_until([](const json::Value& n) {
      return n["method"] == "event" && (event_kind(n["params"]["event"]) == "turn_completed" ||
                                        event_kind(n["params"]["event"]) == "turn_failed");
    });
  }

  TempDir tmp;
  ::qz::testing::ModelStub model;
  std::vector<std::string> env;
};

std::string dump_all(const std::vector<json::Value>& v) {
  std::string out;
  for (const auto& n : v) out += n.dump() + "\n";
  return out;
}

TEST_F(ServeOpencode, TwoChatsShareOneServerAndOneIsResumedByTheNextDaemon) {
  const fs::path data = tmp / "data";
  std::string first_id, second_id;
  {
    ServeProcess daemon(data, {}, std::nullopt, env);
    ASSERT_TRUE(daemon.wait_listening()) << daemon.out() << daemon.err();
    Peer c(connect_unix(data / "qz.sock"));
    first_id = create(c, tmp / "proj");
    ASSERT_FALSE(first_id.empty()) << daemon.err();
    const std::string first = "{\"session_id\":" + wire::json_string(first_id);
    Peer watcher(connect_unix(data / "qz.sock"));
    ASSERT_TRUE(watch(watcher, first, "w"));

    model.script({.text = {"Hello from", " the stub"}});
    auto live = turn(c, watcher, first, "hi");
    ASSERT_FALSE(live.empty()) << daemon.err();
    EXPECT_EQ(event_kind(live.back()["params"]["event"]), "turn_completed") << dump_all(live) << daemon.err();
    EXPECT_NE(dump_all(live).find("Hello from the stub"), std::string::npos) << dump_all(live);

    // A second chat in another folder runs on the same server.
    second_id = create(c, tmp / "proj2");
    ASSERT_FALSE(second_id.empty()) << daemon.err();
    const std::string second = "{\"session_id\":" + wire::json_string(second_id);
    Peer watcher2(connect_unix(data / "qz.sock"));
    ASSERT_TRUE(watch(watcher2, second, "w2"));
    model.script({.text = {"Second answer"}});
    auto live2 = turn(c, watcher2, second, "again");
    ASSERT_FALSE(live2.empty()) << daemon.err();
    EXPECT_EQ(event_kind(live2.back()["params"]["event"]), "turn_completed") << dump_all(live2);
    auto servers = settled_servers_of(tmp / "home");
    std::string listing;
    for (int pid : servers) {
      auto stat = sys::read_file("/proc/" + std::to_string(pid) + "/stat");
      auto cmd = sys::read_file("/proc/" + std::to_string(pid) + "/cmdline");
      listing += (stat.ok() ? *stat : "") + " | " + (cmd.ok() ? *cmd : "") + "\n";
    }
    EXPECT_EQ(servers.size(), 1u) << listing;

    // The first chat is archived; the second stays.
    auto archived = c.call("session.archive", first + "}");
    ASSERT_TRUE(archived.contains("result")) << archived.dump() << daemon.err();

    daemon.signal(SIGTERM);
    EXPECT_EQ(daemon.wait(), 0) << daemon.err();
    EXPECT_TRUE(eventually([&] { return opencode_servers_of(tmp / "home").empty(); }))
        << "the server outlived the daemon";
  }

  testing::clear_opencode_locks(tmp / "home");
  ServeProcess daemon(data, {}, std::nullopt, env);
  ASSERT_TRUE(daemon.wait_listening()) << daemon.out() << daemon.err();
  Peer c(connect_unix(data / "qz.sock"));
  const std::string second = "{\"session_id\":" + wire::json_string(second_id);
  auto items = c.call("session.items", second + ",\"before\":4294967295}");
  ASSERT_TRUE(items.contains("result")) << items.dump();
  EXPECT_NE(items["result"].dump().find("Second answer"), std::string::npos) << items.dump();
  // Resumed on its own OpenCode session: a new turn there carries the earlier exchange to the model.
  Peer watcher(connect_unix(data / "qz.sock"));
  ASSERT_TRUE(watch(watcher, second, "w"));
  model.script({.text = {"Resumed answer"}});
  auto live = turn(c, watcher, second, "after restart");
  ASSERT_FALSE(live.empty()) << daemon.err();
  EXPECT_EQ(event_kind(live.back()["params"]["event"]), "turn_completed") << dump_all(live) << daemon.err();
  auto turns = model.turns();
  ASSERT_FALSE(turns.empty());
  EXPECT_NE(turns.back().body.find("Second answer"), std::string::npos) << "the resumed session lost its history";
  daemon.signal(SIGTERM);
  EXPECT_EQ(daemon.wait(), 0) << daemon.err();
  EXPECT_TRUE(eventually([&] { return opencode_servers_of(tmp / "home").empty(); }));
}

// The shared server dies under a chat: the chat's turn fails, and the next chat the daemon makes starts a
// new server and runs on it.
TEST_F(ServeOpencode, ADeadServerIsReplacedForTheNextChat) {
  const fs::path data = tmp / "data";
  ServeProcess daemon(data, {}, std::nullopt, env);
  ASSERT_TRUE(daemon.wait_listening()) << daemon.out() << daemon.err();
  Peer c(connect_unix(data / "qz.sock"));
  const std::string first_id = create(c, tmp / "proj");
  ASSERT_FALSE(first_id.empty()) << daemon.err();
  const std::string first = "{\"session_id\":" + wire::json_string(first_id);
  Peer watcher(connect_unix(data / "qz.sock"));
  ASSERT_TRUE(watch(watcher, first, "w"));
  auto gate = std::make_shared<::qz::testing::StubGate>();
  model.script({.text = {"never", " finished"}, .gate = gate});
  auto prompted = c.call("session.prompt", first + R"(,"content":[{"type":"text","text":"hi"}]})");
  ASSERT_TRUE(prompted.contains("result")) << prompted.dump();
  watcher.notes_until(
      [](const json::Value& n) { return n["method"] == "event" && event_kind(n["params"]["event"]) == "item_delta"; });
  auto before = opencode_servers_of(tmp / "home");
  ASSERT_FALSE(before.empty());
  for (int pid : before) ::kill(pid, SIGKILL);
  // The daemon has seen the server die once the chat is told so: a killed process leaves /proc's listing
  // (as a zombie) before the daemon reaps it, and a chat made in between would still find the old server.
  auto failed = watcher.notes_until([](const json::Value& n) {
    return n["method"] == "event" && event_kind(n["params"]["event"]) == "notice" &&
           json::dump(n).find("exited unexpectedly") != std::string::npos;
  });
  ASSERT_FALSE(failed.empty()) << daemon.err();
  EXPECT_EQ(event_kind(failed.back()["params"]["event"]), "notice") << dump_all(failed);
  EXPECT_NE(dump_all(failed).find("\"turn_failed\""), std::string::npos) << dump_all(failed);
  gate->open();
  ASSERT_TRUE(eventually([&] { return opencode_servers_of(tmp / "home").empty(); }));

  const std::string second_id = create(c, tmp / "proj2");
  ASSERT_FALSE(second_id.empty()) << daemon.err();
  const std::string second = "{\"session_id\":" + wire::json_string(second_id);
  Peer watcher2(connect_unix(data / "qz.sock"));
  ASSERT_TRUE(watch(watcher2, second, "w2"));
  model.script({.text = {"On the new server"}});
  auto live = turn(c, watcher2, second, "again");
  ASSERT_FALSE(live.empty()) << daemon.err();
  EXPECT_EQ(event_kind(live.back()["params"]["event"]), "turn_completed") << dump_all(live) << daemon.err();
  EXPECT_NE(dump_all(live).find("On the new server"), std::string::npos) << dump_all(live);
  auto after = settled_servers_of(tmp / "home");
  ASSERT_EQ(after.size(), 1u);
  EXPECT_EQ(std::find(before.begin(), before.end(), after.front()), before.end());
  daemon.signal(SIGTERM);
  EXPECT_EQ(daemon.wait(), 0) << daemon.err();
  EXPECT_TRUE(eventually([&] { return opencode_servers_of(tmp / "home").empty(); }));
}

// The shared server dies between turns and mid-turn: the turn it cut off ends with its open answer, and each
// start of a new server for the chat brings back no item the chat's log already completed.
TEST_F(ServeOpencode, ARestartedServerCompletesNoLoggedItemAgain) {
  const fs::path data = tmp / "data";
  ServeProcess daemon(data, {}, std::nullopt, env);
  ASSERT_TRUE(daemon.wait_listening()) << daemon.out() << daemon.err();
  Peer c(connect_unix(data / "qz.sock"));
  const std::string id = create(c, tmp / "proj");
  ASSERT_FALSE(id.empty()) << daemon.err();
  const std::string chat = "{\"session_id\":" + wire::json_string(id);
  Peer watcher(connect_unix(data / "qz.sock"));
  ASSERT_TRUE(watch(watcher, chat, "w"));
  auto kill_server = [&] {
    auto running = opencode_servers_of(tmp / "home");
    ASSERT_FALSE(running.empty());
    for (int pid : running) ::kill(pid, SIGKILL);
    auto told = watcher.notes_until([](const json::Value& n) {
      return n["method"] == "event" && event_kind(n["params"]["event"]) == "agent_stopped";
    });
    ASSERT_FALSE(told.empty()) << daemon.err();
    ASSERT_TRUE(eventually([&] { return opencode_servers_of(tmp / "home").empty(); }));
  };

  model.script({.text = {"First answer"}});
  auto one = turn(c, watcher, chat, "one");
  ASSERT_EQ(event_kind(one.back()["params"]["event"]), "turn_completed") << dump_all(one) << daemon.err();
  kill_server();

  // The chat comes back on a new server, whose turn the next death cuts off while it streams.
  auto gate = std::make_shared<::qz::testing::StubGate>();
  model.script({.text = {"Cut", " off"}, .gate = gate});
  auto prompted = c.call("session.prompt", chat + R"(,"content":[{"type":"text","text":"two"}]})");
  ASSERT_TRUE(prompted.contains("result")) << prompted.dump() << daemon.err();
  watcher.notes_until(
      [](const json::Value& n) { return n["method"] == "event" && event_kind(n["params"]["event"]) == "item_delta"; });
  kill_server();
  gate->open();

  model.script({.text = {"Third answer"}});
  auto three = turn(c, watcher, chat, "three");
  ASSERT_EQ(event_kind(three.back()["params"]["event"]), "turn_completed") << dump_all(three) << daemon.err();

  auto lines = sys::read_file(data / "sessions" / id / "events.jsonl");
  ASSERT_TRUE(lines.ok());
  std::map<std::string, int> started, completed;
  std::vector<std::string> order;
  std::size_t from = 0;
  while (from < lines->size()) {
    auto end = lines->find('\n', from);
    if (end == std::string::npos) end = lines->size();
    auto e = json::parse(lines->substr(from, end - from));
    from = end + 1;
    if (!e.ok()) continue;
    const auto& payload = e.value()["payload"];
    const std::string type = payload.value("type", std::string());
    order.push_back(type);
    if (type == "item_started") ++started[payload["item_id"].get<std::string>()];
    if (type == "item_completed") ++completed[payload["item_id"].get<std::string>()];
  }
  for (const auto& [item, n] : completed) EXPECT_EQ(n, 1) << item << " completed " << n << " times\n" << *lines;
  for (const auto& [item, n] : started)
    EXPECT_EQ(completed[item], 1) << item << " started, completed " << completed[item] << " times";
  // The answer cut off ends before its turn.
  auto failed = std::find(order.begin(), order.end(), "turn_failed");
  ASSERT_NE(failed, order.end());
  EXPECT_EQ(*(failed - 1), "item_completed") << *lines;
  EXPECT_NE(lines->find(R"("content":[{"type":"text","text":"Cut"}])"), std::string::npos) << *lines;
  daemon.signal(SIGTERM);
  EXPECT_EQ(daemon.wait(), 0) << daemon.err();
  EXPECT_TRUE(eventually([&] { return opencode_servers_of(tmp / "home").empty(); }));
}

}  // namespace
}  // namespace qz
