#pragma once
// Sharing long-lived work out over the runtime's workers. Each worker runs a reactor of its own: a task, the
// tasks it spawns on its executor and its I/O stay on the worker it started on, so an event wakes that
// worker alone, and a slow step holds up only that worker's work. Runtime::executor() gives the workers in
// turn.
//
//   auto worker = rt::next_worker(ex);           // e.g. for each accepted connection
//   tasks.spawn(worker, serve(std::move(conn)));  // the connection's socket moved onto that worker first

#include "support/rt/types.hpp"

namespace qz::rt {

// The next worker's executor of the runtime running `ex`, in turn; `ex` itself outside a runtime.
Executor next_worker(const Executor& ex);

// The same, passing over the worker that runs `ex` (work that should run beside it, not queue behind it);
// that worker when it is the runtime's only one, and `ex` itself outside a runtime.
Executor other_worker(const Executor& ex);

}  // namespace qz::rt
