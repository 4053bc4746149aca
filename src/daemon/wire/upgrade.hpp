#pragma once
// The methods a connection serves itself by turning into a raw byte stream for good (the upgrade): the
// handler a method's row names, and the connection as that handler sees it. A connection serves such a
// request through the handler's entry for its own pair of stream halves; a stream served in place that the
// handler has no entry for is served by its local socket entry through a socket pair; a handler without
// either leaves the method refused there, as every connection-served method without a handler is. Include
// only in transport code: it brings in Asio.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "daemon/wire/byte_stream.hpp"
#include "daemon/wire/frame_io.hpp"
#include "daemon/wire/frames.hpp"
#include "support/json/value.hpp"
#include "support/rt/types.hpp"
#include "sys/ipc.hpp"

namespace qz::rpc {
struct Services;
}
namespace qz::ports {
class Ports;
}

namespace qz::wire {

// What the connection does after the handler: read the next frame, end the connection, or nothing more
// (it was upgraded and its raw stream has ended).
enum class UpgradeEnd { next_frame, close, upgraded };

// One connection over the stream halves R and W, lent to a handler for one request. It outlives the
// handler's work, which the connection awaits before it reads again.
template <class R, class W>
class UpgradeSite {
 public:
  // The raw stream: what the reader already holds comes first.
  struct Stream {
    BufferedReader<R> reader;
    W writer;
  };

  virtual std::uint64_t conn_id() const = 0;
  // The daemon's services the connection serves (rpc/bind/context.hpp); none for a connection without them.
  virtual std::shared_ptr<const rpc::Services> services() const = 0;
  // Of those, what the loopback and SSH handlers use: the listening-port table (none) and the data dir
  // (empty without services).
  virtual std::shared_ptr<ports::Ports> ports() const = 0;
  virtual std::filesystem::path data_dir() const = 0;
  // Answers request `id` with an error once what was queued before it is written; the connection stays.
  virtual rt::awaitable<void> refuse(std::uint64_t id, std::int64_t code, std::string message) = 0;
  // Answers request `id` with `result` once what was queued before it is written; the connection stays.
  virtual rt::awaitable<void> answer(std::uint64_t id, json::Value result) = 0;
  // Ends the JSON part of the connection (its subscriptions go, every running request answers first), writes
  // `result` as the reply to request `id`, then hands over the halves; none when the writer or the write
  // failed, and the connection is over then.
  virtual rt::awaitable<std::optional<Stream>> upgrade(std::uint64_t id, json::Value result) = 0;

 protected:
  ~UpgradeSite() = default;
};

// A connection over the local socket's halves.
using LocalSite = UpgradeSite<sys::ReadHalf, sys::WriteHalf>;
// A connection over a stream served in place (a P2P stream).
using InPlaceSite = UpgradeSite<ByteReadHalf, ByteWriteHalf>;

// A method's upgrade handler: one entry per kind of stream halves it serves. An entry that does not serve
// its halves answers none and leaves `request` as it was; one that does takes the request and answers the
// work, which the connection awaits at once: the work may keep `site` by reference, never `request`.
class Upgrade {
 public:
  virtual ~Upgrade() = default;
  virtual std::optional<rt::awaitable<UpgradeEnd>> serve(LocalSite& site, Request& request) const;
  virtual std::optional<rt::awaitable<UpgradeEnd>> serve(InPlaceSite& site, Request& request) const;
};

inline std::optional<rt::awaitable<UpgradeEnd>> Upgrade::serve(LocalSite&, Request&) const { return std::nullopt; }
inline std::optional<rt::awaitable<UpgradeEnd>> Upgrade::serve(InPlaceSite&, Request&) const { return std::nullopt; }

}  // namespace qz::wire
