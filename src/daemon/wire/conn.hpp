#pragma once
// What every writer to one client connection shares: the sending side of its outgoing line queue and its
// number. The queue closes when the last sender is gone, which ends the connection's writer.

#include <cstdint>
#include <memory>
#include <string>

#include "daemon/wire/line.hpp"
#include "support/rt/mpsc.hpp"

namespace qz::wire {

using LineSender = rt::MpscSender<Line>;

struct ConnCtx {
  LineSender tx;
  std::uint64_t conn_id = 0;
};

using ConnCtxPtr = std::shared_ptr<ConnCtx>;

}  // namespace qz::wire
