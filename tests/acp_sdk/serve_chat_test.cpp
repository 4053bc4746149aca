// An ACP chat driven over a running `qz serve`'s socket against the SDK agent: created by its "acp:"
// command, watched, prompted through a permission request answered over the socket and reopened after a
// daemon restart by loading the agent's own session; a second chat is archived and its agent stops. A daemon
// killed inside a turn or right after one brings the chat back whole at its next start.

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "common/proc_helpers.hpp"
#include "common/temp_dir.hpp"
#include "daemon/server/serve_peer.hpp"
#include "daemon/server/serve_process.hpp"
#include "daemon/wire/frames.hpp"

namespace qz {
namespace {

namespace fs = std::filesystem;
using testing::connect_unix;
using testing::eventually;
using testing::Peer;
using testing::ServeProcess;
using testing::TempDir;

using server::testing::event_kind;

// Accepts both ways a turn can end, so that a wait also stops at a failed turn and the caller can
// report it; callers check afterwards which of the two it was. The method is tested first because
// other notes, such as "replay", are not events.
bool ends_turn(const json::Value& n) {
  return n["method"] == "event" &&
         (event_kind(n["params"]["event"]) == "turn_failed" || event_kind(n["params"]["event"]) == "turn_completed");
}

// The agent's received session requests, from its log.
std::vector<std::string> methods_in(const fs::path& log) {
  std::vector<std::string> out;
  std::ifstream in(log);
  std::string line;
  // A line that does not parse, such as one the agent is still writing, is left out, and a log
  // that does not exist yet gives an empty list. That lets callers poll the file while the agent
  // runs.
  while (std::getline(in, line))
    if (auto v = json::parse(line); v.ok()) out.push_back(v.value()["method"]);
  return out;
}

// Kills the agents that logged to `log`: those of a killed daemon are not the test's to keep.
void kill_agents_of(const fs::path& log) {
  // A daemon ended by SIGKILL has no chance to stop its children, so their process ids are taken
  // from the "started" entries that the agents wrote themselves.
  std::ifstream in(log);
  std::string line;
  while (std::getline(in, line))
    if (auto v = json::parse(line); v.ok() && v.value()["method"] == "started")
      ::kill(v.value()["params"]["pid"].get<pid_t>(), SIGKILL);
}

// Whether a process runs whose command line names `log` (the agents' --log).
bool running_with(const fs::path& log) {
  // With the error code given, a /proc that cannot be opened yields an empty walk instead of an
  // exception.
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc", ec)) {
    const std::string s = qz::testing::proc_file(e.path() / "cmdline");
    // The log path works as the mark of one agent because it lies in the test's own temporary
    // folder and is passed to the agent inside a single argument, --log=path.
    if (s.find(log.string()) != std::string::npos) return true;
  }
  return false;
}

// Gives each test a temporary folder and the environment for its daemons. The folder outlives each
// ServeProcess, which is what lets a test end one daemon and start another on the same data to see
// what was kept.
class ServeAcp : public ::testing::Test {
 protected:
  // Without the SDK the test is skipped before anything is set up. HOME points into the temporary
  // folder, so the daemon and its agents do not work with the real home of whoever runs the tests.
  void SetUp() override {
    if (!fs::exists(QZ_ACP_SDK))
      GTEST_SKIP() << "the ACP SDK is not installed at " << QZ_ACP_SDK << " (scripts/setup.sh)";
    for (const char* d : {"home", "proj", "data"}) fs::create_directories(tmp / d);
    env = {"HOME=" + (tmp / "home").string(), std::string("QZ_ACP_SDK=") + QZ_ACP_SDK};
  }
  // A chat of `agent` on the project folder, with `more` members in the request: its session record, or
  // null (the test has failed).
  json::Value create(Peer& c, const ServeProcess& daemon, const std::string& agent, const std::string& more = "") {
    // `more` is pasted in after the agent id, so it has to start with a comma, as in
    // ,"approval_mode":"ask"; empty, it leaves a valid request.
    auto made = c.call("session.create", "{\"agent_id\":" + wire::json_string(agent) + more +
                                             ",\"workspace_path\":" + wire::json_string((tmp / "proj").string()) + "}");
    EXPECT_TRUE(made.contains("result")) << made.dump() << daemon.err();
    // A failed EXPECT in a helper does not stop the test that called it, so null is handed back
    // and callers assert on it before they use the record.
    return made.contains("result") ? made["result"]["session"] : json::Value();
  }
  // Subscribes `watcher` to the chat (`chat`: its params up to the id) from its first event, past the replay.
  static void watch(Peer& watcher, const std::string& chat) {
    // `chat` is an object left open, {"session_id":"..." without its closing brace; the rest of
    // the members and the brace are added here, as at the other calls that use such a string.
    auto attached = watcher.call("session.attach", chat + R"(,"subscription_id":"w","since_seq":0})");
    EXPECT_TRUE(attached.contains("result")) << attached.dump();
    // Reading up to the replay note here keeps it out of the caller's next wait, which then sees
    // only what follows it.
    watcher.notes_until([](const json::Value& n) { return n["method"] == "replay"; });
  }

  TempDir tmp;
  std::vector<std::string> env;
};

// Two daemons run one after the other on the same data folder. The first takes a chat through a
// permission turn and archives a second chat; the next must show the stored transcript and carry
// the first chat on.
TEST_F(ServeAcp, APermissionTurnThenALoadAfterARestartBesideAnArchivedChat) {
  const fs::path data = tmp / "data";
  const fs::path agent_log = tmp / "agent.log";
  const std::string agent = std::string("acp:node ") + QZ_ACP_AGENT + " --load --log=" + agent_log.string();
  std::string id;
  {
    // The inner scope ends the first daemon and its connections before another is started on the
    // same folder; only `id` is carried over.
    ServeProcess daemon(data, {}, std::nullopt, env);
    ASSERT_TRUE(daemon.wait_listening()) << daemon.out() << daemon.err();
    Peer c(connect_unix(data / "qz.sock"));
    // This is the chat whose turn asks for permission, so it is created in the "ask" mode; the
    // other chat only speaks and names no mode.
    auto made = create(c, daemon, agent, R"(,"approval_mode":"ask")");
    ASSERT_FALSE(made.is_null());
    id = made["id"];
    EXPECT_EQ(made["agent_info"]["id"], agent) << made.dump();
    const std::string chat = "{\"session_id\":" + wire::json_string(id);

    // The events are read on a connection of their own, apart from the one that makes the calls.
    // It also shows that an approval answered by one client is seen by another.
    Peer watcher(connect_unix(data / "qz.sock"));
    watch(watcher, chat);

    auto prompted = c.call(
        "session.prompt",
        chat + R"(,"content":[{"type":"text","text":"say:hello;tool:t1:read:notes;tool_done:t1;permission:p1"}]})");
    ASSERT_TRUE(prompted.contains("result")) << prompted.dump() << daemon.err();
    const std::string turn = prompted["result"]["turn_id"];
    // The wait ends with the matching note as its last element, which is why the approval id below
    // is taken from asked.back().
    auto asked = watcher.notes_until([](const json::Value& n) {
      return n["method"] == "event" && event_kind(n["params"]["event"]) == "approval_requested";
    });
    ASSERT_FALSE(asked.empty()) << daemon.err();
    // The kind is checked again before the id is read: if the wait ended without a match, the test
    // stops here with the last note in its message.
    ASSERT_EQ(event_kind(asked.back()["params"]["event"]), "approval_requested")
        << asked.back().dump() << daemon.out() << daemon.err();
    const std::string approval = asked.back()["params"]["event"]["payload"]["request"]["id"];
    auto answered = c.call("approval.respond", "{\"approval_id\":" + wire::json_string(approval) +
                                                   R"(,"decision":{"type":"allow","scope":{"type":"once"}}})");
    ASSERT_TRUE(answered.contains("result")) << answered.dump() << daemon.err();
    auto live = watcher.notes_until(ends_turn);
    ASSERT_FALSE(live.empty()) << daemon.err();
    std::string shown;
    // All notes of the rest of the turn are joined, so the checks below do not depend on which
    // note carries which text.
    for (const auto& n : live) shown += n.dump() + "\n";
    EXPECT_EQ(event_kind(live.back()["params"]["event"]), "turn_completed") << shown;
    EXPECT_EQ(live.back()["params"]["event"]["payload"]["turn"], turn);
    // The agent's text is itself JSON inside a JSON string, so its quotes appear escaped in the
    // dump and the pattern has to contain the backslashes.
    EXPECT_NE(shown.find(R"(permission={\"outcome\":\"selected\",\"optionId\":\"yes\"})"), std::string::npos) << shown;
    EXPECT_NE(shown.find(R"("decision_summary":"allow-once")"), std::string::npos) << shown;

    // A second chat, archived: its agent stops.
    const fs::path other_log = tmp / "other.log";
    auto other = create(c, daemon, std::string("acp:node ") + QZ_ACP_AGENT + " --log=" + other_log.string());
    ASSERT_FALSE(other.is_null());
    const std::string other_chat = "{\"session_id\":" + wire::json_string(other["id"].get<std::string>());
    ASSERT_TRUE(
        c.call("session.prompt", other_chat + R"(,"content":[{"type":"text","text":"say:bye"}]})").contains("result"));
    // The log is written by another process, so it is polled until the agent has received its
    // first requests.
    ASSERT_TRUE(eventually([&] { return methods_in(other_log).size() >= 3; }));
    // Seeing the agent run before the archive gives the later check its meaning; otherwise an
    // agent that never started would pass as a stopped one.
    ASSERT_TRUE(running_with(other_log)) << "the archived chat's agent was running";
    auto archived = c.call("session.archive", other_chat + "}");
    ASSERT_TRUE(archived.contains("result")) << archived.dump() << daemon.err();
    EXPECT_TRUE(eventually([&] { return !running_with(other_log); })) << "archiving stops the agent";
    // SIGTERM asks for an orderly stop, which must end with exit code 0.
    daemon.signal(SIGTERM);
    EXPECT_EQ(daemon.wait(), 0) << daemon.err();
  }
  // No agent outlives the daemon that started it.
  ASSERT_TRUE(eventually([&] { return !running_with(agent_log); }));

  ServeProcess daemon(data, {}, std::nullopt, env);
  ASSERT_TRUE(daemon.wait_listening()) << daemon.out() << daemon.err();
  Peer c(connect_unix(data / "qz.sock"));
  const std::string chat = "{\"session_id\":" + wire::json_string(id);
  // The transcript is read before session.restart, so "hello" has to come from what the first
  // daemon stored. The bound 4294967295 is the largest unsigned 32-bit value and lies beyond the
  // few items of this chat.
  auto items = c.call("session.items", chat + ",\"before\":4294967295}");
  ASSERT_TRUE(items.contains("result")) << items.dump();
  EXPECT_NE(items["result"].dump().find("hello"), std::string::npos) << items.dump();
  auto restarted = c.call("session.restart", chat + "}");
  ASSERT_TRUE(restarted.contains("result")) << restarted.dump() << daemon.err();
  // The log is read once, without polling: the load must have reached the agent by the time
  // session.restart returns.
  auto methods = methods_in(agent_log);
  EXPECT_EQ(std::count(methods.begin(), methods.end(), "session/load"), 1) << "the agent's own session is loaded again";
  auto prompted = c.call("session.prompt", chat + R"(,"content":[{"type":"text","text":"say:back"}]})");
  ASSERT_TRUE(prompted.contains("result")) << prompted.dump() << daemon.err();
  EXPECT_TRUE(eventually([&] {
    auto page = c.call("session.events", chat + R"(,"after_seq":0})");
    // The quotes around the word matter: the prompt holds "say:back", so only the agent's reply
    // matches "text":"back".
    return page.dump().find(R"("text":"back")") != std::string::npos &&
           page.dump().find("turn_completed") != std::string::npos;
  })) << daemon.err();
  daemon.signal(SIGTERM);
  EXPECT_EQ(daemon.wait(), 0) << daemon.err();
}

// The daemon killed in the middle of a turn, its agent running a command: the next start ends that turn
// (failed, "the daemon stopped during this turn") and the command's item, so the chat is idle and no item
// stays open, then or after the next prompt.
TEST_F(ServeAcp, ATurnTheDaemonWasKilledInEndsWithItsOpenItemsAtTheNextStart) {
  const fs::path data = tmp / "data";
  const fs::path agent_log = tmp / "agent.log";
  const std::string agent = std::string("acp:node ") + QZ_ACP_AGENT + " --load --log=" + agent_log.string();
  std::string id, turn;
  // `seen` becomes the seq of the last event watched before the kill. Reading after it later gives
  // exactly what the next start added.
  std::uint64_t seen = 0;
  {
    ServeProcess daemon(data, {}, std::nullopt, env);
    ASSERT_TRUE(daemon.wait_listening()) << daemon.out() << daemon.err();
    Peer c(connect_unix(data / "qz.sock"));
    auto made = create(c, daemon, agent);
    ASSERT_FALSE(made.is_null());
    id = made["id"];
    const std::string chat = "{\"session_id\":" + wire::json_string(id);
    Peer watcher(connect_unix(data / "qz.sock"));
    watch(watcher, chat);
    auto prompted = c.call(
        "session.prompt",
        chat + R"(,"content":[{"type":"text","text":"tool:c1:execute:make;tool_out:c1:building;wait_cancel"}]})");
    ASSERT_TRUE(prompted.contains("result")) << prompted.dump() << daemon.err();
    turn = prompted["result"]["turn_id"];
    // The wait is for the command's output and not just for its start, so the kill falls while
    // item c1 is open and already has text. The script then waits for a cancel that does not come,
    // which keeps the turn open.
    auto live = watcher.notes_until([](const json::Value& n) {
      return n["method"] == "event" && event_kind(n["params"]["event"]) == "item_delta" &&
             n.dump().find("building") != std::string::npos;
    });
    ASSERT_FALSE(live.empty()) << daemon.err();
    seen = live.back()["params"]["event"]["seq"];
    // SIGKILL cannot be caught, so the daemon gets to close nothing itself. Waiting for its end
    // keeps two daemons from working on the same folder.
    daemon.signal(SIGKILL);
    daemon.wait();
  }
  // The agent may have survived its daemon and is ended before the next one starts.
  kill_agents_of(agent_log);

  ServeProcess daemon(data, {}, std::nullopt, env);
  ASSERT_TRUE(daemon.wait_listening()) << daemon.out() << daemon.err();
  Peer c(connect_unix(data / "qz.sock"));
  const std::string chat = "{\"session_id\":" + wire::json_string(id);
  auto ended = c.call("session.events", chat + ",\"after_seq\":" + std::to_string(seen) + "}");
  ASSERT_TRUE(ended.contains("result")) << ended.dump();
  const auto& events = ended["result"]["events"];
  // Exactly two events are added, and in this order: first the open item is completed, at seen +
  // 1, then its turn fails, at seen + 2. The item keeps the output it had, "building".
  ASSERT_EQ(events.size(), 2u) << ended.dump();
  EXPECT_EQ(event_kind(events[0]), "item_completed") << ended.dump();
  EXPECT_EQ(events[0]["payload"]["item_id"], "c1") << ended.dump();
  EXPECT_EQ(events[0]["payload"]["payload"]["output"], "building") << ended.dump();
  EXPECT_EQ(event_kind(events[1]), "turn_failed") << ended.dump();
  EXPECT_EQ(events[1]["payload"]["turn"], turn) << ended.dump();
  EXPECT_EQ(events[1]["payload"]["error"], "the daemon stopped during this turn") << ended.dump();
  auto got = c.call("session.get", chat + "}");
  EXPECT_NE(got.dump().find(R"("state":"idle")"), std::string::npos) << got.dump();
  // Used right after the start and again after a further turn, because the new turn must not bring
  // the old item back open.
  auto no_open_item = [&] {
    auto items = c.call("session.items", chat + ",\"before\":4294967295}");
    EXPECT_TRUE(items.contains("result")) << items.dump();
    // `found` guards against an empty pass: with no items, or without c1 among them, the loop
    // alone would report nothing wrong.
    bool found = false;
    for (const auto& item : items["result"]["items"]) {
      EXPECT_FALSE(item["ended_at_ms"].is_null()) << item.dump();
      found = found || item["item_id"] == "c1";
    }
    EXPECT_TRUE(found) << items.dump();
  };
  no_open_item();

  auto prompted = c.call("session.prompt", chat + R"(,"content":[{"type":"text","text":"say:back"}]})");
  ASSERT_TRUE(prompted.contains("result")) << prompted.dump() << daemon.err();
  EXPECT_TRUE(eventually([&] {
    // Starting after seen + 2 skips the two closing events, so a turn_completed found here belongs
    // to the new prompt.
    auto page = c.call("session.events", chat + ",\"after_seq\":" + std::to_string(seen + 2) + "}");
    return page.dump().find("turn_completed") != std::string::npos;
  })) << daemon.err();
  no_open_item();
  daemon.signal(SIGTERM);
  EXPECT_EQ(daemon.wait(), 0) << daemon.err();
}

// A daemon killed the moment a turn has ended, while the chat's boot summary may still be on its way (it is
// never synced, so a power cut may leave it torn as well): the next start brings the chat back with every
// event and idle, and its next turn numbers on after the last event without a gap or a seq given twice.
TEST_F(ServeAcp, ADaemonKilledRightAfterATurnBringsTheChatBackWhole) {
  // Each pass has its own data folder and agent log, so the torn one does not start from the chat
  // or the log of the other.
  for (const bool torn : {false, true}) {
    SCOPED_TRACE(torn ? "boot summary torn" : "as the kill left it");
    const std::string name = torn ? "torn" : "kept";
    const fs::path data = tmp / ("data-" + name);
    const fs::path agent_log = tmp / ("agent-" + name + ".log");
    const std::string agent = std::string("acp:node ") + QZ_ACP_AGENT + " --load --log=" + agent_log.string();
    std::string id;
    // Overwritten after each turn, so it ends up as the seq of the second turn's last watched
    // event, which the third turn has to pass.
    std::uint64_t ended = 0;
    {
      ServeProcess daemon(data, {}, std::nullopt, env);
      ASSERT_TRUE(daemon.wait_listening()) << daemon.out() << daemon.err();
      Peer c(connect_unix(data / "qz.sock"));
      auto made = create(c, daemon, agent);
      ASSERT_FALSE(made.is_null());
      id = made["id"];
      const std::string chat = "{\"session_id\":" + wire::json_string(id);
      Peer watcher(connect_unix(data / "qz.sock"));
      watch(watcher, chat);
      for (const char* script : {"say:one", "say:two"}) {
        auto prompted = c.call("session.prompt", chat + R"(,"content":[{"type":"text","text":")" + script + "\"}]}");
        ASSERT_TRUE(prompted.contains("result")) << prompted.dump() << daemon.err();
        // Each turn is read to its end before the next prompt, and the kill follows directly after
        // the second one, with no wait for anything the daemon may still be writing.
        auto live = watcher.notes_until(ends_turn);
        ASSERT_FALSE(live.empty()) << daemon.err();
        ASSERT_EQ(event_kind(live.back()["params"]["event"]), "turn_completed") << live.back().dump();
        ended = live.back()["params"]["event"]["seq"];
      }
      daemon.signal(SIGKILL);
      daemon.wait();
    }
    kill_agents_of(agent_log);
    const fs::path summary = data / "sessions" / id / "boot.json";
    // The kill may have come before any summary was written. Then there is nothing to tear, and
    // the pass goes on with the summary missing.
    if (torn && fs::exists(summary)) {
      std::string text;
      {
        // The inner scope closes the reader before the same file is opened again and emptied for
        // writing.
        std::ifstream in(summary, std::ios::binary);
        text.assign(std::istreambuf_iterator<char>(in), {});
      }
      // Keeps the first half of the bytes, for example 50 of 101. The stream is a temporary, so
      // the file is flushed and closed at the end of this statement, before the daemon starts.
      std::ofstream(summary, std::ios::binary | std::ios::trunc) << text.substr(0, text.size() / 2);
    }

    ServeProcess daemon(data, {}, std::nullopt, env);
    ASSERT_TRUE(daemon.wait_listening()) << daemon.out() << daemon.err();
    Peer c(connect_unix(data / "qz.sock"));
    const std::string chat = "{\"session_id\":" + wire::json_string(id);
    auto got = c.call("session.get", chat + "}");
    EXPECT_NE(got.dump().find(R"("state":"idle")"), std::string::npos) << got.dump();
    // This prompt goes to the chat as the new daemon brought it back, without a session.restart
    // first.
    auto prompted = c.call("session.prompt", chat + R"(,"content":[{"type":"text","text":"say:three"}]})");
    ASSERT_TRUE(prompted.contains("result")) << prompted.dump() << daemon.err();
    auto turns_in = [](const json::Value& events) {
      std::size_t n = 0;
      for (const auto& e : events) n += event_kind(e) == "turn_completed" ? 1 : 0;
      return n;
    };
    // Declared outside the poll so that the page from the last try stays available for the checks
    // below.
    json::Value events;
    EXPECT_TRUE(eventually([&] {
      // Reads from the very first event each time, so the count covers the turns from before the
      // kill too: "one" and "two", then "three" from after it.
      events = c.call("session.events", chat + R"(,"after_seq":0})")["result"]["events"];
      return turns_in(events) == 3;
    })) << events.dump()
        << daemon.err();
    // Starting from 0 requires the first event to have seq 1, and each later one to be one higher.
    // A step from 5 to 7 fails as a gap, and one from 5 to 5 as a seq given twice.
    std::uint64_t seq = 0;
    for (const auto& e : events) {
      EXPECT_EQ(e["seq"].get<std::uint64_t>(), seq + 1) << e.dump();
      seq = e["seq"];
    }
    EXPECT_GT(seq, ended);
    // Each reply is looked for with its quotes, so the prompts, which read "say:one" and so on, do
    // not count as the agent's words.
    for (const char* text : {"one", "two", "three"})
      EXPECT_NE(events.dump().find("\"text\":\"" + std::string(text) + "\""), std::string::npos) << text;
    daemon.signal(SIGTERM);
    EXPECT_EQ(daemon.wait(), 0) << daemon.err();
  }
}

// A chat on an agent command of the user's own, made before terminals were turned off: under
// --no-terminal no way of bringing it live starts that command, each refused with the switch's text, and its
// transcript still reads.
TEST_F(ServeAcp, AChatStoredBeforeNoTerminalIsNotBroughtLiveUnderIt) {
  const fs::path data = tmp / "data";
  const fs::path agent_log = tmp / "agent.log";
  const std::string agent = std::string("acp:node ") + QZ_ACP_AGENT + " --load --log=" + agent_log.string();
  std::string id;
  {
    // The first daemon runs without the switch, so the chat and its agent command can be stored at
    // all.
    ServeProcess daemon(data, {}, std::nullopt, env);
    ASSERT_TRUE(daemon.wait_listening()) << daemon.out() << daemon.err();
    Peer c(connect_unix(data / "qz.sock"));
    auto made = create(c, daemon, agent);
    ASSERT_FALSE(made.is_null());
    id = made["id"];
    auto prompted = c.call("session.prompt", "{\"session_id\":" + wire::json_string(id) +
                                                 R"(,"content":[{"type":"text","text":"say:hello"}]})");
    ASSERT_TRUE(prompted.contains("result")) << prompted.dump() << daemon.err();
    // The prompt is answered before the agent's work is done, so the log is polled before the
    // daemon is stopped.
    ASSERT_TRUE(eventually([&] { return methods_in(agent_log).size() >= 3; }));
    daemon.signal(SIGTERM);
    EXPECT_EQ(daemon.wait(), 0) << daemon.err();
  }
  ASSERT_TRUE(eventually([&] { return !running_with(agent_log); }));
  // Counted only once the agent is gone, so its log no longer grows and any later entry would come
  // from a new start.
  const std::size_t requests = methods_in(agent_log).size();

  ServeProcess daemon(data, {"--no-terminal"}, std::nullopt, env);
  ASSERT_TRUE(daemon.wait_listening()) << daemon.out() << daemon.err();
  Peer c(connect_unix(data / "qz.sock"));
  const std::string chat = "{\"session_id\":" + wire::json_string(id);
  // The three calls that would each need a live agent, with their complete parameters. They run
  // against the same chat, so a refusal must not open the way for the next one.
  const struct {
    const char* method;
    std::string params;
  } ways[] = {
      {"session.prompt", chat + R"(,"content":[{"type":"text","text":"say:back"}]})"},
      {"session.restart", chat + "}"},
      {"session.fork", chat + "}"},
  };
  for (const auto& way : ways) {
    auto refused = c.call(way.method, way.params);
    // -32602 is the JSON-RPC code for invalid params. The message is compared as well, since the
    // code alone could come from a badly formed request.
    EXPECT_EQ(refused["error"]["code"], -32602) << way.method << " " << refused.dump();
    EXPECT_EQ(refused["error"]["message"],
              "an unlisted ACP agent command is turned off on this gateway (--no-terminal)")
        << way.method << " " << refused.dump();
  }
  // The unchanged count also rules out an agent that started, logged something and ended again,
  // which the look at the running processes would miss.
  EXPECT_EQ(methods_in(agent_log).size(), requests) << "the agent's command was started";
  EXPECT_FALSE(running_with(agent_log));
  // Reading the transcript needs no agent, so it still works where prompt, restart and fork are
  // refused.
  auto items = c.call("session.items", chat + ",\"before\":4294967295}");
  EXPECT_NE(items.dump().find("hello"), std::string::npos) << items.dump();
  daemon.signal(SIGTERM);
  EXPECT_EQ(daemon.wait(), 0) << daemon.err();
}

}  // namespace
}  // namespace qz
