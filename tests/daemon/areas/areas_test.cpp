// The daemon's areas beside the engine: the requests' services carry them to the handlers, and a daemon
// built without them answers their methods exactly as unknown ones.

#include <gtest/gtest.h>

#include <string>

#include "daemon/areas/areas.hpp"
#include "daemon/engine/fixture.hpp"
#include "daemon/rpc/methods.hpp"
#include "daemon/rpc/rpc_fixture.hpp"
#include "daemon/rpc/served.hpp"
#include "daemon/wire/frames.hpp"

namespace qz::areas {
namespace {

struct Call {
  const char* method;
  const char* params;
};

// Each area's methods, with params that read.
const Call kAreaCalls[] = {
    {"skills.fetch_status", "{}"},
    {"slack.status", "{}"},
    {"slack.test", "{}"},
    {"harness.status", "{}"},
    {"harness.auth_login_status", "{}"},
    {"harness.install_status", "{}"},
    {"harness.uninstall_status", "{}"},
    {"harness.models", R"({"harness":"nope"})"},
    {"harness.accounts_set_default", R"({"harness":"claude","account":"x"})"},
};

// Sends requests to services made from an engine and a database alone, which leaves their areas
// pointer null.
class BareEngine : public engine::testing::EngineTest {
 protected:
  // Takes one request through dispatch and returns the response as the text that would go out. The
  // fixed id 7 is the one the expected texts carry.
  std::string line(const std::string& method, const std::string& params) {
    wire::Request req;
    req.id = 7;
    req.method = method;
    req.params = json::Value::parse(params);
    rpc::RequestCtx ctx{services, nullptr, "box"};
    return wire::write_response(run([req, ctx]() -> rt::awaitable<wire::Response> {
      auto op = rpc::dispatch(req, ctx);
      auto r = co_await std::move(op);
      co_return r;
    }));
  }

  // Initialised while the fixture is constructed, before SetUp runs, from members the base class
  // already has.
  rpc::ServicesPtr services = rpc::testing::served_ptr(engine, db);
};

TEST_F(BareEngine, TheAreasMethodsAnswerAsUnknownWithoutTheAreas) {
  EXPECT_EQ(services->areas, nullptr);
  // -32601 is the JSON-RPC code for a method not found. The whole text is compared, so an area's
  // method must not give away that it is known but switched off.
  for (const auto& c : kAreaCalls)
    EXPECT_EQ(line(c.method, c.params),
              R"({"id":7,"error":{"code":-32601,"message":"unknown method: )" + std::string(c.method) + "\"}}")
        << c.method;
}

using AreasRpc = rpc::testing::RpcTest;

TEST_F(AreasRpc, TheRequestsServicesCarryTheAreasToTheHandlers) {
  auto beside = ctx().services->areas;
  ASSERT_NE(beside, nullptr);
  EXPECT_NE(beside->skills(), nullptr);
  EXPECT_NE(beside->slack(), nullptr);
  EXPECT_NE(beside->detection(), nullptr);
  EXPECT_NE(beside->catalogs(), nullptr);
  EXPECT_NE(beside->logins(), nullptr);
  EXPECT_NE(beside->installs(), nullptr);
  // Only the absence of "unknown method" is checked, because a call may rightly fail in its
  // handler: harness.models, for one, is asked about a harness called "nope".
  for (const auto& c : kAreaCalls) {
    if (std::string(c.method) == "harness.status") continue;  // runs every detection script
    EXPECT_EQ(line(c.method, c.params).find("unknown method"), std::string::npos) << c.method;
  }
  // With nothing configured and no job started, these methods still give a full result, with nulls
  // or an empty list, and not an error.
  EXPECT_EQ(line("slack.status", "{}"),
            R"({"id":7,"result":{"configured":false,"team":null,"user_id":null,"machine":null,"set_at_ms":null}})");
  EXPECT_EQ(line("harness.auth_login_status", "{}"), R"({"id":7,"result":{"jobs":[]}})");
  EXPECT_EQ(line("skills.fetch_status", "{}"), R"({"id":7,"result":{"jobs":[]}})");
  // Stopping ends their background work; a second stop finds nothing left.
  for (int i = 0; i < 2; ++i)
    run([beside]() -> rt::awaitable<void> {
      auto stopping = beside->stop();
      co_await std::move(stopping);
    });
}

}  // namespace
}  // namespace qz::areas
