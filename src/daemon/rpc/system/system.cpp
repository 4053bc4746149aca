#include "daemon/rpc/system/system.hpp"

#include "daemon/engine/engine.hpp"
#include "daemon/rpc/bind/blocking.hpp"
#include "daemon/version/version.hpp"
#include "telemetry/setting.hpp"

namespace qz::rpc {

namespace {

#if defined(__APPLE__)
constexpr std::string_view kOs = "macos";
#elif defined(__linux__)
constexpr std::string_view kOs = "linux";
#elif defined(__FreeBSD__)
constexpr std::string_view kOs = "freebsd";
#else
constexpr std::string_view kOs = "unknown";
#endif

#if defined(__x86_64__)
constexpr std::string_view kArch = "x86_64";
#elif defined(__aarch64__)
constexpr std::string_view kArch = "aarch64";
#elif defined(__i386__)
constexpr std::string_view kArch = "x86";
#elif defined(__arm__)
constexpr std::string_view kArch = "arm";
#elif defined(__riscv) && __riscv_xlen == 64
constexpr std::string_view kArch = "riscv64";
#else
constexpr std::string_view kArch = "unknown";
#endif

// The answer to `hello`, written straight to text: it is the most frequent request.
struct HelloResult {
  std::uint32_t protocol = 1;
  std::string gateway_version;
  std::string gateway_platform;
  std::string host;
};
QZ_JSON_RECORD(HelloResult, (protocol, gateway_version, gateway_platform, host))

Outcome hello_result(const RequestCtx& ctx) {
  return Outcome::text(
      json::to_text(HelloResult{1, std::string(version::program), std::string(build_platform()), ctx.host}));
}

json::Value status_result(const engine::SystemStatus& s) {
  json::Value out = json::Value::object();
  out["active_turns"] = s.active_turns;
  out["p2p"] = s.p2p.has_value();
  out["keep_awake"] = json::to_tree(s.keep_awake);
  if (s.p2p) {
    out["p2p_endpoint_id"] = s.p2p->endpoint_id;
    out["p2p_relay"] = s.p2p->relays.empty() ? json::Value() : json::Value(s.p2p->relays.front());
    out["p2p_relay_source"] = s.p2p->relay_source;
    json::Value relays = json::Value::array();
    for (const auto& r : s.p2p->relays) relays.push_back(r);
    out["p2p_relays"] = std::move(relays);
  }
  out["telemetry"] = json::to_tree(s.telemetry);
  return out;
}

Outcome store_telemetry(bool on) {
  auto s = telemetry::set_crash_reports(on);
  if (!s.ok()) return Outcome::fail(kInternal, s.error().to_string());
  json::Value out = json::Value::object();
  out["telemetry"] = json::to_tree(*s);
  return out;
}

}  // namespace

std::string_view build_platform() {
  static const std::string text = std::string(kOs) + "-" + std::string(kArch);
  return text;
}

Outcome apply_keep_awake(std::shared_ptr<engine::Engine> engine, protocol::gateway::KeepAwakeMode mode) {
  auto s = engine->keep_awake().power().set_mode(mode);
  if (!s.ok()) return Outcome::fail(kInternal, s.error().to_string());
  return json::to_tree(*s);
}

namespace system {

Outcome hello(const RequestCtx& ctx, NoParams) { return hello_result(ctx); }

rt::awaitable<Outcome> status(RequestCtx ctx, NoParams) {
  auto engine = ctx.engine();
  if (!engine) co_return unknown_method("system.status");
  auto listener = ctx.services->p2p;
  auto op = blocking([engine, listener]() -> Outcome {
    engine::SystemStatus s = engine->keep_awake().system_status();
    if (listener) s.p2p = listener->listening();
    return status_result(s);
  });
  Outcome out = co_await std::move(op);
  co_return out;
}

rt::awaitable<Outcome> set_telemetry(RequestCtx, protocol::params::SystemSetTelemetryParams p) {
  bool on = p.crash_reports;
  auto op = blocking([on] { return store_telemetry(on); });
  Outcome out = co_await std::move(op);
  co_return out;
}

rt::awaitable<Outcome> set_keep_awake(std::shared_ptr<engine::Engine> engine,
                                      protocol::params::SystemSetKeepAwakeParams p) {
  auto mode = p.mode;
  auto op = blocking([engine, mode] { return apply_keep_awake(engine, mode); });
  Outcome out = co_await std::move(op);
  if (!out.ok()) co_return out;
  json::Value wrapped = json::Value::object();
  wrapped["keep_awake"] = std::move(out.result());
  co_return wrapped;
}

}  // namespace system

}  // namespace qz::rpc
