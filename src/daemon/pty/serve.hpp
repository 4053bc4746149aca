#pragma once
// A plain terminal served over its upgraded connection, in frames (frames.hpp), until the shell ends or the
// client goes. The shell's output goes out as it is read, one frame per read, sent by the output thread
// itself (pumps.hpp); after the shell's exit what it still writes is forwarded until kDrain passes without
// output, then the exit frame. When the client goes first, the shell is hung up. Either way the shell's
// process group is gone when this returns. Include only in transport code: it brings in Asio.

#include <chrono>
#include <cstdint>

#include "daemon/pty/frames.hpp"
#include "daemon/pty/terminal.hpp"

namespace qz::pty {

inline constexpr std::size_t kOutputQueue = 16;
inline constexpr std::size_t kInputQueue = 64;
inline constexpr std::size_t kResizeQueue = 8;
inline constexpr std::chrono::milliseconds kDrain{150};

rt::awaitable<void> serve(Reader reader, Writer writer, Terminal terminal, std::uint64_t conn_id);

}  // namespace qz::pty
