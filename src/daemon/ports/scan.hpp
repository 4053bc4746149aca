#pragma once
// Keeping the port table fresh: one scan, the loop that repeats it while clients look, and `port.list`.

#include <memory>

#include "daemon/ports/ports.hpp"
#include "support/json/value.hpp"
#include "support/rt/types.hpp"

namespace qz::engine {
class Engine;
}
namespace qz::rpc {
class Outcome;
}

namespace qz::ports {

// One scan of the listening ports of the user's processes, attributed to the engine's live chats;
// publishes changed rows. Scans run one at a time. Never fails: problems are logged, the rows stay.
rt::awaitable<void> scan(std::shared_ptr<engine::Engine> engine, std::shared_ptr<Ports> ports);

// Scans every loop_period while a client asked within the demand window or is long-polling, otherwise
// waits for `wake`. Ends once the table or the engine is gone; started at most once per table, by `list`,
// as a task of the table's.
rt::awaitable<void> scan_loop(std::weak_ptr<engine::Engine> engine, std::weak_ptr<Ports> ports);

// `port.list`: refused while net is disabled (before the params are read); scans first when the table is
// stale; with `since` equal to the current revision, waits (capped) for another one.
rt::awaitable<rpc::Outcome> list(json::Value params, std::shared_ptr<engine::Engine> engine,
                                 std::shared_ptr<Ports> ports);

}  // namespace qz::ports
