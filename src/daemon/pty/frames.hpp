#pragma once
// Terminal stream frames, both directions, once a connection has been upgraded: a kind byte, a big-endian
// 32-bit payload length, then the payload. Include only in transport code: it brings in Asio.

#include <boost/system/error_code.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "daemon/wire/frame_io.hpp"
#include "support/rt/types.hpp"
#include "sys/ipc.hpp"

namespace qz::pty {

using Reader = wire::BufferedReader<sys::ReadHalf>;
using Writer = sys::WriteHalf;

// Client to daemon.
inline constexpr std::uint8_t kInput = 0;
inline constexpr std::uint8_t kResize = 1;
// Daemon to client.
inline constexpr std::uint8_t kOutput = 0;
inline constexpr std::uint8_t kExit = 2;
inline constexpr std::uint8_t kSize = 4;
inline constexpr std::uint8_t kReplayEnd = 5;

inline constexpr std::uint32_t kMaxClientFrame = 65536;

struct ClientFrame {
  std::uint8_t kind = 0;
  std::string payload;
};

// The next client frame; none at the end of the stream (also inside a frame), on a read failure, or for a
// declared length over kMaxClientFrame (then `oversized` holds that length and the payload is not read).
// `reader` and `oversized` are the serving loop's and must outlive the await.
rt::awaitable<std::optional<ClientFrame>> read_client_frame(Reader& reader, std::optional<std::uint32_t>& oversized);

// A resize frame's columns and rows; none unless its payload is exactly 4 bytes.
std::optional<std::pair<std::uint16_t, std::uint16_t>> resize_of(const ClientFrame& frame);

std::string be32(std::uint32_t v);
std::string size_payload(std::uint16_t cols, std::uint16_t rows);

// Writes one frame from a single buffer; the write's error, if any. The payload is copied before this returns
// (a temporary is fine); `writer` must outlive the await.
rt::awaitable<boost::system::error_code> write_frame(Writer& writer, std::uint8_t kind, std::string_view payload);

// Appends one frame to `out`, for writing several at once.
void append_frame(std::string& out, std::uint8_t kind, std::string_view payload);
// Writes frames appended to one buffer in one write; `writer` must outlive the await.
rt::awaitable<boost::system::error_code> write_frames(Writer& writer, std::string frames);

// Shuts the write direction down (the client reads the end of the stream); failures are ignored.
void close_writing(Writer& writer);

}  // namespace qz::pty
