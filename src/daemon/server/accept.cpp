#include "daemon/server/accept.hpp"

#include <unistd.h>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <atomic>
#include <memory>
#include <utility>
#include <variant>

#include "support/log.hpp"
#include "support/rt/rt.hpp"
#include "support/rt/workers.hpp"

namespace qz::server {

using namespace boost::asio::experimental::awaitable_operators;

namespace {

Result<sys::UnixStream> pin(sys::UnixStream stream, const rt::Executor& worker) {
  if (stream.get_executor() == worker) return stream;
  sys::UnixStream moved(worker);
  boost::system::error_code ec;
  const int fd = stream.release(ec);
  if (ec) return Error::from_errno("moving a connection to its worker", ec.value());
  moved.assign(boost::asio::local::stream_protocol(), fd, ec);
  if (ec) {
    ::close(fd);
    return Error::from_errno("moving a connection to its worker", ec.value());
  }
  return moved;
}

rt::awaitable<void> accept_until_stopped(AcceptLoop loop, std::shared_ptr<std::atomic<bool>> stop_seen) {
  auto ex = co_await boost::asio::this_coro::executor;
  for (;;) {
    if (stop_seen->load()) co_return;
    // `stop` is level-triggered, so whichever side loses the race loses nothing for good.
    auto accepted = loop.accept();
    auto stopped = loop.stop();
    auto race = std::move(accepted) || std::move(stopped);
    auto first = co_await std::move(race);
    if (first.index() == 1) co_return;
    Result<sys::UnixStream>& stream = std::get<0>(first);
    if (!stream.ok()) {
      log::warn("qz::server", "accept error: " + stream.error().to_string());
      auto pause = rt::sleep_for(loop.error_pause);
      auto stopped_meanwhile = loop.stop();
      auto wait = std::move(pause) || std::move(stopped_meanwhile);
      auto after = co_await std::move(wait);
      if (after.index() == 1) co_return;
      continue;
    }
    // Each connection lives on one worker, its socket on that worker's reactor: a request wakes no other.
    auto worker = rt::next_worker(ex);
    auto pinned = pin(std::move(*stream), worker);
    if (!pinned.ok()) {
      log::warn("qz::server", "accept error: " + pinned.error().to_string());
      continue;
    }
    auto [reader, writer] = sys::split(std::move(*pinned));
    loop.connections->spawn(worker, loop.handler(std::move(reader), std::move(writer)));
  }
}

}  // namespace

rt::awaitable<void> run_accept_loop(AcceptLoop loop) {
  auto ex = co_await boost::asio::this_coro::executor;
  // A connection already waiting wins every race against the stop: clients that keep connecting would hold
  // the stop off for as long as they do. The stop is also watched on its own and looked at before each accept.
  auto stop_seen = std::make_shared<std::atomic<bool>>(false);
  rt::TaskGroup watching;
  watching.spawn(ex, [stop = loop.stop, stop_seen]() -> rt::awaitable<void> {
    auto op = stop();
    co_await std::move(op);
    stop_seen->store(true);
  });
  auto accepting = accept_until_stopped(loop, stop_seen);
  co_await std::move(accepting);
  auto stopping = watching.stop();
  co_await std::move(stopping);
}

}  // namespace qz::server
