#pragma once
// A frame read as a request, or the error line that answers it. A large frame is read on the blocking pool,
// a few at a time across the whole daemon: reading one takes long enough to hold a worker that every other
// client needs; and its params are built only when something reads them, as their tree is many times their
// size.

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

// Whether a request for `method` has its params read by whoever serves it.
using ParamsRead = bool (*)(std::string_view method);
// The method table's answer: the connection's own "auth" and every row that binds a record; an unknown
// method or a row that reads no params (NoParams) does not.
bool params_read_by_table(std::string_view method);
// For a dispatch that may read any request's params.
bool params_always_read(std::string_view method);

// The same answer as read_frame_request, with the params built only when `reads` says they are read: a frame
// whose method reads none costs a checking scan, not a tree many times its size.
FrameRequest read_frame_request_unbuilt(std::string_view line, std::uint64_t conn_id, ParamsRead reads);

// read_frame_request_unbuilt on the blocking pool, once one of the daemon's places for large reads is free.
rt::awaitable<FrameRequest> read_large_frame_request(std::string line, std::uint64_t conn_id, ParamsRead reads);

// Large reads running now, and the most that ran at once (tests and benchmarks).
std::size_t large_reads_running();
std::size_t large_reads_most();

}  // namespace qz::server
