// One scan of the user's listening ports, and the loop that repeats it while a client is looking.

#include <unistd.h>

#include <algorithm>

#include "adapters/agents/claude/adapter.hpp"
#include "daemon/ports/attribution.hpp"
#include "daemon/ports/scan.hpp"
#include "support/log.hpp"
#include "support/rt/rt.hpp"

namespace qz::ports {

namespace {

constexpr std::string_view kTarget = "qz::ports";
constexpr std::uint64_t kFullScanEvery = 10;

// The harness pid of a live chat, when its handle knows it.
std::optional<std::int32_t> harness_pid(const adapters::Handle& handle) {
  // Claude Code's child is kept out of the process table but is still the root of the chat's processes.
  if (handle.family() == protocol::ids::Harness::claude_code) {
    auto pid = handle.claude().pid;
    if (pid == 0) return std::nullopt;
    return static_cast<std::int32_t>(pid);
  }
  auto child = handle.child_process();
  if (!child || child->pid == 0) return std::nullopt;
  return static_cast<std::int32_t>(child->pid);
}

std::vector<LiveSession> live_sessions(LiveChats& chats) {
  std::vector<LiveSession> out;
  for (auto& chat : chats.live_chats()) {
    LiveSession s;
    s.session_id = std::move(chat.session_id);
    s.cwd = std::move(chat.cwd);
    auto pid = harness_pid(*chat.handle);
    s.pid = pid.value_or(0);
    // The one OpenCode server serves every OpenCode chat: its process tree tells no chat apart.
    if (chat.handle->family() != protocol::ids::Harness::opencode) s.own_pid = pid;
    s.recency = chat.recency;
    out.push_back(std::move(s));
  }
  return out;
}

struct Gathered {
  std::vector<sys::Listener> sockets;
  Context ctx;
};

Result<Gathered> gather(std::vector<std::int32_t> roots, std::vector<std::int32_t> known, std::vector<LiveSession> live,
                        bool full) {
  std::vector<int> procs;
  if (full) {
    auto all = sys::list_pids(sys::PidList::uid, static_cast<std::int32_t>(::geteuid()));
    if (!all.ok()) return all.error();
    procs = std::move(all).value();
  } else {
    procs = sys::descendants(std::vector<int>(roots.begin(), roots.end()));
    procs.insert(procs.end(), known.begin(), known.end());
    std::sort(procs.begin(), procs.end());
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
  std::pair<std::optional<R>, std::string> out;
  try {
    auto op = rt::spawn_blocking(std::move(fn));
    R value = co_await std::move(op);
    out.first.emplace(std::move(value));
  } catch (const boost::system::system_error& e) {
    if (e.code() == boost::asio::error::operation_aborted) throw;  // our own caller was cancelled
    out.second = e.what();
  } catch (const std::exception& e) {
    out.second = e.what();
  }
  co_return out;
}

}  // namespace

rt::awaitable<void> scan(std::shared_ptr<LiveChats> chats, std::shared_ptr<Ports> ports) {
  auto lock = ports->scan_lock.lock();
  rt::MutexGuard guard = co_await std::move(lock);

  std::vector<LiveSession> live = live_sessions(*chats);
  std::vector<std::int32_t> roots;
  for (const auto& s : live)
    if (s.own_pid) roots.push_back(*s.own_pid);

  bool full = false;
  std::vector<std::int32_t> known;
  {
    std::lock_guard l(ports->state_mutex);
    auto& st = ports->state;
    full = !st.last_scan || ports->options.now() - *st.last_scan > ports->options.full_scan_after || roots.empty() ||
           st.scans % kFullScanEvery == 0;
    ++st.scans;
    known = st.pids;
  }

  auto gathering = run_blocking([roots, known, live = std::move(live), full]() mutable {
    return gather(std::move(roots), std::move(known), std::move(live), full);
  });
  auto gathered_or = co_await std::move(gathering);
  auto& [gathered, task_failure] = gathered_or;
  if (!gathered) {
    log::warn(kTarget, "port scan task failed: " + task_failure);
    co_return;
  }
  if (!gathered->ok()) {
    log::warn(kTarget, "port scan failed: " + gathered->error().to_string());
    co_return;
  }
  Gathered g = std::move(*gathered).value();

  const auto at = ports->options.now();
  const std::uint64_t wall = ports->now_wall_ms();
  const auto settle = ports->options.settle;
  SettledPorts settled;
  {
    std::lock_guard l(ports->state_mutex);
    auto& st = ports->state;
    std::map<std::uint16_t, std::vector<sys::Listener>> by_port;
    std::vector<std::int32_t> pids;
    for (const auto& s : g.sockets) {
      by_port[s.port].push_back(s);
      pids.push_back(s.pid);
    }
    std::sort(pids.begin(), pids.end());
    pids.erase(std::unique(pids.begin(), pids.end()), pids.end());
    st.pids = std::move(pids);
    std::erase_if(st.first_seen, [&](const auto& e) { return !by_port.count(e.first); });
    // After a pause, or at the first scan, every port counts as settled at once.
    rt::Clock::time_point start = at;
    if (!st.last_scan || at - *st.last_scan > ports->options.full_scan_after)
      start = at.time_since_epoch() >= rt::Clock::duration::min() + settle ? at - settle : at;
    for (auto& [port, sockets] : by_port) {
      auto [it, added] = st.first_seen.try_emplace(port, start, wall);
      if (at - it->second.first < settle) continue;
      settled.emplace(port, std::pair(it->second.second, std::move(sockets)));
    }
  }

  auto building = run_blocking([settled = std::move(settled), ctx = std::move(g.ctx)]() mutable {
    return build(std::move(settled), std::move(ctx));
  });
  auto built = co_await std::move(building);
  auto& [rows, build_failure] = built;
  if (!rows) {
    log::warn(kTarget, "port attribution task failed: " + build_failure);
    co_return;
  }

  std::optional<std::uint64_t> published;
  {
    std::lock_guard l(ports->state_mutex);
    auto& st = ports->state;
    st.last_scan = ports->options.now();
    if (*rows != st.rows) {
      st.rows = std::move(*rows);
      published = ++st.rev;
    }
  }
  if (published) ports->rev_tx.send(*published);
}

rt::awaitable<void> scan_loop(std::weak_ptr<LiveChats> weak_chats, std::weak_ptr<Ports> weak_ports) {
  for (;;) {
    auto ports = weak_ports.lock();
    if (!ports) co_return;
    if (ports->waiters.load() == 0) {
      const std::uint64_t demand = ports->last_demand_ms.load();
      const std::uint64_t elapsed = ports->elapsed_ms();
      const std::uint64_t since = elapsed > demand ? elapsed - demand : 0;
      if (demand == 0 || since >= static_cast<std::uint64_t>(ports->options.demand_window.count())) {
        // Waits holding neither: their end aborts the wait.
        auto woken = ports->wake.notified();
        ports.reset();
        co_await std::move(woken);
        continue;
      }
    }
    auto chats = weak_chats.lock();
    if (!chats) co_return;
    auto one = scan(std::move(chats), ports);
    co_await std::move(one);
    auto pause = rt::sleep_for(ports->options.loop_period);
    ports.reset();
    co_await std::move(pause);
  }
}

}  // namespace qz::ports
