#include "adapters/stdio_rpc/transport.hpp"

#include <array>
#include <tuple>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "support/rt/rt.hpp"
#include "support/text.hpp"
#include "sys/fd.hpp"

namespace qz::adapters::stdio_rpc {

namespace asio = boost::asio;

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// The descriptor moves to the stream once the stream has taken it; until then `fd` closes it, also when the
// task never runs. (Held through a shared_ptr: GCC 12 warns about the frame of a coroutine that takes it
// by value.)
Result<asio::posix::stream_descriptor> stream_of(const rt::Executor& ex, sys::Fd& fd) {
  asio::posix::stream_descriptor sd(ex);
  boost::system::error_code ec;
  sd.assign(fd.get(), ec);
  if (ec) return Error::from_errno("registering the child's pipe", ec.value());
  fd.release();
  return sd;
}

Error read_error(std::string_view what, const boost::system::error_code& ec) {
  return Error::from_errno(what, ec.value());
}

rt::awaitable<void> write_lines(std::shared_ptr<sys::Fd> fd, rt::Receiver<OutLine> rx) {
  auto ex = co_await asio::this_coro::executor;
  auto stream = stream_of(ex, *fd);
  if (!stream) co_return;  // later sends fail: the receiver is gone
  auto& out = stream.value();
  for (;;) {
    auto line = co_await rx.recv();
    if (!line) co_return;
    std::string& text = line->text;
    text.push_back('\n');
    auto [ec, n] = co_await asio::async_write(out, asio::buffer(text), kTuple);
    // A failed write ends the writer: what is queued is dropped with the receiver, later sends fail.
    if (ec || n != text.size()) co_return;
    if (line->written) line->written->send(true);
  }
}

rt::awaitable<void> read_lines(std::shared_ptr<sys::Fd> fd, std::function<void(detail::StdoutLine)> on_line,
                               std::function<void()> after_read) {
  auto ex = co_await asio::this_coro::executor;
  auto stream = stream_of(ex, *fd);
  if (!stream) {
    on_line({std::nullopt, std::move(stream).error()});
    co_return;
  }
  auto& in = stream.value();
  auto read_done = [&] {
    if (after_read) after_read();
  };
  // False once the reader must stop (the line was not UTF-8 and the end was reported).
  auto pass = [&](std::string line) {
    if (!text::is_valid_utf8(line)) {
      read_done();
      on_line({std::nullopt, Error(ErrorKind::parse, "the child's standard output is not valid UTF-8")});
      return false;
    }
    if (text::trim_start(line).empty()) return true;
    on_line({std::move(line), std::nullopt});
    return true;
  };
  std::array<char, kReaderBuffer> buf;
  std::string line;
  // While the child keeps the pipe full (the last read filled the buffer), the next read is tried at once: a
  // wait through the reactor per read costs a hand-over between workers each time. At most kReadsInARow
  // reads go without a wait, so one busy child never holds a worker long, and an abort (which reaches the
  // task at its next wait) finds it within a few buffers.
  constexpr int kReadsInARow = 4;
  int in_a_row = kReadsInARow;
  bool can_try = false;
  {
    boost::system::error_code nb;
    in.non_blocking(true, nb);
    can_try = !nb;
  }
  for (;;) {
    boost::system::error_code ec;
    std::size_t n = 0;
    bool waited = true;
    if (can_try && in_a_row < kReadsInARow) {
      ++in_a_row;
      n = in.read_some(asio::buffer(buf), ec);
      waited = ec == asio::error::would_block || ec == asio::error::try_again;
    }
    if (waited) {
      in_a_row = 0;
      std::tie(ec, n) = co_await in.async_read_some(asio::buffer(buf), kTuple);
    }
    if (n < buf.size()) in_a_row = kReadsInARow;
    if (ec == asio::error::operation_aborted) co_return;
    if (ec && ec != asio::error::eof) {
      on_line({std::nullopt, read_error("reading the child's standard output", ec)});
      co_return;
    }
    if (ec == asio::error::eof || n == 0) {
      // A last line without a line feed still counts; its carriage return is not a line end.
      if (!line.empty() && !pass(std::move(line))) co_return;
      read_done();
      on_line({std::nullopt, std::nullopt});
      co_return;
    }
    std::string_view chunk(buf.data(), n);
    for (;;) {
      auto nl = chunk.find('\n');
      if (nl == std::string_view::npos) {
        line.append(chunk);
        break;
      }
      // A line whole in this read is made in one step; only one begun in an earlier read is appended to.
      std::string whole;
      if (line.empty()) {
        whole = std::string(chunk.data(), nl);
      } else {
        line.append(chunk.substr(0, nl));
        whole = std::exchange(line, {});
      }
      chunk.remove_prefix(nl + 1);
      if (!whole.empty() && whole.back() == '\r') whole.pop_back();
      if (!pass(std::move(whole))) co_return;
    }
    read_done();
  }
}

rt::awaitable<void> drain_lines(std::shared_ptr<sys::Fd> fd, std::function<void(Result<std::string>)> on_line) {
  auto ex = co_await asio::this_coro::executor;
  auto stream = stream_of(ex, *fd);
  if (!stream) {
    on_line(std::move(stream).error());
    co_return;
  }
  auto& err = stream.value();
  StderrLines lines;
  std::array<char, kStderrChunk> buf;
  for (;;) {
    auto [ec, n] = co_await err.async_read_some(asio::buffer(buf), kTuple);
    if (ec == asio::error::operation_aborted) co_return;
    if (ec == asio::error::eof || (!ec && n == 0)) {
      if (auto last = lines.finish()) on_line(std::move(*last));
      co_return;
    }
    if (ec) {
      on_line(read_error("reading the child's standard error", ec));
      co_return;
    }
    lines.feed(std::string_view(buf.data(), n), [&](std::string l) { on_line(std::move(l)); });
  }
}

}  // namespace

std::pair<LineSender, rt::JoinHandle<void>> spawn_writer(rt::TaskGroup& tasks, const rt::Executor& ex, int fd) {
  auto owned = std::make_shared<sys::Fd>(fd);
  auto [tx, rx] = rt::Unbounded<OutLine>::channel();
  auto task = tasks.spawn(ex, write_lines(std::move(owned), std::move(rx)));
  return {std::move(tx), std::move(task)};
}

rt::JoinHandle<void> detail::spawn_line_reader(rt::TaskGroup& tasks, const rt::Executor& ex, int fd,
                                               std::function<void(StdoutLine)> on_line,
                                               std::function<void()> after_read) {
  auto owned = std::make_shared<sys::Fd>(fd);
  return tasks.spawn(ex, read_lines(std::move(owned), std::move(on_line), std::move(after_read)));
}

rt::JoinHandle<void> drain_stderr(rt::TaskGroup& tasks, const rt::Executor& ex, int fd,
                                  std::function<void(Result<std::string>)> on_line) {
  auto owned = std::make_shared<sys::Fd>(fd);
  return tasks.spawn(ex, drain_lines(std::move(owned), std::move(on_line)));
}

std::string truncated_head(std::string_view bytes) {
  // Cutting the whole text (not the head alone) tells a character split by the cut, which is dropped, from
  // an invalid sequence inside the head, which becomes U+FFFD.
  std::string text = text::lossy_utf8(text::cut_at_boundary(bytes, kStderrLineLimit));
  if (text.size() > kStderrLineLimit) text.resize(text::cut_at_boundary(text, kStderrLineLimit).size());
  text.append(kTruncationMarker);
  return text;
}

std::string StderrLines::take_line() {
  std::string line = acc_.size() <= kStderrLineLimit ? text::lossy_utf8(acc_) : truncated_head(acc_);
  acc_.clear();
  return line;
}

std::optional<std::string> StderrLines::finish() {
  if (skip_ || acc_.empty()) return std::nullopt;
  return take_line();
}

}  // namespace qz::adapters::stdio_rpc
