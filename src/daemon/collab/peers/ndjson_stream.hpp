#pragma once
// Starting a line-delimited JSON-RPC client (ndjson_conn.hpp) over the two halves of any Asio stream. The
// halves live in the connection: the read half in its read loop, the write half behind its writer.
// Include only in transport code: it brings in Asio.

#include <boost/asio/buffer.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "daemon/collab/peers/ndjson_conn.hpp"
#include "daemon/collab/peers/pending.hpp"
#include "daemon/wire/frame_io.hpp"
#include "support/rt/task.hpp"

namespace qz::collab::peers {

// The longest line read from the other side, as the server caps the lines it reads.
inline constexpr std::uint64_t kAnswerLineCap = wire::kFrameCap;

namespace detail {

template <class W>
class StreamLineWriter final : public LineWriter {
 public:
  explicit StreamLineWriter(W out) : out_(std::move(out)) {}
  rt::awaitable<std::optional<WriteFailure>> write_line(std::string line) override {
    boost::system::error_code ec;
    auto op = boost::asio::async_write(wire::detail::lowest(out_), boost::asio::buffer(line),
                                       boost::asio::redirect_error(boost::asio::use_awaitable, ec));
    const std::size_t sent = co_await std::move(op);
    if (ec) co_return WriteFailure{ec.message(), sent == 0};
    co_return std::nullopt;
  }

 private:
  W out_;
};

// Reads lines until the stream ends, fails, exceeds `cap` or is not UTF-8; then every waiting call fails.
template <class R>
rt::awaitable<void> read_loop(R in, std::shared_ptr<Pending> pending, std::uint64_t cap) {
  struct Ending {
    std::shared_ptr<Pending> pending;
    ~Ending() { pending->end(); }  // also when the loop is aborted
  } ending{pending};
  wire::BufferedReader<R> reader(std::move(in));
  for (;;) {
    auto read = wire::read_frame(reader, cap);
    auto line = co_await std::move(read);
    if (!line.ok() || !*line) co_return;
    pending->deliver(**line);
  }
}

}  // namespace detail

template <class R, class W>
std::shared_ptr<NdjsonConn> start_ndjson(const rt::Executor& ex, R read_half, W write_half,
                                         std::uint64_t cap = kAnswerLineCap) {
  auto pending = std::make_shared<detail::Pending>();
  auto read_loop = detail::read_loop<R>(std::move(read_half), pending, cap);
  return std::make_shared<NdjsonConn>(std::move(pending), ex, std::move(read_loop),
                                      std::make_unique<detail::StreamLineWriter<W>>(std::move(write_half)));
}

}  // namespace qz::collab::peers
