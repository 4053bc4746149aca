#pragma once
// What every writer to one client connection shares: the sending side of its outgoing line queue and its
// number. The queue closes when the last sender is gone, which ends the connection's writer.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "support/line.hpp"
#include "support/rt/mpsc.hpp"

namespace qz::wire {

using LineSender = rt::MpscSender<text::Line>;

// Requests of one connection running at once (each until its reply is queued). With these running and the
// outgoing queue full, the connection reads no further frame: a client that never reads its replies costs
// the daemon a bounded amount.
inline constexpr std::size_t kRunningRequests = 256;

struct ConnCtx {
  LineSender tx;
  std::uint64_t conn_id = 0;
};

using ConnCtxPtr = std::shared_ptr<ConnCtx>;

}  // namespace qz::wire
