#pragma once
// qz.sock, the daemon's local socket, from the start-up probe to its removal at exit. From open() on, the
// first SIGTERM or SIGINT ends accepting; a second one during the teardown removes the socket and ends the
// process with status 1.

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "daemon/server/accept.hpp"
#include "support/error.hpp"
#include "support/rt/types.hpp"

namespace qz::server {

class ShutdownSignals;

// A socket path longer than a Unix socket address holds is refused with the advice to shorten the data dir.
Result<void> check_socket_path(const std::filesystem::path& socket);

// What a previous daemon may have left at the socket path: nothing there, or a file nobody accepts on
// (removed, silently), lets the start go on; a socket that accepts a connection refuses it.
rt::awaitable<Result<void>> bind_check_stale(std::filesystem::path socket);

// The machine's node name, trimmed; "unknown" when that is empty or not UTF-8.
std::string hostname();
// The same rule for a given node name.
std::string host_name_from(std::string_view node);

class LocalSocket {
 public:
  // Catches the shutdown signals, then binds `socket` owner-only: once a client can see the daemon, a signal
  // always ends in the orderly shutdown that removes the socket.
  static Result<std::shared_ptr<LocalSocket>> open(const rt::Executor& ex, std::filesystem::path socket);

  // A start that fails once the socket is bound: nobody will answer on it, so it goes.
  void abandon();

  // Accepts connections, each served by `handler` on a task of its own, until the first signal; new clients
  // are refused from then on. The connections still open go on until tear_down ends them.
  rt::awaitable<void> serve(ConnHandler handler, std::chrono::milliseconds accept_error_pause);

  // Runs `teardown`, then ends the connections still open, then waits for `settle` (what the ended
  // connections leave behind, such as process groups in their grace). A second signal meanwhile removes the
  // socket and ends the process with status 1 at once.
  rt::awaitable<void> tear_down(std::function<rt::awaitable<void>()> teardown,
                                std::function<rt::awaitable<void>()> settle = {});

  // The end of an orderly shutdown: the socket goes, and a signal from here on ends the process at once
  // with status 1 (never by the signal's default action).
  void close();

  LocalSocket(std::filesystem::path socket, std::shared_ptr<ShutdownSignals> signals,
              std::shared_ptr<sys::UnixListener> listener);

 private:
  const std::filesystem::path socket_;
  const std::shared_ptr<ShutdownSignals> signals_;
  std::shared_ptr<sys::UnixListener> listener_;
  const std::shared_ptr<rt::TaskGroup> connections_ = std::make_shared<rt::TaskGroup>();
};

}  // namespace qz::server
