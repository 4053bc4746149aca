// One scan of the user's listening ports, and the loop that repeats it while a client is looking.

#include <unistd.h>

#include <algorithm>

#include "adapters/adapter.hpp"
#include "daemon/listening_ports/attribution.hpp"
#include "daemon/listening_ports/scan.hpp"
#include "support/log.hpp"
#include "support/rt/rt.hpp"

namespace qz::ports {

namespace {

constexpr std::string_view kTarget = "qz::ports";

// Both a missing pid and 0 come out as none, so 0 never becomes a root to walk from.
std::optional<std::int32_t> as_pid(std::optional<std::uint32_t> pid) {
  if (!pid || *pid == 0) return std::nullopt;
  return static_cast<std::int32_t>(*pid);
}

}  // namespace

std::vector<LiveSession> live_sessions(LiveChats& chats) {
  std::vector<LiveSession> out;
  for (auto& chat : chats.live_chats()) {
    LiveSession s;
    s.session_id = std::move(chat.session_id);
    s.cwd = std::move(chat.cwd);
    // The handle is used without a null check, so LiveChats must return only chats whose handle is
    // set.
    s.own_pid = as_pid(chat.handle->root_pid());
    s.pid = as_pid(chat.handle->harness_pid()).value_or(0);
    s.recency = chat.recency;
    out.push_back(std::move(s));
  }
  return out;
}

namespace {

struct Gathered {
  std::vector<sys::Listener> sockets;
  Context ctx;
};

// Runs on the blocking pool and takes everything by value, so it touches neither the table nor the
// chats.
Result<Gathered> gather(std::vector<std::int32_t> roots, std::vector<std::int32_t> known, std::vector<LiveSession> live,
                        bool full) {
  std::vector<int> procs;
  if (full) {
    auto all = sys::list_pids(sys::PidList::uid, static_cast<std::int32_t>(::geteuid()));
    if (!all.ok()) return all.error();
    procs = std::move(all).value();
  } else {
    // The narrow reach covers the chats' process trees and the pids that listened last time. A new
    // listener outside both appears only at the next full scan.
    procs = sys::descendants(std::vector<int>(roots.begin(), roots.end()));
    procs.insert(procs.end(), known.begin(), known.end());
    std::sort(procs.begin(), procs.end());
    // A known pid is often a descendant too; without this it would be passed to listeners_of
    // twice.
    procs.erase(std::unique(procs.begin(), procs.end()), procs.end());
  }
  Gathered g;
  g.sockets = sys::listeners_of(procs);
  g.ctx = resolve(std::move(live));
  return g;
}

// The running task's own failure, as text; none when the body returned.
template <class F>
auto run_blocking(F fn) -> rt::awaitable<std::pair<std::optional<std::invoke_result_t<F&>>, std::string>> {
  using R = std::invoke_result_t<F&>;
  // An empty first member marks failure, with the reason in the second.
  std::pair<std::optional<R>, std::string> out;
  try {
    auto op = rt::spawn_blocking(std::move(fn));
    R value = co_await std::move(op);
    out.first.emplace(std::move(value));
  } catch (const boost::system::system_error& e) {
    // Cancellation has to travel on to end the calling coroutine; caught here, it would be logged
    // as a failed scan and the caller would carry on.
    if (e.code() == boost::asio::error::operation_aborted) throw;  // our own caller was cancelled
    out.second = e.what();
  } catch (const std::exception& e) { out.second = e.what(); }
  co_return out;
}

}  // namespace

rt::awaitable<void> scan(std::shared_ptr<LiveChats> chats, std::shared_ptr<Ports> ports) {
  auto holding = ports->hold_scan();
  // The guard lives in the coroutine's frame, so each early return below releases it too. The
  // chats are read only after it is held, so a scan that queued behind another sees the current
  // ones.
  rt::MutexGuard held = co_await std::move(holding);

  std::vector<LiveSession> live = live_sessions(*chats);
  std::vector<std::int32_t> roots;
  for (const auto& s : live)
    if (s.own_pid) roots.push_back(*s.own_pid);
  // Only chats with a harness of their own give roots. When all of them share one, `roots` is
  // empty and the scan is full.
  auto [full, known] = ports->begin_scan(!roots.empty());

  auto gathering = run_blocking([roots, known = std::move(known), live = std::move(live), full = full]() mutable {
    return gather(std::move(roots), std::move(known), std::move(live), full);
  });
  auto gathered_or = co_await std::move(gathering);
  auto& [gathered, task_failure] = gathered_or;
  // Two layers can fail: the optional is empty when the task threw, and the Result inside holds an
  // error when the pids could not be listed. Both return before publish(), so `last_scan` stays
  // put and a stale table remains stale.
  if (!gathered) {
    log::warn(kTarget, "port scan task failed: " + task_failure);
    co_return;
  }
  if (!gathered->ok()) {
    log::warn(kTarget, "port scan failed: " + gathered->error().to_string());
    co_return;
  }
  Gathered g = std::move(*gathered).value();
  // Sightings are recorded between the two blocking steps, so they stay even if attribution then
  // fails. build() receives only the settled ports.
  SettledPorts settled = ports->settle(g.sockets);

  auto building = run_blocking([settled = std::move(settled), ctx = std::move(g.ctx)]() mutable {
    return build(std::move(settled), std::move(ctx));
  });
  auto built = co_await std::move(building);
  auto& [rows, build_failure] = built;
  if (!rows) {
    log::warn(kTarget, "port attribution task failed: " + build_failure);
    co_return;
  }
  ports->publish(std::move(*rows));
}

void Ports::demand(const rt::Executor& ex, std::weak_ptr<LiveChats> chats) {
  // Raised to at least 1 because 0 means nobody has asked yet.
  last_demand_ms_.store(std::max<std::uint64_t>(elapsed_ms(), 1));
  if (!loop_started_.exchange(true)) tasks_.spawn(ex, scan_loop(std::move(chats), weak_from_this()));
  // Comes after the store: a loop woken earlier could still find no demand and go back to waiting.
  wake_.notify_one();
}

rt::awaitable<void> scan_loop(std::weak_ptr<LiveChats> weak_chats, std::weak_ptr<Ports> weak_ports) {
  for (;;) {
    // Locked afresh each round and released before both long waits, so the loop does not keep the
    // table alive while idle.
    auto ports = weak_ports.lock();
    if (!ports) co_return;
    if (!ports->looked_at()) {
      // Waits holding neither: their end aborts the wait.
      auto woken = ports->woken();
      ports.reset();
      co_await std::move(woken);
      // A wake-up only leads to another look at the demand, so a leftover one costs a single extra
      // check.
      continue;
    }
    auto chats = weak_chats.lock();
    if (!chats) co_return;
    // The chats are moved into the scan and released with it, while `ports` is copied because
    // pause() needs it afterwards.
    auto one = scan(std::move(chats), ports);
    co_await std::move(one);
    auto pause = ports->pause();
    ports.reset();
    co_await std::move(pause);
  }
}

rt::awaitable<PortList> list(std::shared_ptr<LiveChats> chats, std::shared_ptr<Ports> ports,
                             std::optional<std::uint64_t> since, std::chrono::milliseconds wait) {
  auto ex = co_await boost::asio::this_coro::executor;
  // This may wake the loop into a scan of its own; the scan hold makes that one and the one below
  // take turns.
  ports->demand(ex, chats);
  if (ports->stale()) {
    auto op = scan(chats, ports);
    co_await std::move(op);
  }
  // Reached even when the scan above failed, in which case the client gets the rows published
  // before it.
  auto answering = ports->answer(since, wait);
  PortList answer = co_await std::move(answering);
  co_return answer;
}

}  // namespace qz::ports
