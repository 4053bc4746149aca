#pragma once
// Keeping the port table fresh: one scan, and the loop that repeats it while clients look.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>

#include "daemon/listening_ports/attribution.hpp"
#include "daemon/listening_ports/live_chats.hpp"
#include "daemon/listening_ports/ports.hpp"
#include "support/rt/types.hpp"

namespace qz::ports {

// The live chats as a scan attributes them: each with its harness process, and that process again as the
// chat's own root when it serves this chat alone.
std::vector<LiveSession> live_sessions(LiveChats& chats);

// One scan of the listening ports of the user's processes, attributed to the live chats; publishes changed
// rows. Scans run one at a time. Never fails: problems are logged, the rows stay.
rt::awaitable<void> scan(std::shared_ptr<LiveChats> chats, std::shared_ptr<Ports> ports);

// Scans every loop_period while a client asked within the demand window or is long-polling, otherwise
// waits for `wake`. Ends once the table or the chats are gone; started at most once per table, by
// `port.list`, as a task of the table's.
rt::awaitable<void> scan_loop(std::weak_ptr<LiveChats> chats, std::weak_ptr<Ports> ports);

// `port.list`: the client's look counts as demand (the first one starts the scan loop), a stale table is
// scanned first, then the table's answer (Ports::answer: with `since` the current revision, it waits for
// another one).
rt::awaitable<PortList> list(std::shared_ptr<LiveChats> chats, std::shared_ptr<Ports> ports,
                             std::optional<std::uint64_t> since, std::chrono::milliseconds wait);

}  // namespace qz::ports
