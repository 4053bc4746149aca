#pragma once
// Keeping the port table fresh: one scan, and the loop that repeats it while clients look.

#include <memory>

#include "daemon/ports/live_chats.hpp"
#include "daemon/ports/ports.hpp"
#include "support/rt/types.hpp"

namespace qz::ports {

// One scan of the listening ports of the user's processes, attributed to the live chats; publishes changed
// rows. Scans run one at a time. Never fails: problems are logged, the rows stay.
rt::awaitable<void> scan(std::shared_ptr<LiveChats> chats, std::shared_ptr<Ports> ports);

// Scans every loop_period while a client asked within the demand window or is long-polling, otherwise
// waits for `wake`. Ends once the table or the chats are gone; started at most once per table, by
// `port.list`, as a task of the table's.
rt::awaitable<void> scan_loop(std::weak_ptr<LiveChats> chats, std::weak_ptr<Ports> ports);

}  // namespace qz::ports
