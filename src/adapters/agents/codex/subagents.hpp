#pragma once
// Sub-agents of a Codex chat: further app-server threads working for the chat's own thread. Each becomes
// one `task` tool-call item in the parent chat, named after the sub-agent, whose output is a short running
// log of what its thread did. Not thread-safe: the adapter keeps it under its chat lock.

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "protocol/events.hpp"
#include "support/json/value.hpp"

namespace qz::adapters::agents::codex::subagents {

inline constexpr std::size_t kLogLimit = 32768;
inline constexpr std::string_view kTruncated = "\n_Sub-agent log truncated; its own thread has the rest._\n";

struct Row {
  std::string item_id;
  std::string label = "sub-agent";
  std::string log;
  bool truncated = false;
  bool started = false;

  protocol::items::ItemPayload payload() const;
};

class Subagents {
 public:
  // `own_thread` is read when an activity names a thread: the chat's own is never a sub-agent.
  explicit Subagents(std::function<std::optional<std::string>()> own_thread) : own_thread_(std::move(own_thread)) {}

  std::vector<protocol::events::EventPayload> activity(const json::Value& item, const std::string& turn);
  std::vector<protocol::events::EventPayload> child_item(const std::string& thread, const json::Value& item,
                                                         const std::string& turn);
  // The item `item_id` was ended for its sub-agent: the sub-agent's own end announces nothing more.
  void ended(std::string_view item_id);

 private:
  Row& row(const std::string& thread, bool* created = nullptr);
  std::function<std::optional<std::string>()> own_thread_;
  std::map<std::string, Row> rows_;
};

// The first line of `text`, cut to 120 characters and marked with an ellipsis when anything was left out.
std::string one_line(std::string_view text);

}  // namespace qz::adapters::agents::codex::subagents
