#pragma once
// A line-delimited JSON-RPC client over one end of a real Unix socket pair; the test plays the other side
// through the plain blocking client of the connection tests.

#include <sys/socket.h>

#include <boost/asio/local/stream_protocol.hpp>

#include <memory>
#include <stdexcept>
#include <utility>

#include "daemon/collab/peers/ndjson_stream.hpp"
#include "daemon/server/conn_fixture.hpp"
#include "sys/ipc.hpp"

namespace qz::collab::peers::testing {

struct ClientPair {
  std::shared_ptr<NdjsonConn> conn;
  server::testing::Client other;
  int other_fd;
};

inline ClientPair client_pair(const rt::Executor& ex, std::uint64_t cap = kAnswerLineCap) {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) throw std::runtime_error("socketpair");
  sys::UnixStream s(ex, boost::asio::local::stream_protocol(), fds[1]);
  auto [r, w] = sys::split(std::move(s));
  return ClientPair{start_ndjson(ex, std::move(r), std::move(w), cap), server::testing::Client(fds[0]), fds[0]};
}

}  // namespace qz::collab::peers::testing
