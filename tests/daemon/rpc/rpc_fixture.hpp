#pragma once
// The method table over a real engine (real database file, real event logs in a temp dir) carrying the
// daemon's areas over the same data dir, with keep-awake on a scripted machine: its inhibitor is /dev/null
// or a refusal, its power source and clock are set by hand.

#include <chrono>
#include <optional>
#include <string>

#include "daemon/areas/areas.hpp"
#include "daemon/engine/fake_machine.hpp"
#include "daemon/engine/fixture.hpp"
#include "daemon/rpc/methods.hpp"
#include "daemon/wire/frames.hpp"

namespace qz::rpc::testing {

class RpcTest : public engine::testing::EngineTest {
 protected:
  // The parts of the areas a test gives, made from the data dir; an empty one is the daemon's own.
  using MakeAreaParts = std::function<areas::Areas::Parts(const std::filesystem::path&)>;

  RpcTest() : RpcTest(MakeAreaParts{}) {}
  explicit RpcTest(MakeAreaParts parts)
      : EngineTest([parts](const std::filesystem::path& dir, std::shared_ptr<core::db::Db>) {
          engine::Ports ports;
          auto beside = std::make_shared<areas::Areas>(dir, parts ? parts(dir) : areas::Areas::Parts{});
          ports.harness = std::make_shared<areas::AreasHarnessPort>(std::move(beside), nullptr);
          return ports;
        }) {
    use_power(engine::KeepAwakeMode::while_agents_run);
  }

  void use_power(engine::KeepAwakeMode mode) {
    engine->keep_awake().use_power(std::make_shared<engine::power::Power>(engine->db(), mode, machine.platform()));
  }

  RequestCtx ctx() { return RequestCtx{engine, nullptr, "box"}; }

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
};

}  // namespace qz::rpc::testing
