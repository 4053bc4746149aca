// `qz serve`'s collaboration hooks: the external participants registered in the database are known from
// start-up, and the daemon's exit closes the connections to linked machines (a real second daemon).

#include <gtest/gtest.h>

#include "common/temp_dir.hpp"
#include "core/db/db.hpp"
#include "core/db/collab_store.hpp"
#include "daemon/collab/hooks/engine_hooks.hpp"
#include "daemon/collab/peers/connections.hpp"
#include "daemon/collab/peers/p2p_links.hpp"
#include "daemon/rpc/collab/serve_rows.hpp"
#include "support/rt_fixture.hpp"

namespace qz::collab {
namespace {

class EngineHooksTest : public rt::testing::RtTest {
 protected:
  // Opens the database inside the same data folder that the tests hand to EngineHooks.
  std::shared_ptr<core::db::Db> open_db() {
    auto db = core::db::Db::open(tmp.path() / "data" / "qz.sqlite3");
    EXPECT_TRUE(db.ok());
    return *db;
  }
  qz::testing::TempDir tmp;
};

TEST_F(EngineHooksTest, ExternalParticipantsOfTheDatabaseAreKnownFromStartUp) {
  auto db = open_db();
  // The rows have to exist before the hooks are built, because the test makes no later call that
  // would load them.
  ASSERT_TRUE(core::db::MessageStore(db).upsert_external("ext-reviewer", "Review bot").ok());
  ASSERT_TRUE(core::db::MessageStore(db).upsert_external("ext-helper", "Helper").ok());
  EngineHooks hooks(tmp.path() / "data", std::make_shared<core::db::MessageStore>(db), false);
  auto collab = hooks.collab();
  for (const auto& [id, title] :
       std::vector<std::pair<std::string, std::string>>{{"ext-reviewer", "Review bot"}, {"ext-helper", "Helper"}}) {
    auto meta = collab->external_meta(id);
    ASSERT_TRUE(meta) << id;
    EXPECT_EQ(meta->title, title);
  }
  // An id without a row gives an empty result, not a made-up participant.
  EXPECT_FALSE(collab->external_meta("ext-nobody"));
}

TEST_F(EngineHooksTest, ExitClosesTheConnectionsToLinkedMachines) {
  // Comes first because the second daemon takes its environment and arguments from the relay.
  collab_test::P2pRelay relay;
  rpc::collab::testing::CollabDaemon other(tmp.path(), "m-b");
  other.start({relay.ca_env()}, relay.serve_args(other.data()));
  ASSERT_TRUE(relay.registered(other.data())) << other.logged();
  // Token and pairing are both issued by the second daemon and are what set_link needs below. A
  // missing field reads as an empty string.
  const std::string token =
      other.call("collab.mint_token", R"({"machine":"m-a","machine_name":"A"})").value("token", "");
  const std::string pairing = other.call("collab.pairing", "{}").value("pairing", "");

  // The test keeps its own pointer to the endpoint, so it can still ask whether it is bound after
  // the hooks have closed it.
  auto endpoint = collab_test::dialling_endpoint(tmp.path() / "data");
  auto hooks = std::make_shared<EngineHooks>(tmp.path() / "data", std::make_shared<core::db::MessageStore>(open_db()),
                                             false, endpoint);
  ASSERT_TRUE(hooks->collab()->peers().set_link("m-b", "B", pairing, token).ok());
  auto connections = hooks->collab()->peers().connections();
  // An answered call proves the link works. Without it, the later check that m-b is not connected
  // would hold even if closing did nothing.
  auto answered = run([connections]() -> rt::awaitable<bool> {
    auto op = connections->call("m-b", "collab.status", json::Value::object());
    auto r = co_await std::move(op);
    co_return r.ok();
  });
  EXPECT_TRUE(answered);
  EXPECT_TRUE(connections->connected("m-b"));
  EXPECT_TRUE(endpoint->bound());
  // The lambda holds its own reference to the hooks, which keeps them alive until closing has
  // finished.
  run([hooks]() -> rt::awaitable<void> {
    auto op = hooks->close_peers();
    co_await std::move(op);
  });
  EXPECT_FALSE(connections->connected("m-b"));
  // The dialling endpoint is closed with them: nothing dials again.
  EXPECT_FALSE(endpoint->bound());
  // The same call that was answered before must now fail. The second daemon is still running at
  // this point, so the failure comes from the closed side and not from an absent peer; that is why
  // it is stopped only afterwards.
  auto again = run([connections]() -> rt::awaitable<bool> {
    auto op = connections->call("m-b", "collab.status", json::Value::object());
    auto r = co_await std::move(op);
    co_return r.ok();
  });
  EXPECT_FALSE(again);
  other.stop();
}

}  // namespace
}  // namespace qz::collab
