// The user's Stop and a collaboration cancel, as `qz serve` wires them: the chat's reception pauses and the
// messages already queued for it fail "cancelled by Stop" instead of waiting for the next prompt.

#include <gtest/gtest.h>

#include "daemon/collab/delivery/delivery.hpp"
#include "core/db/collab_store.hpp"
#include "daemon/collab/with_collab.hpp"
#include "daemon/engine/fixture.hpp"
#include "new_message.hpp"

namespace qz::collab {
namespace {

namespace cs = core::db::collab_store;

protocol::events::PeerRef peer_of(const std::string& id) { return {"m-here/" + id, "claude", "chat " + id, "box"}; }

class StopTest : public testing::WithCollab<engine::testing::EngineTest> {
 protected:
  StopTest() {
    d = std::make_shared<delivery::Delivery>(parts, delivery::engine_host(parts));
    collab->attach_delivery(d);
  }
  ~StopTest() override {
    auto dd = d;
    run([dd]() -> rt::awaitable<void> {
      auto stopping = dd->stop();
      co_await std::move(stopping);
    });
  }
  void queue(const std::string& id, const std::string& from, const std::string& to) {
    auto r = core::db::MessageStore(db).insert_message(testing::new_message(id, from, to, peer_of), 100);
    ASSERT_TRUE(r.ok() && std::holds_alternative<cs::Inserted>(*r)) << id;
  }
  cs::MessageRow row(const std::string& id) {
    auto r = core::db::MessageStore(db).get_message(id);
    EXPECT_TRUE(r.ok() && r->has_value()) << id;
    return r.ok() && *r ? **r : cs::MessageRow{};
  }

  delivery::DeliveryPtr d;
};

TEST_F(StopTest, StopAndCancelFailTheQueuedMessages) {
  load("s-a");
  struct Case {
    const char* name;
    std::function<void(const engine::EnginePtr&, const std::string&)> stop;
  };
  const Case cases[] = {
      {"the user's Stop",
       [this](const engine::EnginePtr& e, const std::string& chat) {
         run([e, chat]() -> rt::awaitable<void> {
           auto stopping = e->chats().turns().user_interrupt(chat, false);
           (void)co_await std::move(stopping);
         });
       }},
      // What collab.cancel calls, once it has interrupted the turn (or at once for an idle chat).
      {"a collaboration cancel",
       [this](const engine::EnginePtr& e, const std::string& chat) {
         run([e, chat]() -> rt::awaitable<void> {
           auto pausing = e->collaboration().pause_reception(chat);
           co_await std::move(pausing);
         });
       }},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string chat = "s-" + std::to_string(++n);
    load(chat);
    const std::string id = "m-" + std::to_string(n);
    queue(id, "s-a", chat);
    c.stop(engine, chat);
    EXPECT_TRUE(d->state().is_paused(chat));
    ASSERT_TRUE(eventually([&] { return row(id).state == cs::DeliveryState::failed; })) << id;
    EXPECT_EQ(row(id).reason, "cancelled by Stop");
    EXPECT_FALSE(row(id).waiting.has_value());
  }
}

}  // namespace
}  // namespace qz::collab
