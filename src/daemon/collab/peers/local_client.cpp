/*
 * Connects to a local socket and starts the request client over its two halves, using the caller's
 * executor for both; a failed connect returns its error unchanged.
 */
#include "daemon/collab/peers/local_client.hpp"

#include <boost/asio/this_coro.hpp>

#include <utility>

#include "daemon/collab/peers/ndjson_stream.hpp"
#include "sys/ipc.hpp"

namespace qz::collab::peers {

rt::awaitable<Result<std::shared_ptr<NdjsonConn>>> connect_local(std::filesystem::path socket) {
  auto ex = co_await boost::asio::this_coro::executor;
  auto connecting = sys::connect(ex, socket);
  auto stream = co_await std::move(connecting);
  if (!stream.ok()) co_return std::move(stream).error();
  auto [reader, writer] = sys::split(std::move(*stream));
  co_return start_ndjson(ex, std::move(reader), std::move(writer));
}

}  // namespace qz::collab::peers
