#pragma once
// Frame I/O of a client connection, for any Asio stream (the local socket, a P2P stream):
//
//   BufferedReader reader(read_half);                  // 8192-byte buffer, none while a socket waits
//   auto frame = co_await read_frame(reader, 4096);    // Result<optional<text>>: none = end of stream
//   auto [tx, rx] = rt::Mpsc<text::Line>::channel(kConnQueueLines);
//   auto writer = conn_tasks.spawn(ex, writer_loop(std::move(rx), std::move(write_half)));
//   co_await send_error_frame(tx, std::nullopt, kParseError, "parse error: …");
//
// read_frame runs on the connection handler's task only; writer_loop is the only writer of the stream until
// an upgrade, so lines never interleave and leave in queue order. Include this header only in transport
// code: it brings in Asio.

#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/socket_base.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/system/system_error.hpp>

#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <concepts>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "daemon/wire/conn.hpp"
#include "daemon/wire/frames.hpp"
#include "support/error.hpp"
#include "support/rt/continuation.hpp"
#include "support/rt/mpsc.hpp"
#include "support/rt/types.hpp"
#include "support/text.hpp"

namespace qz::wire {

inline constexpr std::size_t kConnQueueLines = 4096;
inline constexpr std::uint64_t kAuthFrameCap = 4096;
inline constexpr std::size_t kReaderBuffer = 8192;
inline constexpr std::size_t kWriterBuffer = 65536;
inline constexpr std::size_t kWriterIdleKeep = 4096;
// How long a writer sending a large reply waits on its own thread for the reader to make room, and how
// often, before it leaves the rest to the reactor: a reader that keeps taking the reply is fed without a
// hand-over per socket buffer, and a slow one holds the thread for a few milliseconds at most.
inline constexpr int kWriterPatienceMs = 1;
inline constexpr int kWriterPatienceWaits = 32;

using LineReceiver = rt::Receiver<text::Line>;

namespace detail {

// The Asio stream inside a half (sys::ReadHalf / sys::WriteHalf expose it as stream()), or the stream itself.
template <class S>
auto& lowest(S& s) {
  if constexpr (requires { s.stream(); }) return s.stream();
  else return s;
}

std::string utf8_failure(std::string_view bytes);

// A stream with a socket descriptor under it: the only kind read and written here without Asio.
template <class S>
concept NativeSocket = requires(S& s) {
  typename S::protocol_type;
  s.native_handle();
};

// A stream without a descriptor that still reads and writes without waiting (a QUIC stream in place).
template <class S>
concept InPlace = requires(S& s, char* data, std::size_t size, std::string_view bytes, boost::system::error_code& ec) {
  { s.read_now(data, size, ec) } -> std::same_as<std::optional<std::size_t>>;
  { s.write_now(bytes, ec) } -> std::same_as<std::size_t>;
};

// Writes what a socket takes without waiting (one send with MSG_DONTWAIT, leaving the descriptor's flags
// alone): the count written; `ec` set only on a real failure. Other streams take nothing here.
template <class S>
std::size_t write_now(S& s, std::string_view bytes, boost::system::error_code& ec) {
  ec.clear();
  if constexpr (InPlace<S>) {
    return s.write_now(bytes, ec);
  } else if constexpr (!NativeSocket<S>) {
    return 0;
  } else {
    std::size_t total = 0;
    while (total < bytes.size()) {
      ssize_t n = ::send(s.native_handle(), bytes.data() + total, bytes.size() - total, MSG_DONTWAIT | MSG_NOSIGNAL);
      if (n > 0) {
        total += static_cast<std::size_t>(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)
        ec = boost::system::error_code(errno, boost::asio::error::get_system_category());
      break;
    }
    return total;
  }
}

// The same for bytes in pieces, sent together (sendmsg, up to 64 pieces a call) without joining them
// first, from byte `from` of them on: how far they are written now.
template <class S>
std::size_t write_now(S& s, std::span<const std::string_view> pieces, std::size_t from, boost::system::error_code& ec) {
  ec.clear();
  if constexpr (InPlace<S>) {
    std::size_t total = from, skip = from;
    for (std::string_view p : pieces) {
      if (skip >= p.size()) {
        skip -= p.size();
        continue;
      }
      const std::size_t n = s.write_now(p.substr(skip), ec);
      total += n;
      if (ec || n < p.size() - skip) break;
      skip = 0;
    }
    return total;
  } else if constexpr (!NativeSocket<S>) {
    return from;
  } else {
    std::size_t total = from;
    // The first piece not yet all written, and how much of it is.
    std::size_t first = 0, skip = from;
    for (;;) {
      while (first < pieces.size() && skip >= pieces[first].size()) skip -= pieces[first++].size();
      if (first == pieces.size()) break;
      std::array<iovec, 64> parts;
      std::size_t count = 0;
      for (std::size_t i = first; i < pieces.size() && count < parts.size(); ++i) {
        const std::size_t cut = i == first ? skip : 0;
        if (pieces[i].size() > cut)
          parts[count++] = iovec{const_cast<char*>(pieces[i].data() + cut), pieces[i].size() - cut};
      }
      msghdr msg{};
      msg.msg_iov = parts.data();
      msg.msg_iovlen = count;
      ssize_t n = ::sendmsg(s.native_handle(), &msg, MSG_DONTWAIT | MSG_NOSIGNAL);
      if (n > 0) {
        total += static_cast<std::size_t>(n);
        skip += static_cast<std::size_t>(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)
        ec = boost::system::error_code(errno, boost::asio::error::get_system_category());
      break;
    }
    return total;
  }
}

// Waits on this thread, at most `patience_ms`, for room to write on a socket; whether there is room. Other
// streams never have it here.
template <class S>
bool wait_writable(S& s, int patience_ms) {
  if constexpr (!NativeSocket<S>) {
    return false;
  } else {
    pollfd p{s.native_handle(), POLLOUT, 0};
    for (;;) {
      int n = ::poll(&p, 1, patience_ms);
      if (n < 0 && errno == EINTR) continue;
      return n > 0 && (p.revents & POLLOUT) != 0;
    }
  }
}

// Reads what a socket holds now without waiting (one recv with MSG_DONTWAIT): the count read (0 at the end
// of the stream), or nothing when no byte is there yet or the stream is not a socket; `ec` set only on a
// real failure.
template <class S>
std::optional<std::size_t> read_now(S& s, char* data, std::size_t size, boost::system::error_code& ec) {
  ec.clear();
  if constexpr (InPlace<S>) {
    return s.read_now(data, size, ec);
  } else if constexpr (!NativeSocket<S>) {
    return std::nullopt;
  } else {
    for (;;) {
      ssize_t n = ::recv(s.native_handle(), data, size, MSG_DONTWAIT);
      if (n >= 0) return static_cast<std::size_t>(n);
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK)
        ec = boost::system::error_code(errno, boost::asio::error::get_system_category());
      return std::nullopt;
    }
  }
}

}  // namespace detail

// A read half with a buffer. Bytes after a frame's line feed stay here for the next frame, or for a raw
// stream after an upgrade (take the rest with buffered() and consume()).
template <class Stream>
class BufferedReader {
 public:
  explicit BufferedReader(Stream stream, std::size_t capacity = kReaderBuffer)
      : stream_(std::move(stream)), capacity_(capacity) {}
  // Starting with `held`, bytes of the stream read before.
  BufferedReader(Stream stream, std::string held)
      : stream_(std::move(stream)), capacity_(kReaderBuffer), buf_(std::move(held)) {}

  Stream& stream() { return stream_; }
  std::string_view buffered() const { return std::string_view(buf_).substr(pos_); }
  void consume(std::size_t n) {
    pos_ += n;
    if (pos_ == buf_.size()) {
      buf_.clear();
      pos_ = 0;
    }
  }

  // Reads more bytes into the buffer: the count read, 0 at end of stream, or the stream's error (in `error`,
  // the caller's, which must outlive the await as this reader must).
  rt::awaitable<std::size_t> fill(boost::system::error_code& error) {
    // Asio waits for a fresh readiness edge after a read that saw the end, and none comes: remember it.
    if (eof_) co_return 0;
    if (pos_ > 0) {
      buf_.erase(0, pos_);
      pos_ = 0;
    }
    std::size_t old = buf_.size();
    buf_.resize(old + capacity_);
    boost::system::error_code ec;
    // Bytes already there are taken at once: an asynchronous read that completes at once still hands its
    // completion to another worker, a wake-up on every request of a busy client. A run of such reads
    // yields through the asynchronous path now and then, so one busy client cannot hold a worker.
    std::optional<std::size_t> got;
    if (++quick_reads_ < kQuickReads) {
      got = detail::read_now(detail::lowest(stream_), buf_.data() + old, capacity_, ec);
      if (got && *got == 0) ec = boost::asio::error::eof;
    }
    if (!got && !ec) {
      quick_reads_ = 0;
      if constexpr (detail::NativeSocket<std::remove_reference_t<decltype(detail::lowest(stream_))>>) {
        // A socket is waited on without a buffer, read once it has bytes: a connection that sits idle, as
        // most clients' do, holds none.
        buf_.resize(old);
        if (old == 0) std::string().swap(buf_);
        while (!got && !ec) {
          auto token = boost::asio::redirect_error(boost::asio::use_awaitable, ec);
          auto op = boost::asio::async_initiate<decltype(token), void(boost::system::error_code)>(
              [](auto handler, auto* stream) {
                stream->async_wait(boost::asio::socket_base::wait_read,
                                   rt::Continued<decltype(handler)>{std::move(handler)});
              },
              token, &detail::lowest(stream_));
          co_await std::move(op);
          if (ec) break;
          buf_.resize(old + capacity_);
          got = detail::read_now(detail::lowest(stream_), buf_.data() + old, capacity_, ec);
          if (got && *got == 0) ec = boost::asio::error::eof;
        }
      } else {
        auto token = boost::asio::redirect_error(boost::asio::use_awaitable, ec);
        auto op = boost::asio::async_initiate<decltype(token), void(boost::system::error_code, std::size_t)>(
            [](auto handler, auto* stream, boost::asio::mutable_buffer buffer) {
              stream->async_read_some(buffer, rt::Continued<decltype(handler)>{std::move(handler)});
            },
            token, &detail::lowest(stream_), boost::asio::buffer(buf_.data() + old, capacity_));
        const std::size_t read = co_await std::move(op);
        got = read;
      }
    }
    const std::size_t n = got.value_or(0);
    buf_.resize(old + n);
    if (ec == boost::asio::error::eof) {
      eof_ = true;
      ec = {};
    }
    error = ec;
    co_return n;
  }

 private:
  Stream stream_;
  std::size_t capacity_;
  std::string buf_;
  std::size_t pos_ = 0;
  bool eof_ = false;
  static constexpr unsigned kQuickReads = 16;
  unsigned quick_reads_ = 0;  // reads in a row taken without waiting
};

// One frame without its line end (a line feed, or a carriage return and a line feed), of at most `cap`
// bytes; none at end of stream. A last line without a line feed is a frame. Too long a frame or bytes that
// are not UTF-8 fail with kind `parse`; stream errors come back with kind `io`. `reader` is the
// connection's and must outlive the await.
template <class Stream>
rt::awaitable<Result<std::optional<std::string>>> read_frame(BufferedReader<Stream>& reader, std::uint64_t cap) {
  const std::uint64_t limit = cap == UINT64_MAX ? cap : cap + 1;
  // Not reserved: a frame that is already buffered whole is copied out in one allocation of its size.
  std::string line;
  bool newline = false;
  while (line.size() < limit) {
    if (reader.buffered().empty()) {
      boost::system::error_code ec;
      auto op = reader.fill(ec);
      std::size_t n = co_await std::move(op);
      if (ec) co_return Error(ErrorKind::io, ec.message());
      if (n == 0) break;
    }
    std::string_view avail = reader.buffered();
    std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(avail.size(), limit - line.size()));
    std::size_t nl = avail.substr(0, take).find('\n');
    if (nl != std::string_view::npos) {
      line.append(avail.substr(0, nl + 1));
      reader.consume(nl + 1);
      newline = true;
      break;
    }
    line.append(avail.substr(0, take));
    reader.consume(take);
  }
  if (line.empty()) co_return std::optional<std::string>();
  if (newline) {
    line.pop_back();
    if (!line.empty() && line.back() == '\r') line.pop_back();
  } else if (line.size() > cap) {
    co_return Error(ErrorKind::parse, "NDJSON frame exceeds " + std::to_string(cap) + " byte limit");
  }
  if (!text::is_valid_utf8(line))
    co_return Error(ErrorKind::parse, "NDJSON frame is not valid UTF-8: " + detail::utf8_failure(line));
  co_return std::optional<std::string>(std::move(line));
}

// Drains the queue into the stream, one line feed after each line, flushing when no line is ready. Ends
// when the queue is closed and drained or at the first failed write (silently: the rest is never written),
// and gives the write half back.
template <class WriteHalf>
rt::awaitable<WriteHalf> writer_loop(LineReceiver lines, WriteHalf out) {
  // Grows with what is written; a connection that waits for its next line keeps at most kWriterIdleKeep.
  std::string buf;
  bool failed = false;
  std::size_t done = 0;  // of buf, written by write_now
  // Written at once while the socket has room: an asynchronous write that could complete at once still
  // hands its completion to another worker. True when nothing is left to write.
  auto write_now = [&] {
    if (buf.empty() || failed) return true;
    boost::system::error_code ec;
    done = detail::write_now(detail::lowest(out), buf, ec);
    if (ec) failed = true;
    if (failed || done == buf.size()) {
      buf.clear();
      return true;
    }
    return false;
  };
  auto write_rest = [&]() -> rt::awaitable<void> {
    boost::system::error_code ec;
    auto op = boost::asio::async_write(detail::lowest(out), boost::asio::buffer(buf.data() + done, buf.size() - done),
                                       boost::asio::redirect_error(boost::asio::use_awaitable, ec));
    co_await std::move(op);
    buf.clear();
    if (ec) failed = true;
  };
  // A large line in pieces goes out from them, after what is buffered and before the short lines queued
  // behind it (an attach's reply behind its notification), all in one write: its body is never copied.
  // While the reader keeps making room, this thread goes on writing. Answers the first queued line it
  // did not take.
  auto write_pieces = [&](text::Line line) -> rt::awaitable<std::optional<text::Line>> {
    std::vector<std::string_view> pieces = line.pieces();
    pieces.insert(pieces.begin(), buf);
    std::string behind = "\n";
    std::optional<text::Line> next = lines.try_recv();
    while (next && behind.size() + next->size() + 1 <= kWriterBuffer) {
      next->append_to(behind);
      behind += '\n';
      next = lines.try_recv();
    }
    pieces.emplace_back(behind);
    std::size_t total = 0;
    for (std::string_view p : pieces) total += p.size();
    boost::system::error_code ec;
    std::size_t skip = detail::write_now(detail::lowest(out), pieces, 0, ec);
    for (int waits = 0; !ec && skip < total && waits < kWriterPatienceWaits &&
                        detail::wait_writable(detail::lowest(out), kWriterPatienceMs);
         ++waits)
      skip = detail::write_now(detail::lowest(out), pieces, skip, ec);
    if (ec) failed = true;
    std::vector<boost::asio::const_buffer> rest;
    for (std::string_view p : pieces) {
      const std::size_t cut = std::min(skip, p.size());
      skip -= cut;
      if (cut < p.size()) rest.push_back(boost::asio::buffer(p.data() + cut, p.size() - cut));
    }
    const bool left = !rest.empty();
    if (!failed && left) {
      auto op = boost::asio::async_write(detail::lowest(out), rest,
                                         boost::asio::redirect_error(boost::asio::use_awaitable, ec));
      co_await std::move(op);
      if (ec) failed = true;
    }
    buf.clear();
    co_return next;
  };
  while (!failed) {
    if (buf.capacity() > kWriterIdleKeep && !lines.has_queued()) std::string().swap(buf);
    auto next = lines.recv();
    std::optional<text::Line> line = co_await std::move(next);
    if (!line) break;
    while (line && !failed) {
      if (line->is_pieces() && line->size() + 1 > kWriterBuffer) {
        auto op = write_pieces(std::move(*line));
        line = co_await std::move(op);
        if (!line) line = lines.try_recv();
        continue;
      }
      // A plain line larger than the buffer goes out on its own, without a copy.
      if (buf.empty() && !line->is_prefixed() && line->size() + 1 > kWriterBuffer) buf = std::move(*line).take();
      else line->append_to(buf);
      buf += '\n';
      line = lines.try_recv();
      // Written once nothing more is queued, or before the next line would overflow the buffer.
      if (!line || buf.size() + line->size() + 1 > kWriterBuffer) {
        if (!write_now()) {
          auto op = write_rest();
          co_await std::move(op);
        }
      }
    }
  }
  co_return std::move(out);
}

// Queues an error frame, waiting for room; a closed queue drops it.
inline rt::awaitable<void> send_error_frame(LineSender tx, std::optional<std::uint64_t> id, std::int64_t code,
                                            std::string message) {
  auto op = tx.send(error_frame_line(id, code, message));
  co_await std::move(op);
}

}  // namespace qz::wire
