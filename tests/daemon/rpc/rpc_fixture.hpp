#pragma once
// The method table over a real engine (real database file, real event logs in a temp dir) and the daemon's
// areas over the same data dir, with keep-awake on a scripted machine: its inhibitor is /dev/null or a
// refusal, its power source and clock are set by hand.

#include <chrono>
#include <optional>
#include <string>

#include "daemon/app/harness_port.hpp"
#include "core/db/settings.hpp"
#include "daemon/areas/areas.hpp"
#include "daemon/engine/fake_machine.hpp"
#include "daemon/engine/fixture.hpp"
#include "daemon/rpc/methods.hpp"
#include "daemon/rpc/served.hpp"
#include "daemon/wire/frames.hpp"

namespace qz::rpc::testing {

class RpcTest : public engine::testing::EngineTest {
 protected:
  // The parts of the areas a test gives, made from the data dir; an empty one is the daemon's own.
  using MakeAreaParts = std::function<areas::Areas::Parts(const std::filesystem::path&)>;

  RpcTest() : RpcTest(MakeAreaParts{}) {}
  explicit RpcTest(MakeAreaParts parts)
      : RpcTest(std::make_shared<std::shared_ptr<areas::Areas>>(), std::move(parts)) {}

  void use_power(engine::KeepAwakeMode mode) {
    engine->keep_awake().use_power(
        std::make_shared<engine::power::Power>(std::make_shared<core::db::SettingStore>(db), mode, machine.platform()));
  }

  // What requests reach: the engine, the phones, the areas, and the collaboration a test gives.
  RequestCtx ctx() {
    auto s = served(engine, db);
    s.areas = areas;
    s.collab = served_collab;
    return RequestCtx{std::make_shared<const Services>(std::move(s)), nullptr, "box"};
  }

  // The reply to one request; `params` is JSON text, empty for a request without params.
  wire::Response call(const std::string& method, const std::string& params = "", std::uint64_t id = 7) {
    wire::Request req;
    req.id = id;
    req.method = method;
    if (!params.empty()) req.params = json::Value::parse(params);
    auto c = ctx();
    return run([req, c]() -> rt::awaitable<wire::Response> {
      auto op = dispatch(req, c);
      auto r = co_await std::move(op);
      co_return r;
    });
  }
  // The reply as the client reads it.
  std::string line(const std::string& method, const std::string& params = "") {
    return wire::write_response(call(method, params));
  }
  static std::string error_line(std::int64_t code, const std::string& message, std::uint64_t id = 7) {
    return "{\"id\":" + std::to_string(id) + ",\"error\":{\"code\":" + std::to_string(code) +
           ",\"message\":" + wire::json_string(message) + "}}";
  }

  engine::testing::Machine machine;
  std::shared_ptr<areas::Areas> areas;
  std::shared_ptr<const ::qz::collab::Parts> served_collab;

 private:
  // The areas are made with the engine's ports, before this fixture's members.
  RpcTest(std::shared_ptr<std::shared_ptr<areas::Areas>> made, MakeAreaParts parts)
      : EngineTest([this, made, parts](const std::filesystem::path& dir, std::shared_ptr<core::db::Db>) {
          engine::Ports ports;
          *made = std::make_shared<areas::Areas>(dir, parts ? parts(dir) : areas::Areas::Parts{});
          ports.harness = std::make_shared<app::HarnessPort>(ex(), (*made)->catalogs(), nullptr);
          return ports;
        }),
        areas(*made) {
    use_power(engine::KeepAwakeMode::while_agents_run);
  }
};

}  // namespace qz::rpc::testing
