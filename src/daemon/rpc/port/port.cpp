// `port.list`: the table's snapshot, with an optional long poll for a newer revision.

#include "daemon/rpc/port/port.hpp"

#include "daemon/engine/engine.hpp"
#include "daemon/listening_ports/scan.hpp"
#include "daemon/switches/switches.hpp"

namespace qz::rpc::port {

namespace {

constexpr std::int64_t kNetDisabled = -32011;

json::Value text_array(const std::vector<std::string>& items) {
  json::Value out = json::Value::array();
  for (const auto& s : items) out.push_back(s);
  return out;
}

json::Value row_json(const ports::Port& p) {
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

// {rev, ports: [...]}
json::Value list_json(const ports::PortList& list) {
  json::Value out = json::Value::object();
  out["rev"] = list.rev;
  json::Value rows = json::Value::array();
  for (const auto& p : list.ports) rows.push_back(row_json(p));
  out["ports"] = std::move(rows);
  return out;
}

}  // namespace

std::optional<wire::RpcError> net_enabled() {
  if (net::DISABLED.load()) return wire::RpcError{kNetDisabled, "net is disabled on this gateway"};
  return std::nullopt;
}

rt::awaitable<Outcome> list(std::shared_ptr<engine::Engine> engine, protocol::params::ListParams p) {
  auto table = engine->ports();
  auto op = list_of(std::move(engine), std::move(table), std::move(p));
  Outcome out = co_await std::move(op);
  co_return out;
}

rt::awaitable<Outcome> list_of(std::shared_ptr<engine::Engine> engine, std::shared_ptr<ports::Ports> table,
                               protocol::params::ListParams p) {
  auto op = ports::list(engine->chats().table().shared_from_this(), std::move(table), p.since,
                        std::chrono::milliseconds(p.wait_ms.value_or(0)));
  ports::PortList answer = co_await std::move(op);
  co_return Outcome(list_json(answer));
}

}  // namespace qz::rpc::port
