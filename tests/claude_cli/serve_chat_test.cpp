// A Claude Code chat driven over a running `qz serve`'s socket against the real CLI. Offline and without an
// account: created, followed by a subscription, prompted (its turn fails for want of a sign-in), stopped by
// the idle reaper, brought live again on its own harness session, and found with its transcript by the
// next daemon on the same data dir. Signed in to the stand-in model service: answered turns with their own
// usage, a fork that carries the conversation, archived, and resumed by the next daemon. Killed right after
// it answered a prompt whose model request is still in flight: the next daemon finds the answered turn in
// the log, ends it, and serves only once nothing the killed one started still runs.

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "claude_cli/anthropic_stub.hpp"
#include "claude_cli/serve_peer.hpp"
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
using namespace serve_testing;

class ServeClaude : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!fs::exists(QZ_CLAUDE_CLI))
      GTEST_SKIP() << "the Claude Code CLI is not installed at " << QZ_CLAUDE_CLI << " (scripts/setup.sh installs it)";
    for (const char* d : {"home", "cfg", "proj", "data"}) fs::create_directories(tmp / d);
    const char* path = std::getenv("PATH");
    // The pinned CLI is the `claude` the daemon finds; its home and configuration are the test's own.
    env = {"PATH=" + fs::path(QZ_CLAUDE_CLI).parent_path().string() + (path ? std::string(":") + path : ""),
           "HOME=" + (tmp / "home").string(), "CLAUDE_CONFIG_DIR=" + (tmp / "cfg").string(),
           "CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC=1", "QZ_IDLE_REAP_SECS=2"};
  }

  // Creates a Claude Code chat on the project folder; its id, or "" when the daemon refused (the test has
  // failed).
  std::string create_chat(Peer& c, const ServeProcess& daemon, const std::string& more = "") {
    auto made = c.call("session.create", "{\"agent_id\":\"claude\",\"workspace_path\":" +
                                             wire::json_string((tmp / "proj").string()) + more + "}");
    EXPECT_TRUE(made.contains("result")) << made.dump() << daemon.err();
    if (!made.contains("result")) return {};
    EXPECT_EQ(made["result"]["session"]["agent_info"]["id"], "claude") << made.dump();
    return made["result"]["session"]["id"];
  }

  TempDir tmp;
  std::vector<std::string> env;
};

TEST_F(ServeClaude, AChatFailsItsTurnOfflineIsReapedResumedAndFoundAgainAfterARestart) {
  const fs::path data = tmp / "data";
  std::string id;
  {
    ServeProcess daemon(data, {}, std::nullopt, env);
    ASSERT_TRUE(daemon.wait_listening()) << daemon.out() << daemon.err();
    Peer c(connect_unix(data / "qz.sock"));
    id = create_chat(c, daemon);
    ASSERT_FALSE(id.empty());
    const std::string chat = "{\"session_id\":" + wire::json_string(id);
    const std::string conversation = id.substr(2);

    // Replay of what is logged, then live events, on a connection of its own.
    Peer watcher(connect_unix(data / "qz.sock"));
    auto attached = watcher.call("session.attach", chat + R"(,"subscription_id":"w","since_seq":0})");
    ASSERT_EQ(attached.dump(), R"({"id":1,"result":{"subscription_id":"w"}})") << daemon.err();
    auto replay = watcher.notes_until([](const json::Value&) { return true; });
    ASSERT_EQ(replay.size(), 1u);
    ASSERT_EQ(replay[0]["method"], "replay") << replay[0].dump();
    const std::uint64_t high_water = replay[0]["params"]["high_water_seq"];

    // Offline the CLI fails the turn with its sign-in text; the prompt itself is accepted.
    auto prompted = c.call("session.prompt", chat + R"(,"content":[{"type":"text","text":"hi"}]})");
    ASSERT_TRUE(prompted.contains("result")) << prompted.dump() << daemon.err();
    const std::string turn = prompted["result"]["turn_id"];
    auto live = until_turn_end(watcher);
    ASSERT_FALSE(live.empty()) << daemon.err();
    std::string shown;
    for (const auto& n : live) {
      ASSERT_EQ(n["method"], "event") << n.dump();
      EXPECT_GT(n["params"]["seq"].get<std::uint64_t>(), high_water) << n.dump();
      shown += n.dump() + "\n";
    }
    const auto& failed = live.back()["params"]["event"];
    ASSERT_EQ(event_kind(failed), "turn_failed") << shown;
    EXPECT_EQ(failed["payload"]["turn"], turn) << shown;
    EXPECT_EQ(failed["payload"]["error"], "Not logged in · Please run /login") << shown;
    EXPECT_NE(shown.find(R"("payload":{"type":"error","message":"Not logged in · Please run /login")"),
              std::string::npos)
        << shown;

    // Nobody watching and nothing running: the reaper stops the CLI.
    auto first = cli_children(conversation);
    ASSERT_EQ(first.size(), 1u) << daemon.err();
    EXPECT_EQ(watcher.call("session.detach", R"({"subscription_id":"w"})").dump(), R"({"id":2,"result":{}})");
    ASSERT_TRUE(eventually([&] { return gone(first[0].first); })) << daemon.err();

    // Brought live again on the chat's own conversation.
    auto restarted = c.call("session.restart", chat + "}");
    ASSERT_TRUE(restarted.contains("result")) << restarted.dump() << daemon.err();
    EXPECT_EQ(restarted["result"]["session"]["id"], id);
    auto resumed = cli_children(conversation);
    ASSERT_EQ(resumed.size(), 1u) << daemon.err();
    EXPECT_NE(resumed[0].first, first[0].first);
    EXPECT_NE(resumed[0].second.find("--resume " + conversation), std::string::npos) << resumed[0].second;
    auto page = c.call("session.events", chat + R"(,"after_seq":0})");
    // The restart is on record once, after the failed turn; the reaper's stop is quiet.
    std::vector<std::string> kinds;
    for (const auto& e : page["result"]["events"]) kinds.push_back(event_kind(e));
    const auto joined = [&kinds] {
      std::string out;
      for (const auto& k : kinds) out += k + " ";
      return out;
    };
    EXPECT_EQ(std::count(kinds.begin(), kinds.end(), "agent_started"), 1) << joined();
    EXPECT_EQ(std::count(kinds.begin(), kinds.end(), "agent_stopped"), 0) << joined();
    EXPECT_GT(std::find(kinds.begin(), kinds.end(), "agent_started") - kinds.begin(),
              std::find(kinds.begin(), kinds.end(), "turn_failed") - kinds.begin())
        << joined();

    daemon.signal(SIGTERM);
    EXPECT_EQ(daemon.wait(), 0) << daemon.err();
    EXPECT_TRUE(eventually([&] { return gone(resumed[0].first); }));
  }

  // The next daemon on the same data dir lists the chat and pages its transcript.
  ServeProcess daemon(data, {}, std::nullopt, env);
  ASSERT_TRUE(daemon.wait_listening()) << daemon.out() << daemon.err();
  Peer c(connect_unix(data / "qz.sock"));
  auto listed = c.call("session.list", "{}");
  ASSERT_EQ(listed["result"]["sessions"].size(), 1u) << listed.dump();
  EXPECT_EQ(listed["result"]["sessions"][0]["id"], id);
  auto items = c.call("session.items", "{\"session_id\":" + wire::json_string(id) + ",\"before\":4294967295}");
  ASSERT_TRUE(items.contains("result")) << items.dump();
  const std::string transcript = items["result"].dump();
  EXPECT_NE(transcript.find("\"text\":\"hi\""), std::string::npos) << transcript;
  EXPECT_NE(transcript.find("Not logged in"), std::string::npos) << transcript;
  EXPECT_TRUE(cli_children(id.substr(2)).empty()) << "nothing runs until the chat is used";
  // Its harness session id was kept: this daemon, too, resumes the same conversation.
  auto restarted = c.call("session.restart", "{\"session_id\":" + wire::json_string(id) + "}");
  ASSERT_TRUE(restarted.contains("result")) << restarted.dump() << daemon.err();
  auto resumed = cli_children(id.substr(2));
  ASSERT_EQ(resumed.size(), 1u) << daemon.err();
  EXPECT_NE(resumed[0].second.find("--resume " + id.substr(2)), std::string::npos) << resumed[0].second;
  daemon.signal(SIGTERM);
  EXPECT_EQ(daemon.wait(), 0) << daemon.err();
  EXPECT_TRUE(eventually([&] { return gone(resumed[0].first); }));
}

TEST_F(ServeClaude, ASignedInChatAnswersForksIsArchivedAndResumesAfterARestart) {
  qz::testing::AnthropicStub model;
  for (const auto& [k, v] : model.env()) env.push_back(k + "=" + v);
  const fs::path data = tmp / "data";
  // The events of the turn under way up to its end: the end event and the events shown as text.
  const auto turn_of = [](Peer& watcher) {
    auto live = until_turn_end(watcher);
    std::string shown;
    for (const auto& n : live) shown += n.dump() + "\n";
    return std::pair{live.empty() ? json::Value() : live.back()["params"]["event"]["payload"], shown};
  };
  std::string id;
  {
    ServeProcess daemon(data, {}, std::nullopt, env);
    ASSERT_TRUE(daemon.wait_listening()) << daemon.out() << daemon.err();
    Peer c(connect_unix(data / "qz.sock"));
    id = create_chat(c, daemon);
    ASSERT_FALSE(id.empty());
    const std::string chat = "{\"session_id\":" + wire::json_string(id);
    Peer watcher(connect_unix(data / "qz.sock"));
    ASSERT_TRUE(watcher.call("session.attach", chat + R"(,"subscription_id":"w"})").contains("result"));

    // Two answered turns, each with its own usage although the CLI's figures add up.
    for (const std::uint64_t input : {100u, 250u}) {
      auto reply = qz::testing::ModelReply::text("answer after " + std::to_string(input));
      reply.input_tokens = input;
      model.push(reply);
      auto prompted = c.call("session.prompt", chat + R"(,"content":[{"type":"text","text":"hi"}]})");
      ASSERT_TRUE(prompted.contains("result")) << prompted.dump() << daemon.err();
      auto [end, shown] = turn_of(watcher);
      ASSERT_EQ(end.value("type", ""), "turn_completed") << shown << daemon.err();
      EXPECT_EQ(end["turn"], prompted["result"]["turn_id"]) << shown;
      EXPECT_EQ(end["usage"]["input"], input) << shown;
      EXPECT_NE(shown.find("answer after " + std::to_string(input)), std::string::npos) << shown;
    }

    // A fork goes on from the conversation so far.
    auto forked = c.call("session.fork", chat + "}");
    ASSERT_TRUE(forked.contains("result")) << forked.dump() << daemon.err();
    const std::string fork_id = forked["result"]["session"]["id"];
    ASSERT_NE(fork_id, id);
    const std::string fork_chat = "{\"session_id\":" + wire::json_string(fork_id);
    Peer fork_watcher(connect_unix(data / "qz.sock"));
    ASSERT_TRUE(fork_watcher.call("session.attach", fork_chat + R"(,"subscription_id":"f"})").contains("result"));
    const std::size_t before_fork = model.agent_request_count();
    model.push(qz::testing::ModelReply::text("forked answer"));
    ASSERT_TRUE(c.call("session.prompt", fork_chat + R"(,"content":[{"type":"text","text":"and the fork?"}]})")
                    .contains("result"));
    auto [fork_end, fork_shown] = turn_of(fork_watcher);
    ASSERT_EQ(fork_end.value("type", ""), "turn_completed") << fork_shown << daemon.err();
    ASSERT_GT(model.agent_request_count(), before_fork);
    EXPECT_NE(json::dump(model.agent_requests()[before_fork]["messages"]).find("answer after 250"), std::string::npos);

    // The fork is archived: its CLI ends.
    ASSERT_TRUE(c.call("session.archive", fork_chat + "}").contains("result")) << daemon.err();
    EXPECT_TRUE(eventually([&] { return cli_children(fork_id.substr(2)).empty(); })) << daemon.err();

    daemon.signal(SIGTERM);
    EXPECT_EQ(daemon.wait(), 0) << daemon.err();
  }

  // The next daemon resumes the conversation: the model sees the earlier answers.
  ServeProcess daemon(data, {}, std::nullopt, env);
  ASSERT_TRUE(daemon.wait_listening()) << daemon.out() << daemon.err();
  Peer c(connect_unix(data / "qz.sock"));
  const std::string chat = "{\"session_id\":" + wire::json_string(id);
  ASSERT_TRUE(c.call("session.restart", chat + "}").contains("result")) << daemon.err();
  Peer watcher(connect_unix(data / "qz.sock"));
  ASSERT_TRUE(watcher.call("session.attach", chat + R"(,"subscription_id":"w"})").contains("result"));
  const std::size_t before = model.agent_request_count();
  model.push(qz::testing::ModelReply::text("resumed answer"));
  ASSERT_TRUE(
      c.call("session.prompt", chat + R"(,"content":[{"type":"text","text":"still there?"}]})").contains("result"));
  auto [end, shown] = turn_of(watcher);
  ASSERT_EQ(end.value("type", ""), "turn_completed") << shown << daemon.err();
  EXPECT_EQ(end["usage"]["input"], 100) << shown;
  ASSERT_GT(model.agent_request_count(), before);
  const std::string sent = json::dump(model.agent_requests()[before]["messages"]);
  EXPECT_NE(sent.find("answer after 100"), std::string::npos);
  EXPECT_NE(sent.find("answer after 250"), std::string::npos);
  EXPECT_EQ(sent.find("forked answer"), std::string::npos);
  daemon.signal(SIGTERM);
  EXPECT_EQ(daemon.wait(), 0) << daemon.err();
}

// An edit allowed for the session switches the chat's CLI to accepting edits: the client is told, and the
// CLI the restart brings up goes on in that mode instead of its default one.
TEST_F(ServeClaude, AChatRestartedAfterItsCliSwitchedModeGoesOnInThatMode) {
  qz::testing::AnthropicStub model;
  for (const auto& [k, v] : model.env()) env.push_back(k + "=" + v);
  const fs::path data = tmp / "data";
  std::ofstream(tmp / "proj" / "f.txt") << "a\nb\nc\n";
  ServeProcess daemon(data, {}, std::nullopt, env);
  ASSERT_TRUE(daemon.wait_listening()) << daemon.out() << daemon.err();
  Peer c(connect_unix(data / "qz.sock"));
  const std::string id = create_chat(c, daemon, R"(,"approval_mode":"ask")");
  ASSERT_FALSE(id.empty());
  const std::string chat = "{\"session_id\":" + wire::json_string(id);
  Peer watcher(connect_unix(data / "qz.sock"));
  ASSERT_TRUE(watcher.call("session.attach", chat + R"(,"subscription_id":"w"})").contains("result"));
  const auto edit = [&](const std::string& use, const std::string& from, const std::string& to) {
    json::Value input = json::Value::object(
        {{"file_path", (tmp / "proj" / "f.txt").string()}, {"old_string", from}, {"new_string", to}});
    model.push(qz::testing::ModelReply::tool(use, "Edit", input));
    model.push(qz::testing::ModelReply::text("edited"));
    return c.call("session.prompt", chat + R"(,"content":[{"type":"text","text":"edit it"}]})");
  };
  const auto shown = [](const std::vector<json::Value>& notes) {
    std::string out;
    for (const auto& n : notes) out += n.dump() + "\n";
    return out;
  };

  ASSERT_TRUE(edit("toolu_1", "b", "B").contains("result")) << daemon.err();
  auto asked = watcher.notes_until([](const json::Value& n) {
    return n["method"] == "event" && event_kind(n["params"]["event"]) == "approval_requested";
  });
  ASSERT_FALSE(asked.empty()) << daemon.err();
  const std::string approval = asked.back()["params"]["event"]["payload"]["request"]["id"];
  auto answered = c.call("approval.respond", R"({"approval_id":)" + wire::json_string(approval) +
                                                 R"(,"decision":{"type":"allow","scope":{"type":"session"}}})");
  ASSERT_TRUE(answered.contains("result")) << answered.dump() << daemon.err();
  auto first = until_turn_end(watcher);
  ASSERT_FALSE(first.empty()) << daemon.err();
  ASSERT_EQ(event_kind(first.back()["params"]["event"]), "turn_completed") << shown(first);
  EXPECT_NE(
      shown(first).find(R"("payload":{"type":"notice","level":"info","message":"permission mode is now acceptEdits"})"),
      std::string::npos)
      << shown(first);

  // Nobody watching and nothing running: the reaper stops the CLI; the restart brings up another.
  auto first_cli = cli_children(id.substr(2));
  ASSERT_EQ(first_cli.size(), 1u) << daemon.err();
  ASSERT_TRUE(watcher.call("session.detach", R"({"subscription_id":"w"})").contains("result"));
  ASSERT_TRUE(eventually([&] { return gone(first_cli[0].first); })) << daemon.err();
  auto restarted = c.call("session.restart", chat + "}");
  ASSERT_TRUE(restarted.contains("result")) << restarted.dump() << daemon.err();
  auto resumed = cli_children(id.substr(2));
  ASSERT_EQ(resumed.size(), 1u) << daemon.err();
  EXPECT_NE(resumed[0].second.find("--resume " + id.substr(2)), std::string::npos) << resumed[0].second;
  EXPECT_NE(resumed[0].second.find("--permission-mode acceptEdits"), std::string::npos) << resumed[0].second;
  ASSERT_TRUE(watcher.call("session.attach", chat + R"(,"subscription_id":"w2"})").contains("result"));
  ASSERT_TRUE(edit("toolu_2", "c", "C").contains("result")) << daemon.err();
  auto second = until_turn_end(watcher);
  ASSERT_FALSE(second.empty()) << daemon.err();
  EXPECT_EQ(event_kind(second.back()["params"]["event"]), "turn_completed") << shown(second);
  EXPECT_EQ(shown(second).find("approval_requested"), std::string::npos) << shown(second);
  EXPECT_EQ(shown(second).find("permission mode is now"), std::string::npos) << shown(second);
  auto text = sys::read_file(tmp / "proj" / "f.txt");
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(*text, "a\nB\nC\n");
  daemon.signal(SIGTERM);
  EXPECT_EQ(daemon.wait(), 0) << daemon.err();
}

// A background agent's report wakes the CLI, which asks the model again with no prompt of the user's: the
// daemon keeps that wake-up as a turn, on record and in the chat's state, like any other.
TEST_F(ServeClaude, AWakeUpTheCliStartsOnItsOwnIsKeptAsATurn) {
  qz::testing::AnthropicStub model;
  for (const auto& [k, v] : model.env()) env.push_back(k + "=" + v);
  const fs::path data = tmp / "data";
  ServeProcess daemon(data, {}, std::nullopt, env);
  ASSERT_TRUE(daemon.wait_listening()) << daemon.out() << daemon.err();
  Peer c(connect_unix(data / "qz.sock"));
  const std::string id = create_chat(c, daemon);
  ASSERT_FALSE(id.empty());
  const std::string chat = "{\"session_id\":" + wire::json_string(id);
  Peer watcher(connect_unix(data / "qz.sock"));
  ASSERT_TRUE(watcher.call("session.attach", chat + R"(,"subscription_id":"w"})").contains("result"));

  json::Value task = json::Value::object({{"description", "look around"},
                                          {"prompt", "Say what you see."},
                                          {"subagent_type", "general-purpose"},
                                          {"run_in_background", true}});
  model.push(qz::testing::ModelReply::tool("toolu_task", "Task", task));
  qz::testing::ModelReply sub = qz::testing::ModelReply::text("the sub-agent saw a tree");
  sub.when = "Say what you see.";
  model.push(sub);
  // The main agent's next answer waits until the sub-agent has reported, so the prompted turn ends with no
  // agent left running and the report's wake-up comes after it, as a turn of the CLI's own.
  qz::testing::ModelReply runs = qz::testing::ModelReply::text("main agent: it runs");
  runs.deltas = 2;
  runs.gate = std::make_shared<qz::testing::StubGate>();
  model.push(runs);
  model.push(qz::testing::ModelReply::text("main agent: all done"));
  auto prompted = c.call("session.prompt", chat + R"(,"content":[{"type":"text","text":"delegate this"}]})");
  ASSERT_TRUE(prompted.contains("result")) << prompted.dump() << daemon.err();
  std::string shown;
  auto reported = watcher.notes_until([&](const json::Value& n) {
    shown += n.dump().substr(0, 400) + "\n";
    return n["method"] == "event" && event_kind(n["params"]["event"]) == "item_completed" &&
           n.dump().find("the sub-agent saw a tree") != std::string::npos;
  });
  runs.gate->open();
  ASSERT_FALSE(reported.empty()) << shown << daemon.err();

  // Up to the end of the turn that holds the main agent's last answer.
  std::map<std::string, std::string> turn_of_item;
  std::vector<std::string> started;
  for (const auto& n : reported)
    if (n["method"] == "event" && event_kind(n["params"]["event"]) == "turn_started")
      started.push_back(n["params"]["event"]["payload"].value("turn", ""));
  std::string last_turn;
  bool answered = false;
  auto notes = watcher.notes_until([&](const json::Value& n) {
    if (n["method"] != "event") return false;
    const json::Value& p = n["params"]["event"]["payload"];
    shown += n.dump().substr(0, 400) + "\n";
    const std::string k = p.value("type", "");
    if (k == "turn_started") started.push_back(p.value("turn", ""));
    if (k == "item_started") turn_of_item[p.value("item_id", "")] = p.value("turn", "");
    if (k == "item_completed" && p.dump().find("main agent: all done") != std::string::npos) {
      answered = true;
      last_turn = turn_of_item[p.value("item_id", "")];
    }
    return answered && (k == "turn_completed" || k == "turn_failed") && p.value("turn", "") == last_turn;
  });
  ASSERT_TRUE(answered) << shown << daemon.err();
  ASSERT_FALSE(notes.empty());
  const json::Value& end = notes.back()["params"]["event"];
  ASSERT_EQ(event_kind(end), "turn_completed") << shown;
  ASSERT_FALSE(last_turn.empty()) << shown;
  EXPECT_NE(std::find(started.begin(), started.end(), last_turn), started.end()) << shown;
  EXPECT_TRUE(end["payload"]["usage"].is_object()) << shown;
  // The prompted turn and the wake-up are two turns.
  EXPECT_EQ(started.size(), 2u) << shown;
  EXPECT_NE(last_turn, prompted["result"]["turn_id"].get<std::string>()) << shown;

  // On record: every turn started is ended, and the chat is idle with its attention on that last end.
  auto page = c.call("session.events", chat + R"(,"after_seq":0})");
  std::size_t starts = 0, ends = 0;
  for (const auto& e : page["result"]["events"]) {
    starts += event_kind(e) == "turn_started";
    ends += event_kind(e) == "turn_completed" || event_kind(e) == "turn_failed";
  }
  EXPECT_EQ(starts, ends) << page.dump();
  EXPECT_EQ(starts, started.size()) << page.dump();
  auto got = c.call("session.get", chat + "}");
  ASSERT_TRUE(got.contains("result")) << got.dump();
  EXPECT_EQ(got["result"]["session"]["state"], "idle") << got.dump();
  EXPECT_EQ(got["result"]["session"]["attention_seq"], end["seq"]) << got.dump() << "\n" << shown;
  daemon.signal(SIGTERM);
  EXPECT_EQ(daemon.wait(), 0) << daemon.err();
}

// Whether `pid` runs: a zombie has ended.
bool running(std::int32_t pid) {
  const std::string stat = qz::testing::read_file("/proc/" + std::to_string(pid) + "/stat");
  const auto paren = stat.rfind(')');
  return paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] != 'Z' && stat[paren + 2] != 'X';
}

// Every running process descended from `root`, the root itself left out.
std::vector<std::int32_t> descendants(std::int32_t root) {
  std::map<std::int32_t, std::int32_t> parent;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename();
    if (name.empty() || !std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; })) continue;
    const std::string stat = qz::testing::read_file(entry.path() / "stat");
    const auto paren = stat.rfind(')');
    if (paren == std::string::npos) continue;
    std::istringstream rest(stat.substr(paren + 2));
    char state = 0;
    std::int32_t ppid = 0;
    rest >> state >> ppid;
    if (state != 'Z') parent[std::stoi(name)] = ppid;
  }
  std::vector<std::int32_t> out;
  for (const auto& [pid, ppid] : parent) {
    for (std::int32_t up = ppid; up > 1; up = parent.contains(up) ? parent[up] : 0)
      if (up == root) {
        out.push_back(pid);
        break;
      }
  }
  return out;
}

// The chat is resumed by the prompt, so its turn waits behind the check of the chat's goal the adapter sends
// the CLI first.
TEST_F(ServeClaude, ADaemonKilledRightAfterAnsweringAPromptLeavesTheTurnLoggedAndNothingRunning) {
  qz::testing::AnthropicStub model;
  for (const auto& [k, v] : model.env()) env.push_back(k + "=" + v);
  const fs::path data = tmp / "data";
  std::string id, turn;
  {
    ServeProcess daemon(data, {}, std::nullopt, env);
    ASSERT_TRUE(daemon.wait_listening()) << daemon.out() << daemon.err();
    Peer c(connect_unix(data / "qz.sock"));
    id = create_chat(c, daemon);
    ASSERT_FALSE(id.empty());
    Peer watcher(connect_unix(data / "qz.sock"));
    ASSERT_TRUE(
        watcher.call("session.attach", "{\"session_id\":" + wire::json_string(id) + R"(,"subscription_id":"w"})")
            .contains("result"));
    auto prompted = c.call("session.prompt", "{\"session_id\":" + wire::json_string(id) +
                                                 R"(,"content":[{"type":"text","text":"first"}]})");
    ASSERT_TRUE(prompted.contains("result")) << prompted.dump() << daemon.err();
    ASSERT_FALSE(until_turn_end(watcher).empty()) << daemon.err();
    daemon.signal(SIGTERM);
    ASSERT_EQ(daemon.wait(), 0) << daemon.err();
  }
  // The next turn's model request waits for ever: the CLI stays busy with it after the daemon is gone.
  auto held = std::make_shared<qz::testing::StubGate>();
  auto reply = qz::testing::ModelReply::text("too late");
  reply.held = held;
  model.push(reply);
  const std::size_t asked = model.agent_request_count();
  std::vector<std::int32_t> left;
  {
    ServeProcess daemon(data, {}, std::nullopt, env);
    ASSERT_TRUE(daemon.wait_listening()) << daemon.out() << daemon.err();
    Peer c(connect_unix(data / "qz.sock"));
    auto prompted = c.call("session.prompt",
                           "{\"session_id\":" + wire::json_string(id) + R"(,"content":[{"type":"text","text":"hi"}]})");
    // Killed as soon as the answer is in.
    daemon.signal(SIGSTOP);
    ASSERT_TRUE(prompted.contains("result")) << prompted.dump() << daemon.err();
    turn = prompted["result"]["turn_id"];
    left = descendants(daemon.pid());
    daemon.signal(SIGKILL);
    EXPECT_EQ(daemon.wait(), 128 + SIGKILL);
  }
  ASSERT_FALSE(left.empty());
  ASSERT_TRUE(eventually([&] { return model.agent_request_count() > asked; }));
  ASSERT_TRUE(std::any_of(left.begin(), left.end(), running)) << "the CLI ended with the daemon by itself";

  ServeProcess daemon(data, {}, std::nullopt, env);
  ASSERT_TRUE(daemon.wait_listening()) << daemon.out() << daemon.err();
  for (std::int32_t pid : left)
    EXPECT_FALSE(running(pid)) << pid << " " << qz::testing::read_file("/proc/" + std::to_string(pid) + "/cmdline");
  held->open();
  // The answered turn is on record, ended by the start that found it open.
  Peer c(connect_unix(data / "qz.sock"));
  auto page = c.call("session.events", "{\"session_id\":" + wire::json_string(id) + R"(,"after_seq":0})");
  ASSERT_TRUE(page.contains("result")) << page.dump();
  std::vector<std::string> of_turn;
  for (const auto& e : page["result"]["events"])
    if (e["payload"].value("turn", "") == turn)
      of_turn.push_back(event_kind(e) + " " + e["payload"].value("error", ""));
  EXPECT_EQ(of_turn, (std::vector<std::string>{"turn_started ", "turn_failed the daemon stopped during this turn"}))
      << page.dump();
  daemon.signal(SIGTERM);
  EXPECT_EQ(daemon.wait(), 0) << daemon.err();
}

}  // namespace
}  // namespace qz
