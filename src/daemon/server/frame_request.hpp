#pragma once
// A frame read as a request, or the error line that answers it. A large frame is read on the blocking pool,
// a few at a time across the whole daemon: reading one takes long enough to hold a worker that every other
// client needs, and its tree is many times its size.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "daemon/wire/frames.hpp"
#include "support/rt/types.hpp"

namespace qz::server {

// Frames of at least this many bytes are large.
inline constexpr std::size_t kLargeFrame = std::size_t{1} << 20;
// Large frames read at once, daemon-wide; the others wait their turn in arrival order.
inline constexpr std::size_t kLargeReads = 2;

struct FrameRequest {
  std::optional<wire::Request> request;
  // Without a request: the line that answers the frame.
  std::string answer;
};

// Reads `line` here; a refused frame is logged for connection `conn_id`.
FrameRequest read_frame_request(std::string_view line, std::uint64_t conn_id);

// The same on the blocking pool, once one of the daemon's places for large reads is free.
rt::awaitable<FrameRequest> read_large_frame_request(std::string line, std::uint64_t conn_id);

// Large reads running now, and the most that ran at once (tests and benchmarks).
std::size_t large_reads_running();
std::size_t large_reads_most();

}  // namespace qz::server
