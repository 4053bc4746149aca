#pragma once
// The accept loop of the local socket: one task per connection, until the stop event.

#include <chrono>
#include <functional>
#include <memory>

#include "support/error.hpp"
#include "support/rt/group.hpp"
#include "support/rt/types.hpp"
#include "sys/ipc.hpp"

namespace qz::server {

// Serves one accepted connection. The loop never waits for it.
using ConnHandler = std::function<rt::awaitable<void>(sys::ReadHalf, sys::WriteHalf)>;

struct AcceptLoop {
  // The next connection, or why none could be taken.
  std::function<rt::awaitable<Result<sys::UnixStream>>()> accept;
  // Completes once the loop has to end, and at once from then on.
  std::function<rt::awaitable<void>()> stop;
  ConnHandler handler;
  // After a failed accept: a failure that repeats at once (no descriptors left) must not spin the loop.
  std::chrono::milliseconds error_pause{100};
  // The group the connections' tasks join. They outlive the loop as long as the caller keeps it; its stop
  // (or end) ends them.
  std::shared_ptr<rt::TaskGroup> connections = std::make_shared<rt::TaskGroup>();
};

// Waits for a connection or the stop event, whichever comes first, over and over; each connection is split
// into its halves and handed to its own task. A failed accept is logged ("accept error: {}") and retried
// after the pause. Returns once the stop event came.
rt::awaitable<void> run_accept_loop(AcceptLoop loop);

}  // namespace qz::server
