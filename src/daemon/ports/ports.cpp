#include "daemon/ports/ports.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>

namespace qz::ports {

namespace {

std::uint64_t system_wall_ms() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  if (since.count() < 0) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
}

json::Value text_array(const std::vector<std::string>& items) {
  json::Value out = json::Value::array();
  for (const auto& s : items) out.push_back(s);
  return out;
}

json::Value row_json(const Port& p) {
  json::Value row = json::Value::object();
  row["port"] = p.port;
  row["reachable"] = p.reachable;
  row["addrs"] = text_array(p.addrs);
  row["pid"] = p.pid;
  row["process"] = p.process;
  row["command"] = p.command;
  row["cwd"] = p.cwd ? json::Value(*p.cwd) : json::Value(nullptr);
  row["session_id"] = p.session_id ? json::Value(*p.session_id) : json::Value(nullptr);
  row["kind"] = p.kind;
  row["ignored"] = p.ignored;
  row["since_ms"] = p.since_ms;
  json::Value others = json::Value::array();
  for (const auto& o : p.others) {
    json::Value other = json::Value::object();
    other["pid"] = o.pid;
    other["process"] = o.process;
    other["command"] = o.command;
    other["addrs"] = text_array(o.addrs);
    others.push_back(std::move(other));
  }
  row["others"] = std::move(others);
  return row;
}

}  // namespace

std::string to_text(const IpAddr& addr) {
  char buf[INET6_ADDRSTRLEN] = {};
  if (const auto* v4 = std::get_if<sys::Ipv4>(&addr))
    ::inet_ntop(AF_INET, v4->data(), buf, sizeof buf);
  else
    ::inet_ntop(AF_INET6, std::get<sys::Ipv6>(addr).data(), buf, sizeof buf);
  return buf;
}

Ports::Ports(Options opts) : options(std::move(opts)), created(options.now()) {
  const std::uint64_t start = now_wall_ms();
  state.rev = start;
  auto [tx, rx] = rt::Watch<std::uint64_t>::channel(start);
  rev_tx = std::move(tx);
}

bool Ports::stale() const {
  std::lock_guard l(state_mutex);
  return !state.last_scan || options.now() - *state.last_scan > options.stale_after;
}

std::uint64_t Ports::now_wall_ms() const { return options.wall_ms ? options.wall_ms() : system_wall_ms(); }

std::uint64_t Ports::elapsed_ms() const {
  auto d = options.now() - created;
  if (d.count() < 0) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

std::pair<std::uint64_t, json::Value> Ports::snapshot() const {
  std::lock_guard l(state_mutex);
  json::Value out = json::Value::object();
  out["rev"] = state.rev;
  json::Value rows = json::Value::array();
  for (const auto& p : state.rows) rows.push_back(row_json(p));
  out["ports"] = std::move(rows);
  return {state.rev, std::move(out)};
}

std::optional<IpAddr> Ports::dial_first(std::uint16_t port) const {
  std::lock_guard l(state_mutex);
  for (const auto& p : state.rows)
    if (p.port == port) return p.dial;
  return std::nullopt;
}

}  // namespace qz::ports
