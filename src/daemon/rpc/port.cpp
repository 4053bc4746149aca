// `port.list`: the table's snapshot, with an optional long poll for a newer revision.

#include "daemon/rpc/port.hpp"

#include <algorithm>

#include "daemon/engine/engine.hpp"
#include "daemon/ports/scan.hpp"
#include "daemon/switches.hpp"
#include "support/rt/rt.hpp"

namespace qz::rpc::port {

namespace {

constexpr std::int64_t kNetDisabled = -32011;

// Counts one long-polling client for as long as it waits, also when the request is abandoned.
class Waiting {
 public:
  explicit Waiting(std::shared_ptr<ports::Ports> ports) : ports_(std::move(ports)) { ports_->waiters.fetch_add(1); }
  ~Waiting() { ports_->waiters.fetch_sub(1); }
  Waiting(const Waiting&) = delete;
  Waiting& operator=(const Waiting&) = delete;

 private:
  std::shared_ptr<ports::Ports> ports_;
};

}  // namespace

std::optional<wire::RpcError> net_enabled() {
  if (net::DISABLED.load()) return wire::RpcError{kNetDisabled, "net is disabled on this gateway"};
  return std::nullopt;
}

rt::awaitable<Outcome> list(std::shared_ptr<engine::Engine> engine, protocol::params::ListParams p) {
  auto table = engine->ports;
  auto op = list_of(std::move(engine), std::move(table), std::move(p));
  Outcome out = co_await std::move(op);
  co_return out;
}

rt::awaitable<Outcome> list_of(std::shared_ptr<engine::Engine> engine, std::shared_ptr<ports::Ports> table,
                               protocol::params::ListParams p) {
  const auto [since, wait_ms] = p;

  table->last_demand_ms.store(std::max<std::uint64_t>(table->elapsed_ms(), 1));
  if (!table->loop_started.exchange(true)) {
    auto ex = co_await boost::asio::this_coro::executor;
    table->tasks.spawn(ex, ports::scan_loop(engine, table));
  }
  table->wake.notify_one();

  if (table->stale()) {
    auto op = ports::scan(engine, table);
    co_await std::move(op);
  }

  const auto wait = std::min<std::chrono::milliseconds>(std::chrono::milliseconds(wait_ms.value_or(0)),
                                                        table->options.max_wait);
  auto rx = table->rev_tx.subscribe();
  auto [rev, answer] = table->snapshot();
  if (!since || *since != rev || wait.count() <= 0) co_return Outcome(std::move(answer));

  {
    Waiting counted(table);
    const auto deadline = rt::deadline_after(rt::saturate(wait));
    while (rx.get() == *since) {
      const auto left = deadline - rt::Clock::now();
      if (left <= rt::Clock::duration::zero()) break;
      auto op = rt::with_timeout(left, rx.changed());
      Result<bool> changed = co_await std::move(op);
      if (!changed.ok() || !*changed) break;  // timed out, or the table is gone
    }
  }
  auto fresh = table->snapshot();
  co_return Outcome(std::move(fresh.second));
}

}  // namespace qz::rpc::port
