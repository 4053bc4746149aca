#pragma once
// One notification's content and the result of delivering it to one phone, with the shaping of what a
// chat event says: kind, title ("New chat" for a blank one) and summary (white space collapsed, at most
// 120 characters).

#include <optional>
#include <string>
#include <string_view>

#include "protocol/events.hpp"
#include "support/json/json.hpp"

namespace qz::push {

struct PushPayload {
  std::string host_id;  // each phone's own, put in by delivery
  std::string host_label;
  std::string session_id;
  std::string kind;  // "approval", "failed", "completed" or "test"
  std::string title;
  std::string summary;
  bool operator==(const PushPayload&) const = default;
};
QZ_JSON_RECORD(PushPayload, (host_id, host_label, session_id, kind, title, summary))

struct PushOutcome {
  std::string device_id;
  bool ok = false;
  bool gone = false;  // the relay said the phone is gone; its row was removed
  std::optional<std::string> error;
  bool operator==(const PushOutcome&) const = default;
};
QZ_JSON_RECORD(PushOutcome, (device_id, ok, gone, error), .omit_if_none("error"))

inline constexpr std::size_t kMaxSummaryChars = 120;

// The kind of a chat event that notifies ("approval", "failed", "completed"); none for every other event.
std::optional<std::string_view> kind_of(const protocol::events::EventPayload& payload);
// The raw summary of such an event; a completed turn's is the chat's last agent message, given here.
std::string raw_summary(const protocol::events::EventPayload& payload, const std::optional<std::string>& agent_message);
// The title a push shows: the chat's own when it has a character other than white space, else "New chat".
std::string push_title(const std::string& title);
// The raw summary's words joined by single spaces; from 121 characters on, its first 119 (trailing white
// space dropped) and "…".
std::string push_summary(std::string_view raw);

}  // namespace qz::push
