// `port.list`: the table's snapshot, with an optional long poll for a newer revision.

#include <algorithm>

#include "daemon/params/parse.hpp"
#include "daemon/ports/scan.hpp"
#include "daemon/rpc/context.hpp"
#include "daemon/switches.hpp"
#include "protocol/params/net.hpp"
#include "support/rt/rt.hpp"

namespace qz::ports {

namespace {

constexpr std::int64_t kNetDisabled = -32011;

// Counts one long-polling client for as long as it waits, also when the request is abandoned.
class Waiting {
 public:
  explicit Waiting(std::shared_ptr<Ports> ports) : ports_(std::move(ports)) { ports_->waiters.fetch_add(1); }
  ~Waiting() { ports_->waiters.fetch_sub(1); }
  Waiting(const Waiting&) = delete;
  Waiting& operator=(const Waiting&) = delete;

 private:
  std::shared_ptr<Ports> ports_;
};

bool stale(const Ports& ports) {
  std::lock_guard l(ports.state_mutex);
  // Exactly the limit is still fresh.
  return !ports.state.last_scan || ports.options.now() - *ports.state.last_scan > ports.options.stale_after;
}

}  // namespace

rt::awaitable<rpc::Outcome> list(json::Value params, std::shared_ptr<engine::Engine> engine,
                                 std::shared_ptr<Ports> ports) {
  if (net::DISABLED.load()) co_return rpc::Outcome::fail(kNetDisabled, "net is disabled on this gateway");
  auto read = params::parse<protocol::params::ListParams>(std::move(params));
  if (!read.ok()) co_return rpc::Outcome::fail(rpc::kInvalidParams, read.error().message());
  const auto [since, wait_ms] = std::move(read).value();

  ports->last_demand_ms.store(std::max<std::uint64_t>(ports->elapsed_ms(), 1));
  if (!ports->loop_started.exchange(true)) {
    auto ex = co_await boost::asio::this_coro::executor;
    ports->tasks.spawn(ex, scan_loop(engine, ports));
  }
  ports->wake.notify_one();

  if (stale(*ports)) {
    auto op = scan(engine, ports);
    co_await std::move(op);
  }

  const auto wait = std::min<std::chrono::milliseconds>(std::chrono::milliseconds(wait_ms.value_or(0)),
                                                        ports->options.max_wait);
  auto rx = ports->rev_tx.subscribe();
  auto [rev, answer] = ports->snapshot();
  if (!since || *since != rev || wait.count() <= 0) co_return rpc::Outcome(std::move(answer));

  {
    Waiting counted(ports);
    const auto deadline = rt::deadline_after(rt::saturate(wait));
    while (rx.get() == *since) {
      const auto left = deadline - rt::Clock::now();
      if (left <= rt::Clock::duration::zero()) break;
      auto op = rt::with_timeout(left, rx.changed());
      Result<bool> changed = co_await std::move(op);
      if (!changed.ok() || !*changed) break;  // timed out, or the table is gone
    }
  }
  auto fresh = ports->snapshot();
  co_return rpc::Outcome(std::move(fresh.second));
}

}  // namespace qz::ports
