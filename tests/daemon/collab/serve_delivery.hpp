#pragma once
// Collaboration delivery through a running `qz serve`, as the end-to-end tests of each harness drive it: a
// batch of messages held back by the recipient's paused reception, so that resuming it sends them to the
// harness as one prompt, and what the sending chat and the recipient's log show of each message.

#include <gtest/gtest.h>
#include <signal.h>

#include <cstddef>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "daemon/server/peer.hpp"
#include "daemon/server/serve_peer.hpp"
#include "daemon/wire/frames.hpp"

namespace qz::serve_testing {

// A harness process the test stopped (SIGSTOP), resumed or killed through this, and killed when the test
// ends with it still stopped (a stopped process outlives a killed daemon). Only a process still stopped is
// signalled at the end, so its pid cannot have passed to another process meanwhile.
class StoppedProcess {
 public:
  StoppedProcess() = default;
  StoppedProcess(const StoppedProcess&) = delete;
  StoppedProcess& operator=(const StoppedProcess&) = delete;
  ~StoppedProcess() {
    if (pid_ > 0) ::kill(pid_, SIGKILL);
  }

  bool stop(int pid) {
    if (pid <= 0 || ::kill(pid, SIGSTOP) != 0) return false;
    pid_ = pid;
    return true;
  }
  // SIGCONT or SIGKILL.
  bool signal(int sig) {
    const int pid = std::exchange(pid_, 0);
    return pid > 0 && ::kill(pid, sig) == 0;
  }

 private:
  int pid_ = 0;
};

// More than a pipe holds (64 KiB): a harness that stops reading leaves the batch's prompt half written.
inline constexpr int kBatchMessages = 6;
inline constexpr std::size_t kBatchBytes = 15000;

// The chat's collaboration handle, or "" (the test has failed).
inline std::string collab_handle(server::testing::Peer& c, const std::string& session) {
  auto who = c.call("collab.whoami", "{\"session_id\":" + wire::json_string(session) + "}");
  if (!who.contains("result")) return {};
  return who["result"].value("handle", std::string());
}

inline bool set_reception(server::testing::Peer& c, const std::string& session, bool paused) {
  auto r = c.call("collab.set_reception",
                  "{\"session_id\":" + wire::json_string(session) + ",\"paused\":" + (paused ? "true" : "false") + "}");
  return r.contains("result");
}

// Pauses the reception of `to` (the chat `to_session`) and sends it kBatchMessages messages of kBatchBytes
// from the chat `from`, each text tagged with its place in the batch: the ids, in order (fewer when a send
// was refused: the test has failed). The texts hold no ";", so a scripted agent runs none of them.
inline std::vector<std::string> send_paused_batch(server::testing::Peer& c, const std::string& from,
                                                  const std::string& to, const std::string& to_session,
                                                  const std::string& tag) {
  std::vector<std::string> ids;
  if (!set_reception(c, to_session, true)) return ids;
  for (int i = 0; i < kBatchMessages; ++i) {
    const std::string text = "note " + tag + std::to_string(i) + " " + std::string(kBatchBytes, 'x');
    auto sent =
        c.call("collab.send", "{\"session_id\":" + wire::json_string(from) + ",\"to\":" + wire::json_string(to) +
                                  ",\"text\":" + wire::json_string(text) + "}");
    if (!sent.contains("result")) return ids;
    ids.push_back(sent["result"]["message_id"]);
  }
  return ids;
}

// The message's receipt as the sending chat reads it, or null.
inline json::Value receipt_of(server::testing::Peer& c, const std::string& from, const std::string& message) {
  auto r = c.call("collab.message_status",
                  "{\"session_id\":" + wire::json_string(from) + ",\"message_id\":" + wire::json_string(message) + "}");
  return r.contains("result") ? r["result"] : json::Value();
}

// Every event of the chat's log, page by page.
inline std::vector<json::Value> logged_events(server::testing::Peer& c, const std::string& session) {
  std::vector<json::Value> out;
  std::uint64_t after = 0;
  std::optional<std::uint64_t> offset;
  for (;;) {
    std::string params = "{\"session_id\":" + wire::json_string(session) + ",\"after_seq\":" + std::to_string(after);
    if (offset) params += ",\"offset\":" + std::to_string(*offset);
    auto page = c.call("session.events", params + "}");
    if (!page.contains("result")) return out;
    for (const auto& e : page["result"]["events"]) {
      after = e["seq"];
      out.push_back(e);
    }
    if (!page["result"].value("more", false)) return out;
    offset = page["result"]["next_offset"].get<std::uint64_t>();
  }
}

// The delivery states the chat's log shows for the message, in order.
inline std::vector<std::string> logged_states(server::testing::Peer& c, const std::string& session,
                                              const std::string& message) {
  std::vector<std::string> out;
  for (const auto& e : logged_events(c, session)) {
    const auto& p = e["payload"];
    if (p.value("type", std::string()) == "agent_message_delivery" && p["receipt"]["message_id"] == message)
      out.push_back(p["receipt"]["state"]);
  }
  return out;
}

// The states logged after the first "submitting" (queued ones come before it: waiting reasons), or none
// when there was no "submitting".
inline std::optional<std::vector<std::string>> settled_after_submitting(const std::vector<std::string>& states) {
  for (std::size_t i = 0; i < states.size(); ++i)
    if (states[i] == "submitting")
      return std::vector<std::string>(states.begin() + std::ptrdiff_t(i) + 1, states.end());
  return std::nullopt;
}

// How many events of `type` the chat's log holds.
inline std::size_t logged_count(server::testing::Peer& c, const std::string& session, const std::string& type) {
  std::size_t n = 0;
  for (const auto& e : logged_events(c, session))
    if (e["payload"].value("type", std::string()) == type) ++n;
  return n;
}

// Each message ends "delivered" for its sender, and the recipient's log settles it so once, after "submitting".
inline ::testing::AssertionResult batch_delivered(server::testing::Peer& c, const std::string& from,
                                                  const std::string& recipient, const std::vector<std::string>& ids) {
  for (const auto& id : ids) {
    if (!testing::eventually([&] { return receipt_of(c, from, id)["state"] == "delivered"; }))
      return ::testing::AssertionFailure() << id << " is " << receipt_of(c, from, id).dump();
    // The receipt is the record; the recipient's log is told right after it.
    std::optional<std::vector<std::string>> settled;
    testing::eventually([&] {
      settled = settled_after_submitting(logged_states(c, recipient, id));
      return settled && !settled->empty();
    });
    if (settled != std::vector<std::string>{"delivered"})
      return ::testing::AssertionFailure() << id << " logged after submitting: " << (settled ? settled->size() : 0)
                                           << " states, not one \"delivered\"";
  }
  return ::testing::AssertionSuccess();
}

// Each message ends "failed" for its sender with `reason`, and "failed" is all the recipient's log settles it to.
inline ::testing::AssertionResult batch_failed(server::testing::Peer& c, const std::string& from,
                                               const std::string& recipient, const std::vector<std::string>& ids,
                                               const std::string& reason) {
  for (const auto& id : ids) {
    if (!testing::eventually([&] { return receipt_of(c, from, id)["state"] != "submitting"; }))
      return ::testing::AssertionFailure() << id << " stays submitting";
    auto r = receipt_of(c, from, id);
    if (r["state"] != "failed" || r["reason"] != reason) return ::testing::AssertionFailure() << id << ": " << r.dump();
    std::optional<std::vector<std::string>> settled;
    testing::eventually([&] {
      settled = settled_after_submitting(logged_states(c, recipient, id));
      return settled && !settled->empty();
    });
    if (settled != std::vector<std::string>{"failed"})
      return ::testing::AssertionFailure() << id << " logged other states than one \"failed\" after submitting";
  }
  return ::testing::AssertionSuccess();
}

}  // namespace qz::serve_testing
