#include "daemon/pty/frames.hpp"

#include <boost/asio/buffer.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <cstring>

namespace qz::pty {

namespace {

// Takes exactly `n` bytes into `out`; false when the stream ends or fails first. `reader` and `out` are the
// caller's, which awaits this at once.
rt::awaitable<bool> read_exact(Reader& reader, char* out, std::size_t n) {
  std::size_t done = 0;
  while (done < n) {
    std::string_view have = reader.buffered();
    if (have.empty()) {
      boost::system::error_code ec;
      auto op = reader.fill(ec);
      std::size_t got = co_await std::move(op);
      if (ec || got == 0) co_return false;
      continue;
    }
    std::size_t take = std::min(have.size(), n - done);
    std::memcpy(out + done, have.data(), take);
    reader.consume(take);
    done += take;
  }
  co_return true;
}

}  // namespace

rt::awaitable<std::optional<ClientFrame>> read_client_frame(Reader& reader, std::optional<std::uint32_t>& oversized) {
  unsigned char header[5];
  auto head = read_exact(reader, reinterpret_cast<char*>(header), 5);
  if (!co_await std::move(head)) co_return std::nullopt;
  const std::uint32_t len = (std::uint32_t(header[1]) << 24) | (std::uint32_t(header[2]) << 16) |
                            (std::uint32_t(header[3]) << 8) | std::uint32_t(header[4]);
  if (len > kMaxClientFrame) {
    oversized = len;
    co_return std::nullopt;
  }
  ClientFrame frame;
  frame.kind = header[0];
  frame.payload.resize(len);
  auto body = read_exact(reader, frame.payload.data(), len);
  if (!co_await std::move(body)) co_return std::nullopt;
  co_return frame;
}

std::optional<std::pair<std::uint16_t, std::uint16_t>> resize_of(const ClientFrame& f) {
  if (f.kind != kResize || f.payload.size() != 4) return std::nullopt;
  auto b = [&](std::size_t i) { return static_cast<std::uint16_t>(static_cast<unsigned char>(f.payload[i])); };
  return std::pair<std::uint16_t, std::uint16_t>{static_cast<std::uint16_t>((b(0) << 8) | b(1)),
                                                 static_cast<std::uint16_t>((b(2) << 8) | b(3))};
}

std::string be32(std::uint32_t v) {
  return std::string{static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
                     static_cast<char>(v)};
}

std::string size_payload(std::uint16_t cols, std::uint16_t rows) {
  return std::string{static_cast<char>(cols >> 8), static_cast<char>(cols), static_cast<char>(rows >> 8),
                     static_cast<char>(rows)};
}

namespace {

// `writer` is write_frame's caller's, which must outlive the await.
rt::awaitable<boost::system::error_code> write_bytes(Writer& writer, std::string frame) {
  boost::system::error_code ec;
  auto op = boost::asio::async_write(writer.stream(), boost::asio::buffer(frame),
                                     boost::asio::redirect_error(boost::asio::use_awaitable, ec));
  co_await std::move(op);
  co_return ec;
}

}  // namespace

void append_frame(std::string& out, std::uint8_t kind, std::string_view payload) {
  out.reserve(out.size() + 5 + payload.size());
  out += static_cast<char>(kind);
  out += be32(static_cast<std::uint32_t>(payload.size()));
  out += payload;
}

rt::awaitable<boost::system::error_code> write_frame(Writer& writer, std::uint8_t kind, std::string_view payload) {
  // Not a coroutine: the frame is copied out of `payload` here, so a payload that dies with the caller's
  // statement (a temporary) is never read after it.
  std::string frame;
  append_frame(frame, kind, payload);
  return write_bytes(writer, std::move(frame));
}

rt::awaitable<boost::system::error_code> write_frames(Writer& writer, std::string frames) {
  return write_bytes(writer, std::move(frames));
}

void close_writing(Writer& writer) {
  boost::system::error_code ignored;
  writer.stream().shutdown(sys::UnixStream::shutdown_send, ignored);
}

}  // namespace qz::pty
