/*
 * Turns the chat references of a message into hint texts for the agent and into one read grant for
 * the prompted chat. Both paths look for a reference block first, so a message without one costs
 * only a walk over its blocks, and both stop when this machine has no id. Both then spell a chat
 * through parse_handle, so the handle a hint names is written exactly as the one granted.
 */
#include "daemon/engine/base/chat_references.hpp"

#include "adapters/harness.hpp"
#include "support/log.hpp"
#include "support/text.hpp"

namespace qz::engine::turns {

namespace it = protocol::items;

namespace {

constexpr std::string_view kLogTarget = "qz::engine::turns";

bool any_chat_reference(const std::vector<it::ContentBlock>& blocks) {
  for (const auto& b : blocks)
    if (b.holds<it::ChatReferenceBlock>()) return true;
  return false;
}

}  // namespace

// grant_chat_references doesn't get this far with this class: it returns as soon as machine_id()
// answers none.
Result<void> CollabUnavailable::grant_reads(std::string_view, const std::vector<std::string>&) {
  return Error(ErrorKind::unavailable, "collaboration is not available");
}

std::optional<ChatHandle> parse_handle(std::string_view text, std::string_view this_machine) {
  auto t = text::trim(text);
  if (t.empty()) return std::nullopt;
  // "m1/s-1/x" gives machine "m1" and session "s-1/x"; "/s-1" and "m1/" give none. Only the outer
  // blanks were trimmed, so blanks around the slash stay in the parts.
  auto slash = t.find('/');
  if (slash == std::string_view::npos) return ChatHandle{std::string(this_machine), std::string(t)};
  auto machine = t.substr(0, slash), session = t.substr(slash + 1);
  if (machine.empty() || session.empty()) return std::nullopt;
  return ChatHandle{std::string(machine), std::string(session)};
}

std::vector<std::pair<std::size_t, std::string>> chat_reference_hints(
    const std::function<protocol::session::Capabilities()>& capabilities, protocol::ids::Harness harness,
    const std::vector<it::ContentBlock>& blocks, const ChatReferenceAccess& access) {
  std::vector<std::pair<std::size_t, std::string>> hints;
  if (!any_chat_reference(blocks)) return hints;
  if (!capabilities().collab) return hints;
  auto self = access.machine_id();
  if (!self) return hints;
  const std::string tool = adapters::harness::collab_tool_name(harness, "quillory", "read");
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    const auto* ref = blocks[i].get_if<it::ChatReferenceBlock>();
    if (ref == nullptr) continue;
    auto handle = parse_handle(ref->handle, *self);
    if (!handle) continue;
    // A chat on this machine needs no link. An unlinked machine costs only its own hint; the loop
    // goes on with the other references.
    if (handle->machine != *self && !access.has_link(handle->machine)) continue;
    // The index counts all blocks, not hints: with references at 1 and 3 and the first one
    // unlinked, the only entry has index 3.
    hints.emplace_back(i, "[To read this chat again, live, call " + tool + " with handle: " + handle->text() +
                              " and view: \"messages\".]");
  }
  return hints;
}

void grant_chat_references(std::string_view session_id, const std::vector<it::ContentBlock>& blocks,
                           ChatReferenceAccess& access) {
  if (!any_chat_reference(blocks)) return;
  auto self = access.machine_id();
  if (!self) return;
  std::vector<std::string> handles;
  for (const auto& b : blocks)
    if (const auto* ref = b.get_if<it::ChatReferenceBlock>())
      if (auto handle = parse_handle(ref->handle, *self)) handles.push_back(handle->text());
  // Every handle may have failed to parse; the access is then not called with an empty list.
  if (handles.empty()) return;
  auto granted = access.grant_reads(session_id, handles);
  if (!granted.ok())
    log::warn(kLogTarget, "granting chat reads failed",
              {log::kv("session", session_id), log::kv("error", granted.error().to_string())});
}

}  // namespace qz::engine::turns
