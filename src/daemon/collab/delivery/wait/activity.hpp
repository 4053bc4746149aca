#pragma once
// What a wait reports about the chats it watches: a marker per chat that says what the caller was last told
// ("seq:{n}" for a loaded chat of this machine, "external", "gone", "lost", or a linked machine's chat's
// "{State}|{pending}|{archived}|{last activity}"), and the activity events that lead from one marker to the
// next.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/collab_answers.hpp"
#include "protocol/collab_status.hpp"
#include "protocol/events.hpp"

namespace qz::collab::delivery::wait {

using protocol::collab::ActivityChange;
using protocol::collab::ActivityEvent;
using protocol::collab::CollabStatus;

// The most events one chat's log adds to one answer (the newest are kept).
inline constexpr std::size_t kLogEventsPerChat = 8;

// The change a logged event stands for, or none for kinds a watcher does not hear of.
std::optional<ActivityChange> change_of(const protocol::events::EventPayload& payload);
// The activity events of the chat's events logged after a marker, the newest kLogEventsPerChat kept.
std::vector<ActivityEvent> log_activity(const std::string& key, const std::vector<protocol::events::Event>& events,
                                        const CollabStatus& status);
// The number after "seq:" ("+" allowed before it); none for another marker or a number that does not read.
std::optional<std::uint64_t> marker_seq(std::string_view marker);

// A linked machine's chat: its marker, and the change from the previous marker (none: first seen) to a
// read status (none: the read failed).
std::string remote_marker(const CollabStatus& status);
ActivityChange remote_change(const std::optional<std::string>& previous, const std::optional<CollabStatus>& now);

}  // namespace qz::collab::delivery::wait
