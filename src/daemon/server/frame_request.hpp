#pragma once
// A frame read as a request, or the error line that answers it. A large frame is read on the blocking pool,
// a few at a time across the whole daemon: reading one takes long enough to hold a worker that every other
// client needs; and its params are built only as far as whoever serves it reads them, values read whole
// kept as their text (json/shape.hpp), as their whole tree is many times their size.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "daemon/rpc/methods.hpp"
#include "daemon/wire/frames.hpp"
#include "support/json/shape.hpp"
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

// What of a request's params for `method` whoever serves it reads (json/shape.hpp).
using ParamsShape = const json::Shape& (*)(std::string_view method);
// The method table's answer: the row's (nothing for a row that reads no params, its record's fields for one
// that binds a record); nothing for an unknown method; all of them for the connection's own "auth".
const json::Shape& params_shape_by_table(std::string_view method);
// For a dispatch that may read all of any request's params.
const json::Shape& params_read_whole(std::string_view method);

// The same answer as read_frame_request, with the params built only as far as `shapes` says they are read:
// a frame whose method reads none costs a checking scan, and one whose record is given keys it does not
// declare does not build them; not a tree many times the frame's size.
FrameRequest read_frame_request_shaped(std::string_view line, std::uint64_t conn_id, ParamsShape shapes);

// read_frame_request_shaped on the blocking pool, once one of the daemon's places for large reads is free.
rt::awaitable<FrameRequest> read_large_frame_request(std::string line, std::uint64_t conn_id, ParamsShape shapes);

// rpc::dispatch_now of a large frame's request on the blocking pool, in one of the same places: its params
// are read into the method's record there, which takes as long as reading the frame.
rt::awaitable<rpc::Dispatched> dispatch_large(wire::Request request, rpc::RequestCtx ctx);

// Large reads running now, and the most that ran at once (tests and benchmarks).
std::size_t large_reads_running();
std::size_t large_reads_most();

}  // namespace qz::server
