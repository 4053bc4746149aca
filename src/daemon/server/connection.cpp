/*
 * Both overloads of handle_connection end in the serve_connection template, instantiated here for
 * the local socket's two halves.
 */
#include "daemon/server/connection.hpp"

#include "daemon/server/conn_loop.hpp"

namespace qz::server {

// Atomic, so connections starting on different threads draw distinct numbers without a lock.
std::atomic<std::uint64_t> NEXT_CONN_ID{1};

rt::awaitable<void> handle_connection(std::string host, sys::ReadHalf reader, sys::WriteHalf writer,
                                      rpc::ServicesPtr services, ConnAuth auth) {
  // A default ConnOptions carries the production limits, such as 3000 ms to authenticate.
  return handle_connection(std::move(host), std::move(reader), std::move(writer), std::move(services), std::move(auth),
                           ConnOptions{});
}

rt::awaitable<void> handle_connection(std::string host, sys::ReadHalf reader, sys::WriteHalf writer,
                                      rpc::ServicesPtr services, ConnAuth auth, ConnOptions options) {
  return serve_connection<sys::ReadHalf, sys::WriteHalf>(std::move(host), std::move(reader), std::move(writer),
                                                         std::move(services), std::move(auth), std::move(options));
}

}  // namespace qz::server
