/*
 * Holds the last published rows and their revision under one mutex, and gives a scan its steps,
 * taken in this order: the scan hold, begin_scan, settle, publish. settle lets through the ports
 * seen for long enough, and publish raises the revision only when the rows differ, which wakes the
 * clients parked in answer(). Client interest lives in atomics beside that state, so looked_at()
 * can steer the loop without the mutex.
 */
#include "daemon/listening_ports/ports.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>

#include "support/rt/rt.hpp"

namespace qz::ports {

namespace {

constexpr std::uint64_t kFullScanEvery = 10;

std::uint64_t system_wall_ms() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  // A clock set before 1970 gives a negative count, which the unsigned cast would turn into a huge
  // time.
  if (since.count() < 0) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
}

}  // namespace

std::string to_text(const IpAddr& addr) {
  char buf[INET6_ADDRSTRLEN] = {};
  if (const auto* v4 = std::get_if<sys::Ipv4>(&addr)) ::inet_ntop(AF_INET, v4->data(), buf, sizeof buf);
  else ::inet_ntop(AF_INET6, std::get<sys::Ipv6>(addr).data(), buf, sizeof buf);
  return buf;
}

// `options` is declared before `created_`, so its clock is ready when the initializer calls it.
// Revisions start at the wall clock rather than 0, so one that a client kept from an earlier run
// is unlikely to match and gets an immediate answer.
Ports::Ports(Options opts) : options(std::move(opts)), created_(options.now()) {
  const std::uint64_t start = now_wall_ms();
  state_.rev = start;
  auto [tx, rx] = rt::Watch<std::uint64_t>::channel(start);
  rev_tx_ = std::move(tx);
}

bool Ports::stale() const {
  std::lock_guard l(state_mutex_);
  return !state_.last_scan || options.now() - *state_.last_scan > options.stale_after;
}

std::uint64_t Ports::now_wall_ms() const { return options.wall_ms ? options.wall_ms() : system_wall_ms(); }

std::uint64_t Ports::elapsed_ms() const {
  auto d = options.now() - created_;
  if (d.count() < 0) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

PortList Ports::snapshot() const {
  std::lock_guard l(state_mutex_);
  return PortList{state_.rev, state_.rows};
}

std::optional<IpAddr> Ports::dial_first(std::uint16_t port) const {
  std::lock_guard l(state_mutex_);
  for (const auto& p : state_.rows)
    if (p.port == port) return p.dial;
  return std::nullopt;
}

// Counts one long-polling client for as long as it waits, also when the request is abandoned.
class Ports::Waiting {
 public:
  explicit Waiting(Ports& ports) : ports_(ports) { ports_.waiters_.fetch_add(1); }
  ~Waiting() { ports_.waiters_.fetch_sub(1); }
  Waiting(const Waiting&) = delete;
  Waiting& operator=(const Waiting&) = delete;

 private:
  Ports& ports_;
};

rt::awaitable<PortList> Ports::answer(std::optional<std::uint64_t> since, std::chrono::milliseconds wait) {
  // Keeps the table alive across the wait, since `counted` and the last snapshot still use it. The
  // table must therefore be owned by a shared_ptr.
  auto self = shared_from_this();
  wait = std::min(wait, options.max_wait);
  auto rx = rev_tx_.subscribe();
  PortList now = snapshot();
  // Any difference answers at once, whether `since` is older or newer than the current revision.
  if (!since || *since != now.rev || wait.count() <= 0) co_return now;
  {
    Waiting counted(*this);
    const auto deadline = rt::deadline_after(rt::saturate(wait));
    // Comparing the value, not just awaiting a change, catches a revision published after the
    // snapshot above. The deadline is fixed once, so repeated wake-ups cannot stretch the wait.
    while (rx.get() == *since) {
      const auto left = deadline - rt::Clock::now();
      if (left <= rt::Clock::duration::zero()) break;
      auto op = rt::with_timeout(left, rx.changed());
      Result<bool> changed = co_await std::move(op);
      if (!changed.ok() || !*changed) break;  // timed out, or the table is gone
    }
  }
  PortList fresh = snapshot();
  co_return fresh;
}

rt::awaitable<rt::MutexGuard> Ports::hold_scan() {
  auto lock = scan_lock_.lock();
  rt::MutexGuard guard = co_await std::move(lock);
  co_return guard;
}

Ports::ScanStart Ports::begin_scan(bool has_roots) {
  std::lock_guard l(state_mutex_);
  ScanStart out;
  // The count is tested before it is raised, so counts 0, 10 and 20 are full scans. A scan that
  // fails is counted too, but leaves `last_scan` as it was.
  out.full = !state_.last_scan || options.now() - *state_.last_scan > options.full_scan_after || !has_roots ||
             state_.scans % kFullScanEvery == 0;
  ++state_.scans;
  out.known = state_.pids;
  return out;
}

SettledPorts Ports::settle(const std::vector<sys::Listener>& sockets) {
  const auto at = options.now();
  const std::uint64_t wall = now_wall_ms();
  const auto settle = options.settle;
  SettledPorts settled;
  std::lock_guard l(state_mutex_);
  std::map<std::uint16_t, std::vector<sys::Listener>> by_port;
  std::vector<std::int32_t> pids;
  for (const auto& s : sockets) {
    by_port[s.port].push_back(s);
    pids.push_back(s.pid);
  }
  std::sort(pids.begin(), pids.end());
  pids.erase(std::unique(pids.begin(), pids.end()), pids.end());
  state_.pids = std::move(pids);
  // A port that closed loses its first sighting, so when it reopens it settles anew and gets a new
  // `since_ms`.
  std::erase_if(state_.first_seen, [&](const auto& e) { return !by_port.count(e.first); });
  rt::Clock::time_point start = at;
  // Backdating by `settle` lets new ports pass the test below in this same call: with 3 s, a port
  // found at 100 s starts at 97 s, and 3 < 3 is false. Otherwise it starts at 100 s and is held
  // back until a scan at 103 s or later. The guard keeps the subtraction from underflowing near
  // the clock's minimum.
  if (!state_.last_scan || at - *state_.last_scan > options.full_scan_after)
    start = at.time_since_epoch() >= rt::Clock::duration::min() + settle ? at - settle : at;
  for (auto& [port, listening] : by_port) {
    auto [it, added] = state_.first_seen.try_emplace(port, start, wall);
    if (at - it->second.first < settle) continue;
    settled.emplace(port, std::pair(it->second.second, std::move(listening)));
  }
  return settled;
}

void Ports::publish(std::vector<Port> rows) {
  std::optional<std::uint64_t> published;
  {
    std::lock_guard l(state_mutex_);
    state_.last_scan = options.now();
    // The stamp above moves even when the rows are equal, so an unchanged table still counts as
    // fresh.
    if (rows != state_.rows) {
      state_.rows = std::move(rows);
      published = ++state_.rev;
    }
  }
  if (published) rev_tx_.send(*published);
}

bool Ports::looked_at() const {
  // A long poll may last 25 s by default, longer than the 15 s demand window, so waiting clients
  // are checked first.
  if (waiters_.load() != 0) return true;
  const std::uint64_t demand = last_demand_ms_.load();
  const std::uint64_t elapsed = elapsed_ms();
  // demand() stores at least 1, so in the first millisecond `demand` can be 1 while `elapsed` is
  // 0; a plain subtraction would wrap.
  const std::uint64_t since = elapsed > demand ? elapsed - demand : 0;
  return demand != 0 && since < static_cast<std::uint64_t>(options.demand_window.count());
}

rt::awaitable<void> Ports::woken() { return wake_.notified(); }

// A plain function, not a coroutine: the period is read at the call, so the loop can drop its
// table pointer before it awaits the sleep.
rt::awaitable<void> Ports::pause() { return rt::sleep_for(options.loop_period); }

}  // namespace qz::ports
