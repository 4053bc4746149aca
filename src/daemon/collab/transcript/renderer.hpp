#pragma once
// One chat's conversation rendered as plain text for another agent, within a byte budget that keeps the
// most recent part. Memory stays near twice the budget however long the log: each entry keeps at most the
// budget + 2 bytes of its end, and older entries are dropped while the newest ones already fill it.

#include <cstdint>
#include <deque>
#include <string>
#include <utility>

#include "daemon/collab/messages.hpp"
#include "daemon/collab/transcript/text.hpp"
#include "protocol/events.hpp"

namespace qz::collab::transcript {

enum class Speaker { user, agent, peer };

struct Rendered {
  std::string text;
  bool truncated = false;  // something was left out
  bool operator==(const Rendered&) const = default;
};

class Renderer {
 public:
  // `label` names the chat's own agent; `names` gives senders' agents their display names.
  Renderer(std::string label, std::uint64_t budget, messages::AgentNames names);

  // Takes in one event of the log (oldest first); kinds other than user and agent messages and received
  // collaboration messages leave nothing.
  void add(const protocol::events::Event& event);
  Rendered finish() &&;

 private:
  void append(Speaker speaker, TextTail entry);

  std::deque<std::pair<Speaker, TextTail>> entries_;  // oldest first
  std::string label_;
  std::uint64_t max_;
  std::uint64_t cap_;        // each entry's TextTail size: the budget + 2, saturated
  std::uint64_t total_ = 0;  // sum of pushed + 2 over every entry ever added
  std::uint64_t held_ = 0;   // the same over the entries still held
  std::uint64_t count_ = 0;  // entries ever added (a merged run of agent messages once)
  messages::AgentNames names_;
};

}  // namespace qz::collab::transcript
