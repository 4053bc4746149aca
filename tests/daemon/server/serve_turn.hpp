#pragma once
// One turn of a chat as a client of a running `qz serve` drives it: the chat made with `session.create`, a
// second connection subscribed to its events, the prompt, and its events up to the end of the turn.

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "daemon/server/peer.hpp"
#include "daemon/server/serve_process.hpp"
#include "daemon/wire/frames.hpp"

namespace qz::server::testing {

// The notifications up to the end of the turn under way (its turn_completed or turn_failed event).
inline std::vector<json::Value> until_turn_end(Peer& watcher) {
  return watcher.notes_until([](const json::Value& n) {
    return n["method"] == "event" &&
           (event_kind(n["params"]["event"]) == "turn_failed" || event_kind(n["params"]["event"]) == "turn_completed");
  });
}

// A chat that `session.create` made, and a second connection attached to its events.
struct WatchedChat {
  std::string id;  // empty when the daemon refused (the test has failed)
  std::unique_ptr<Peer> watcher;

  // The request parameters that name the chat, open for more members.
  std::string params() const { return "{\"session_id\":" + wire::json_string(id); }
};

// A chat of `agent` on `workspace` (with the parameters `more`, each preceded by a comma), attached.
inline WatchedChat watch_new_chat(Peer& c, const qz::testing::ServeProcess& daemon, const std::string& agent,
                                  const std::filesystem::path& workspace, const std::string& more = "") {
  WatchedChat chat;
  auto made = c.call("session.create", "{\"agent_id\":" + wire::json_string(agent) +
                                           ",\"workspace_path\":" + wire::json_string(workspace.string()) + more + "}");
  EXPECT_TRUE(made.contains("result")) << made.dump() << daemon.err();
  if (!made.contains("result")) return chat;
  chat.id = made["result"]["session"]["id"].get<std::string>();
  chat.watcher = std::make_unique<Peer>(qz::testing::connect_unix(daemon.socket()));
  auto attached = chat.watcher->call("session.attach", chat.params() + R"(,"subscription_id":"w"})");
  EXPECT_TRUE(attached.contains("result")) << attached.dump();
  if (!attached.contains("result")) chat.id.clear();
  return chat;
}

// Prompts the chat with "hi"; the accepted prompt's answer, or null when it was refused (the test has failed).
inline json::Value prompt(Peer& c, const WatchedChat& chat, const qz::testing::ServeProcess& daemon) {
  auto prompted = c.call("session.prompt", chat.params() + R"(,"content":[{"type":"text","text":"hi"}]})");
  EXPECT_TRUE(prompted.contains("result")) << prompted.dump() << daemon.err();
  return prompted.contains("result") ? prompted : json::Value();
}

// One turn that the model service answers: the chat made and attached, prompted, and its notifications up
// to the turn's end, which must be turn_completed. The notifications are empty when the daemon refused a
// step or no event came (the test has failed).
struct AnsweredTurn {
  std::string id;
  std::vector<json::Value> notes;
  std::string shown;  // the notifications as text, one a line
};

inline AnsweredTurn answered_turn(Peer& c, const qz::testing::ServeProcess& daemon, const std::string& agent,
                                  const std::filesystem::path& workspace, const std::string& more = "") {
  AnsweredTurn turn;
  WatchedChat chat = watch_new_chat(c, daemon, agent, workspace, more);
  if (chat.id.empty()) return turn;
  turn.id = chat.id;
  if (prompt(c, chat, daemon).is_null()) return turn;
  turn.notes = until_turn_end(*chat.watcher);
  for (const auto& n : turn.notes) turn.shown += n.dump() + "\n";
  EXPECT_FALSE(turn.notes.empty()) << daemon.err();
  if (!turn.notes.empty()) {
    EXPECT_EQ(event_kind(turn.notes.back()["params"]["event"]), "turn_completed") << turn.shown << daemon.err();
  }
  return turn;
}

}  // namespace qz::server::testing
