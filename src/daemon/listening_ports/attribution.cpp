/*
 * Turns the listening sockets of each port into one row naming the process and chat behind it.
 * resolve gathers the sessions' processes and directories into a Context, and build then makes the
 * rows. build_one groups a port's processes into roots, ties a root to a chat by its ancestors or
 * else its working directory, works out which root answers on loopback and picks one to represent
 * the port. The remaining roots are listed beside it.
 */
#include "daemon/listening_ports/attribution.hpp"

#include <unistd.h>

#include <algorithm>
#include <fstream>

#include "support/text.hpp"

namespace qz::ports {

namespace {

// Bounds the walk upward, so a loop of parents ends.
constexpr int kMaxAncestors = 32;

const IpAddr kAny4 = sys::Ipv4{0, 0, 0, 0};
const IpAddr kAny6 = sys::Ipv6{};

bool is_loopback_or_wildcard(const IpAddr& a) {
  if (const auto* v4 = std::get_if<sys::Ipv4>(&a)) return (*v4)[0] == 127 || a == kAny4;
  return a == kLoopback6 || a == kAny6;
}

std::vector<std::string> texts(const std::set<IpAddr>& addrs) {
  std::vector<std::string> out;
  for (const auto& a : addrs) out.push_back(to_text(a));
  return out;
}

// Whether `prefix` is `path` or one of its ancestors, component by component.
bool is_within(const std::filesystem::path& path, const std::filesystem::path& prefix) {
  auto p = path.begin();
  for (auto q = prefix.begin(); q != prefix.end(); ++q, ++p) {
    if (q->empty()) continue;  // a trailing separator
    if (p == path.end() || *p != *q) return false;
  }
  return true;
}

// Empty components are left out, so "/a/b" and "/a/b/" both count 3.
std::size_t depth(const std::filesystem::path& p) {
  std::size_t n = 0;
  for (const auto& c : p)
    if (!c.empty()) ++n;
  return n;
}

// Looks a pid up once and also remembers a failed lookup. A std::map doesn't move its elements, so
// references from get stay valid while further pids are added.
class InfoCache {
 public:
  const std::optional<sys::ProcInfo>& get(std::int32_t pid) {
    auto it = cache_.find(pid);
    if (it == cache_.end()) it = cache_.emplace(pid, sys::proc_info(pid)).first;
    return it->second;
  }

 private:
  std::map<std::int32_t, std::optional<sys::ProcInfo>> cache_;
};

struct Root {
  std::int32_t pid = 0;
  std::set<IpAddr> addrs;
  bool dual = false;  // a :: socket that also takes IPv4
  std::optional<std::string> chat;
  std::vector<IpAddr> reached_by;  // candidates answered by this root, ::1 first
};

// The process itself is checked first, then its parents, so the nearest owner wins. The walk ends
// at an unreadable process or a parent below 2.
std::optional<std::string> chat_by_tree(std::int32_t pid, const Context& ctx, InfoCache& info) {
  std::int32_t cur = pid;
  for (int i = 0; i < kMaxAncestors; ++i) {
    if (auto it = ctx.owners.find(cur); it != ctx.owners.end()) return it->second;
    const auto& pi = info.get(cur);
    if (!pi) return std::nullopt;
    auto parent = static_cast<std::int32_t>(pi->ppid);
    if (parent < 2 || parent == cur) return std::nullopt;
    cur = parent;
  }
  return std::nullopt;
}

// Picks the session directory closest above the process's working directory: for /w/app/src,
// /w/app beats /w.
std::optional<std::string> chat_by_dir(std::int32_t pid, const Context& ctx, InfoCache& info) {
  const auto& pi = info.get(pid);
  if (!pi || !pi->cwd) return std::nullopt;
  const std::tuple<std::filesystem::path, std::string, std::uint64_t>* best = nullptr;
  std::size_t best_depth = 0;
  for (const auto& entry : ctx.dirs) {
    const auto& [dir, chat, recency] = entry;
    if (!is_within(*pi->cwd, dir)) continue;
    const std::size_t d = depth(dir);
    // Deeper wins, then more recent; a full tie goes to the later entry.
    if (!best || d > best_depth || (d == best_depth && recency >= std::get<2>(*best))) {
      best = &entry;
      best_depth = d;
    }
  }
  if (!best) return std::nullopt;
  return std::get<1>(*best);
}

// The smallest root listening on exactly `addr`.
std::optional<std::int32_t> answering(const std::vector<Root>& roots, const IpAddr& addr) {
  for (const auto& r : roots)
    if (r.addrs.count(addr)) return r.pid;
  return std::nullopt;
}

std::optional<std::int32_t> answerer(const std::vector<Root>& roots, const IpAddr& candidate) {
  if (auto exact = answering(roots, candidate)) return exact;
  const bool v4 = std::holds_alternative<sys::Ipv4>(candidate);
  if (auto wild = answering(roots, v4 ? kAny4 : kAny6)) return wild;
  if (v4)
    for (const auto& r : roots)
      if (r.dual) return r.pid;
  return std::nullopt;
}

Port build_one(std::uint16_t port, std::uint64_t since_ms, const std::vector<sys::Listener>& sockets,
               const Context& ctx, InfoCache& info) {
  std::set<std::int32_t> procs;
  for (const auto& s : sockets) procs.insert(s.pid);

  std::vector<Root> roots;  // ascending pid
  for (std::int32_t pid : procs) {
    const auto& pi = info.get(pid);
    // A process whose parent also holds the port belongs to that parent: server 100 with workers
    // 101 and 102 gives the one root 100. An unreadable process is its own root.
    if (!pi || !procs.count(static_cast<std::int32_t>(pi->ppid))) roots.emplace_back().pid = pid;
  }
  if (roots.empty()) roots.emplace_back().pid = *procs.begin();  // a parent cycle
  for (auto& r : roots) {
    // Only the root's own sockets count here; those of its children show up in the row's addrs
    // alone.
    for (const auto& s : sockets) {
      if (s.pid != r.pid) continue;
      r.addrs.insert(s.addr);
      if (s.addr == kAny6 && !s.v6_only) r.dual = true;
    }
    r.chat = chat_by_tree(r.pid, ctx, info);
    if (!r.chat) r.chat = chat_by_dir(r.pid, ctx, info);
  }
  for (const IpAddr& candidate : {kLoopback6, kLoopback4}) {
    auto who = answerer(roots, candidate);
    if (!who) continue;
    for (auto& r : roots)
      if (r.pid == *who) r.reached_by.push_back(candidate);
  }

  auto key = [](const Root& r) {
    const bool via_v4_first = !r.reached_by.empty() && r.reached_by.front() == kLoopback4;
    return std::tuple(r.reached_by.empty(), !r.chat.has_value(), via_v4_first, r.pid);
  };
  const Root* rep = &roots.front();
  for (const auto& r : roots)
    if (key(r) < key(*rep)) rep = &r;

  Port row;
  row.port = port;
  std::set<IpAddr> all;
  for (const auto& s : sockets) all.insert(s.addr);
  row.addrs = texts(all);
  row.reachable = std::any_of(all.begin(), all.end(), is_loopback_or_wildcard);
  row.pid = rep->pid;
  if (const auto& pi = info.get(rep->pid)) {
    row.process = pi->name;
    row.command = pi->command;
    if (pi->cwd) row.cwd = text::lossy_utf8(pi->cwd->native());
  }
  row.session_id = rep->chat;
  row.kind = row.session_id ? "agent" : "other";
  row.since_ms = since_ms;
  if (!rep->reached_by.empty()) row.dial = rep->reached_by.front();
  // One own process among the holders is enough to ignore the port, even if another represents it.
  // Both ends of the ephemeral range count as inside.
  const bool own = std::any_of(procs.begin(), procs.end(), [&](std::int32_t p) { return ctx.own.count(p) > 0; });
  row.ignored = own || port == 9229 || port == 9230 || (ctx.first <= port && port <= ctx.last);
  for (const auto& r : roots) {
    if (r.pid == rep->pid) continue;
    PortOther o;
    o.pid = r.pid;
    if (const auto& pi = info.get(r.pid)) {
      o.process = pi->name;
      o.command = pi->command;
    }
    o.addrs = texts(r.addrs);
    row.others.push_back(std::move(o));
  }
  return row;
}

}  // namespace

std::pair<std::uint16_t, std::uint16_t> ephemeral_range() {
  std::ifstream in("/proc/sys/net/ipv4/ip_local_port_range");
  long first = 0, last = 0;
  // Read as long so that figures out of range are caught before narrowing to 16 bits; a missing or
  // malformed file gives the fixed range below.
  if (in >> first >> last && first >= 1 && last >= first && last <= 65535)
    return {static_cast<std::uint16_t>(first), static_cast<std::uint16_t>(last)};
  return {49152, 65535};
}

Context resolve(std::vector<LiveSession> live) {
  Context ctx;
  ctx.own.insert(static_cast<std::int32_t>(::getpid()));
  for (auto& s : live) {
    // Both pids count as own, but only own_pid ties a process tree to the chat.
    if (s.pid > 0) ctx.own.insert(s.pid);
    if (s.own_pid) {
      ctx.own.insert(*s.own_pid);
      ctx.owners[*s.own_pid] = s.session_id;
    }
    std::error_code ec;
    // Symlinks are resolved because is_within compares names component by component; a directory
    // that can't be resolved keeps its given path.
    std::filesystem::path dir = std::filesystem::canonical(s.cwd, ec);
    if (ec) dir = s.cwd;
    ctx.dirs.emplace_back(std::move(dir), std::move(s.session_id), s.recency);
  }
  std::tie(ctx.first, ctx.last) = ephemeral_range();
  return ctx;
}

std::vector<Port> build(SettledPorts ports, Context ctx) {
  // Shared by the rows, so a process on several ports is looked up once.
  InfoCache info;
  std::vector<Port> rows;
  for (const auto& [port, entry] : ports) rows.push_back(build_one(port, entry.first, entry.second, ctx, info));
  return rows;
}

}  // namespace qz::ports
