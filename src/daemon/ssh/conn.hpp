#pragma once
// One SSH connection: the SSH library's server session over one end of a socket pair, run on a thread of its
// own (the library is not thread-safe and waits on its socket). The thread answers authentication (any
// "none" or verified public-key request), channel opens and channel requests, queues each channel's events
// for its runner task and carries the runners' sends out. It ends when the stream breaks, the client leaves,
// the keep-alive limit passes or stop() is called.
//
// start() never blocks; join() blocks until the thread is gone: call it on the blocking pool.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "daemon/ssh/server.hpp"
#include "support/rt/types.hpp"
#include "sys/fd.hpp"

namespace qz::ports {
class Ports;
}
namespace qz::rt {
class TaskGroup;
}

namespace qz::ssh {

class Groups;

// What a connection gives the channels it opens.
struct ConnContext {
  std::uint64_t conn_id = 0;
  std::shared_ptr<Groups> groups;
  std::shared_ptr<const ports::Ports> ports;  // may be null
  rt::Executor ex;
  std::shared_ptr<rt::TaskGroup> tasks;  // the runners and forwarding tasks of this connection
};

class Conn {
 public:
  virtual ~Conn() = default;
  // `on_end` runs on the connection's thread with the reason: "handshake: ...", "disconnected", or the
  // library's error.
  static std::shared_ptr<Conn> start(std::shared_ptr<const Settings> settings, sys::Fd stream, ConnContext ctx,
                                     std::function<void(std::string)> on_end);
  // Ends the connection soon; idempotent.
  virtual void stop() = 0;
  virtual void join() = 0;
  // Counts bytes that arrived from the client (the keep-alive looks at it).
  virtual void note_client_bytes(std::size_t n) = 0;
};

}  // namespace qz::ssh
