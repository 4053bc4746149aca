#pragma once
// Chat references of prompts and steers: a hint that tells the agent how to read the referenced chat again,
// live, through the collaboration tools, and a read grant so those tools let it. Neither ever fails a
// prompt: handles that do not parse are skipped, a failed grant is logged.

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "protocol/ids.hpp"
#include "protocol/items.hpp"
#include "protocol/session.hpp"
#include "support/error.hpp"

namespace qz::engine::turns {

// What chat references need of the collaboration state.
class ChatReferenceAccess {
 public:
  virtual ~ChatReferenceAccess() = default;
  // This machine's id; none while collaboration is not available.
  virtual std::optional<std::string> machine_id() const = 0;
  // Whether one of the user's other machines with that id is linked to this one.
  virtual bool has_link(std::string_view machine_id) const = 0;
  // Adds the handles to the chat's read grants and saves the grants when the set grew.
  virtual Result<void> grant_reads(std::string_view session_id, const std::vector<std::string>& handles) = 0;
};

// Stands in until collaboration is built: no machine id, no links, and grants refused as not available.
class CollabUnavailable final : public ChatReferenceAccess {
 public:
  std::optional<std::string> machine_id() const override { return std::nullopt; }
  bool has_link(std::string_view) const override { return false; }
  Result<void> grant_reads(std::string_view, const std::vector<std::string>&) override;
};

// A chat's collaboration address, written "{machine}/{session}".
struct ChatHandle {
  std::string machine;
  std::string session;
  std::string text() const { return machine + "/" + session; }
};

// Trimmed; empty is none; "m/s" split at the first "/" (none when a part is empty); "s" is s on this machine.
std::optional<ChatHandle> parse_handle(std::string_view text, std::string_view this_machine);

// (block index, hint text) for each chat reference the agent can read again; `capabilities` is asked only
// when some block is a chat reference.
std::vector<std::pair<std::size_t, std::string>> chat_reference_hints(
    const std::function<protocol::session::Capabilities()>& capabilities, protocol::ids::Harness harness,
    const std::vector<protocol::items::ContentBlock>& blocks, const ChatReferenceAccess& access);

// Grants the prompted chat read access to every chat its blocks reference (linked machines or not).
void grant_chat_references(std::string_view session_id, const std::vector<protocol::items::ContentBlock>& blocks,
                           ChatReferenceAccess& access);

}  // namespace qz::engine::turns
