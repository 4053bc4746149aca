#pragma once
// SIGTERM, SIGINT and SIGHUP for the life of `qz serve`. The handlers stay installed from install() on, as long as
// the object lives, and every signal is counted whether or not anyone waits at that moment: a second signal
// sent right behind the first is neither lost nor able to kill the process with the default action.

#include <cstdint>
#include <memory>

#include "support/error.hpp"
#include "support/rt/group.hpp"
#include "support/rt/types.hpp"
#include "support/rt/watch.hpp"

namespace qz::server {

class ShutdownSignals {
 public:
  // Installs the handlers and starts counting; fails with "install SIGTERM handler" (or SIGINT, SIGHUP) and
  // the system's reason.
  static Result<std::shared_ptr<ShutdownSignals>> install(const rt::Executor& ex);

  // Completes once `n` signals have arrived in all (at once when they already have).
  rt::awaitable<void> reached(std::uint64_t n);

  std::uint64_t count() const { return rx_.get(); }

  // Once the daemon has torn down and is on its way out: a signal from then on (this object gone or not)
  // finds a handler instead of the default action, which ends the process at once with status 1.
  static void keep_handlers_until_exit();

  explicit ShutdownSignals(rt::WatchReceiver<std::uint64_t> rx) : rx_(std::move(rx)) {}

 private:
  rt::WatchReceiver<std::uint64_t> rx_;
  rt::TaskGroup tasks_;  // the counting task
};

}  // namespace qz::server
