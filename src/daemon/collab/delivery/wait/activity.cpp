/*
 * Turns what happened in a watched chat into activity changes, by two routes. For a chat with an
 * event log, marker_seq gives the point already reported and log_activity maps the later events
 * through change_of. For a linked machine's chat there are only status snapshots, so remote_marker
 * packs one into text and remote_change compares that text with the next status.
 */
#include "daemon/collab/delivery/wait/activity.hpp"

#include <charconv>
#include <variant>

namespace qz::collab::delivery::wait {

namespace {

namespace ev = protocol::events;

// Lowers ASCII letters only, so the result does not depend on the locale; "Interrupted by user"
// matches.
bool mentions_interrupt(const std::string& error) {
  std::string lower = error;
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  return lower.find("interrupt") != std::string::npos;
}

template <class N>
std::optional<N> read_number(std::string_view s) {
  // std::from_chars takes no leading plus, so one is removed first: "+12" reads as 12, while "+"
  // alone leaves nothing and gives none.
  if (s.starts_with('+')) s.remove_prefix(1);
  N n{};
  if (s.empty()) return std::nullopt;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  // The whole text must be the number: "12x" stops early and a value too large for N sets an
  // error, and both give none.
  if (ec != std::errc{} || end != s.data() + s.size()) return std::nullopt;
  return n;
}

// These words are stored in markers and remote_change compares against "Idle", so changing one
// changes how markers already handed out are read.
const char* state_word(protocol::ids::SessionState s) {
  switch (s) {
    case protocol::ids::SessionState::idle: return "Idle";
    case protocol::ids::SessionState::running: return "Running";
    case protocol::ids::SessionState::requires_action: return "RequiresAction";
  }
  return "Idle";
}

}  // namespace

std::optional<ActivityChange> change_of(const ev::EventPayload& payload) {
  if (std::holds_alternative<ev::TurnStarted>(payload)) return ActivityChange::turn_started;
  if (std::holds_alternative<ev::TurnCompleted>(payload)) return ActivityChange::turn_ended;
  if (const auto* failed = std::get_if<ev::TurnFailed>(&payload))
    return mentions_interrupt(failed->error) ? ActivityChange::interrupted : ActivityChange::turn_failed;
  if (std::holds_alternative<ev::ApprovalRequested>(payload)) return ActivityChange::approval_required;
  return std::nullopt;
}

std::vector<ActivityEvent> log_activity(const std::string& key, const std::vector<ev::Event>& events,
                                        const CollabStatus& status) {
  std::vector<ActivityEvent> out;
  // The id joins chat key and sequence number, so the same logged event gets the same id in every
  // answer. All events carry the one status passed in, not the status at the time of each.
  for (const auto& e : events)
    if (auto change = change_of(e.payload))
      out.push_back({"a:" + key + ":" + std::to_string(e.seq), key, *change, status});
  if (out.size() > kLogEventsPerChat) out.erase(out.begin(), out.end() - kLogEventsPerChat);
  return out;
}

std::optional<std::uint64_t> marker_seq(std::string_view marker) {
  if (!marker.starts_with("seq:")) return std::nullopt;
  return read_number<std::uint64_t>(marker.substr(4));
}

std::string remote_marker(const CollabStatus& status) {
  return std::string(state_word(status.state)) + "|" + std::to_string(status.pending_approvals) + "|" +
         (status.archived ? "true" : "false") + "|" + std::to_string(status.last_activity_ms.value_or(0));
}

// The order of the tests decides which change is told when several apply. From "Idle|0|false|17"
// to running with 1 approval pending gives approval_required; with 0 pending it gives
// turn_started.
ActivityChange remote_change(const std::optional<std::string>& previous, const std::optional<CollabStatus>& now) {
  if (!now) return ActivityChange::contact_lost;
  if (!previous) return ActivityChange::snapshot;
  if (now->archived) return ActivityChange::archived;
  const std::string_view prev = *previous;
  const auto bar = prev.find('|');
  const std::string_view first = prev.substr(0, bar);
  // Stays 0 when the marker has no bar or its count does not read, so any pending approval then
  // counts as new.
  std::uint32_t before = 0;
  if (bar != std::string_view::npos) {
    const std::string_view rest = prev.substr(bar + 1);
    if (auto n = read_number<std::uint32_t>(rest.substr(0, rest.find('|')))) before = *n;
  }
  if (now->pending_approvals > before) return ActivityChange::approval_required;
  const bool idle = now->state == protocol::ids::SessionState::idle;
  if (first == "Idle") return idle ? ActivityChange::state : ActivityChange::turn_started;
  return idle ? ActivityChange::turn_ended : ActivityChange::state;
}

}  // namespace qz::collab::delivery::wait
