#pragma once
// server/: the local socket: accepting, authenticating and serving client connections.
//
// One client connection, from the accept loop's hand-over until it closes.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "daemon/rpc/bind/context.hpp"
#include "daemon/wire/conn.hpp"
#include "daemon/wire/frames.hpp"
#include "support/rt/types.hpp"
#include "sys/ipc.hpp"

namespace qz::account {
class ConnAdmission;
}

namespace qz::server {

// A connection's credentials. The local socket gives none: it is never asked to authenticate.
struct ConnAuth {
  std::optional<std::string> token;
  std::shared_ptr<account::ConnAdmission> admission;
};

// Numbers every connection of either transport; the first is 1, none is reused while the process lives.
extern std::atomic<std::uint64_t> NEXT_CONN_ID;

using DispatchFn = std::function<rt::awaitable<wire::Response>(wire::Request, rpc::RequestCtx)>;

// What a connection's handler counts as it goes (for tests and benchmarks).
struct ConnStats {
  // Times the handler stopped reading frames because as many requests as it allows were running.
  std::atomic<std::uint64_t> read_pauses{0};
  // True while it waits so.
  std::atomic<bool> paused{false};
  // The most requests that ran at once.
  std::atomic<std::size_t> most_running{0};
};

// The connection's time limits and its dispatch, fixed in production and shortened by tests.
struct ConnOptions {
  // From the start of authentication until an accepted auth frame (or the start of the account road).
  std::chrono::milliseconds auth_deadline{3000};
  // How long the writer may take to deliver the answer to a failed authentication.
  std::chrono::milliseconds auth_writer_grace{250};
  // A request whose dispatch takes longer than this beyond its own `wait_ms` is logged "slow rpc".
  std::chrono::milliseconds slow_rpc{1000};
  // Empty: the method table (qz::rpc::dispatch_now).
  DispatchFn dispatch;
  // Requests running at once (each until its reply is queued) before the handler stops reading.
  std::size_t running_requests = wire::kRunningRequests;
  // Empty: nothing is counted.
  std::shared_ptr<ConnStats> stats;
  // Where requests that wait run; none: where the connection runs. A connection served on a strand
  // sends them to the runtime so they run beside each other.
  std::optional<rt::Executor> request_executor;
};

// Serves the connection until the client goes away or an upgraded stream ends; reports nothing. Its
// requests reach the daemon's `services`.
rt::awaitable<void> handle_connection(std::string host, sys::ReadHalf reader, sys::WriteHalf writer,
                                      rpc::ServicesPtr services, ConnAuth auth);

rt::awaitable<void> handle_connection(std::string host, sys::ReadHalf reader, sys::WriteHalf writer,
                                      rpc::ServicesPtr services, ConnAuth auth, ConnOptions options);

}  // namespace qz::server
