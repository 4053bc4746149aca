// The collaboration tools of an OpenCode chat run by `qz serve`, end to end: the plugin the daemon gives
// the shared OpenCode server lists the tools with the runtime's credential (`collab.tools`), and a tool the
// model calls reaches the daemon as `collab.call`, runs as its own method for the calling chat, and its
// answer (or refusal) goes back to the model.

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "common/temp_dir.hpp"
#include "daemon/server/peer.hpp"
#include "daemon/server/serve_process.hpp"
#include "daemon/wire/frames.hpp"
#include "opencode_cli/fixture.hpp"
#include "sys/fs.hpp"

namespace qz {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using server::testing::Peer;
using testing::connect_unix;
using testing::ServeProcess;

std::string event_type(const json::Value& note) {
  return note["params"]["event"]["payload"].value("type", std::string());
}

std::string joined(const std::vector<json::Value>& notes) {
  std::string out;
  for (const auto& n : notes) out += n.dump() + "\n";
  return out;
}

class OpencodeCollabTools : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!adapters::agents::opencode::testing::opencode_installed())
      GTEST_SKIP() << "opencode is not installed at " << QZ_OPENCODE_CLI << " (scripts/setup.sh installs it)";
    for (const char* d : {"home", "proj", "proj2", "data"}) fs::create_directories(tmp / d);
    const char* path = std::getenv("PATH");
    env.push_back("PATH=" + fs::path(QZ_OPENCODE_CLI).parent_path().string() + (path ? std::string(":") + path : ""));
    for (const auto& [name, value] :
         adapters::agents::opencode::testing::opencode_env(tmp / "home", model.opencode_config()))
      env.push_back(name + "=" + value);
  }

  // A new OpenCode chat in `folder`, followed by a subscription of its own: its id and the watcher.
  std::pair<std::string, std::unique_ptr<Peer>> open_chat(Peer& c, const fs::path& folder) {
    auto made = c.call("session.create",
                       R"({"agent_id":"opencode","workspace_path":)" + wire::json_string(folder.string()) + "}");
    if (!made.contains("result")) {
      ADD_FAILURE() << made.dump();
      return {};
    }
    std::string id = made["result"]["session"]["id"];
    auto watcher = std::make_unique<Peer>(connect_unix(data() / "qz.sock"));
    auto attached = watcher->call(
        "session.attach", R"({"session_id":)" + wire::json_string(id) + R"(,"subscription_id":"w","since_seq":0})");
    EXPECT_TRUE(attached.contains("result")) << attached.dump();
    watcher->notes_until([](const json::Value& n) { return n["method"] == "replay"; });
    return {id, std::move(watcher)};
  }

  // Prompts the chat and returns its live events up to the turn's end.
  std::vector<json::Value> turn(Peer& c, Peer& watcher, const std::string& id, const std::string& text) {
    auto prompted =
        c.call("session.prompt", R"({"session_id":)" + wire::json_string(id) + R"(,"content":[{"type":"text","text":)" +
                                     wire::json_string(text) + "}]}");
    EXPECT_TRUE(prompted.contains("result")) << prompted.dump();
    return watcher.notes_until([](const json::Value& n) {
      return n["method"] == "event" && (event_type(n) == "turn_completed" || event_type(n) == "turn_failed");
    });
  }

  fs::path data() const { return tmp / "data"; }

  ::qz::testing::TempDir tmp;
  ::qz::testing::ModelStub model;
  std::vector<std::string> env;
};

TEST_F(OpencodeCollabTools, AChatListsReadsAndSendsThroughTheDaemon) {
  ServeProcess daemon(data(), {}, std::nullopt, env);
  ASSERT_TRUE(daemon.wait_listening()) << daemon.out() << daemon.err();
  Peer c(connect_unix(data() / "qz.sock"));
  auto [other, other_watcher] = open_chat(c, tmp / "proj2");
  ASSERT_FALSE(other.empty()) << daemon.err();
  auto [caller, watcher] = open_chat(c, tmp / "proj");
  ASSERT_FALSE(caller.empty()) << daemon.err();

  // What the user's own listing says of the other chat: its handle must reach the calling chat's model.
  auto listed = c.call("collab.chats", R"({"session_id":)" + wire::json_string(caller) + "}");
  ASSERT_TRUE(listed.contains("result")) << listed.dump();
  std::string other_handle;
  for (const auto& row : listed["result"]["chats"])
    if (row.value("session_id", std::string()) == other) other_handle = row.value("handle", std::string());
  ASSERT_FALSE(other_handle.empty()) << listed.dump();
  // A handle of this machine that names no chat.
  const std::string missing = other_handle.substr(0, other_handle.find('/') + 1) + "s-gone";

  // Each row: the tool the model calls, and what its next request must carry of the daemon's answer.
  const struct {
    std::string tool, args, answer_has;
  } cases[] = {
      {"quillory_chats_list", "{}", other_handle},
      {"quillory_read", R"({"handle":)" + wire::json_string(missing) + "}", "unknown chat " + missing},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.tool);
    const std::size_t before = model.turns().size();
    model.script({.tool = k.tool, .tool_args = k.args});
    model.script({.text = {"done"}});
    auto live = turn(c, *watcher, caller, "use " + k.tool);
    ASSERT_FALSE(live.empty()) << daemon.err();
    EXPECT_EQ(event_type(live.back()), "turn_completed") << joined(live) << daemon.err();
    auto turns = model.turns();
    ASSERT_GE(turns.size(), before + 2) << joined(live);
    // The tool was offered (listed through `collab.tools`), and its answer came back to the model.
    EXPECT_NE(turns[before].body.find(k.tool), std::string::npos);
    EXPECT_NE(turns[before + 1].body.find(k.answer_has), std::string::npos) << turns[before + 1].body;
  }

  // A message sent with the tool reaches the other chat as its next turn.
  model.script(
      {.tool = "quillory_send",
       .tool_args = R"({"to":)" + wire::json_string(other_handle) + R"(,"text":"ping from the opencode chat"})"});
  model.script({.text = {"sent"}});
  model.script({.text = {"pong"}});
  auto sent = turn(c, *watcher, caller, "message the other chat");
  ASSERT_FALSE(sent.empty()) << daemon.err();
  EXPECT_EQ(event_type(sent.back()), "turn_completed") << joined(sent);
  auto delivered = other_watcher->notes_until([](const json::Value& n) {
    return n["method"] == "event" && (event_type(n) == "turn_completed" || event_type(n) == "turn_failed");
  });
  ASSERT_FALSE(delivered.empty()) << daemon.err();
  EXPECT_EQ(event_type(delivered.back()), "turn_completed") << joined(delivered);
  EXPECT_NE(joined(delivered).find("ping from the opencode chat"), std::string::npos) << joined(delivered);

  // The plugin read the runtime's credential file once and removed it.
  for (const auto& e : fs::directory_iterator(data() / "runtime"))
    EXPECT_NE(e.path().extension(), ".secret") << e.path();
  daemon.signal(SIGTERM);
  EXPECT_EQ(daemon.wait(), 0) << daemon.err();
}

}  // namespace
}  // namespace qz
