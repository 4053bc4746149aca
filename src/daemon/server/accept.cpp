#include "daemon/server/accept.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <atomic>
#include <memory>
#include <utility>
#include <variant>

#include "support/log.hpp"
#include "support/rt/rt.hpp"

namespace qz::server {

using namespace boost::asio::experimental::awaitable_operators;

namespace {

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
    auto [reader, writer] = sys::split(std::move(*stream));
    loop.connections->spawn(ex, loop.handler(std::move(reader), std::move(writer)));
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
