#pragma once
// An engine with the daemon's collaboration hooks and their delivery, over a real database in a temp
// dir, whose chats may all message each other (global access); sends run as a chat's agent or its user.
// Linked machines are dialled over the P2P transport (p2p_links.hpp).

#include <filesystem>
#include <memory>
#include <string>

#include "daemon/collab/hooks/engine_hooks.hpp"
#include "core/db/collab_store.hpp"
#include "daemon/collab/delivery/send.hpp"
#include "daemon/collab/peers/p2p_links.hpp"
#include "daemon/engine/fixture.hpp"
#include "daemon/collab/parts_over.hpp"

namespace qz::collab_test {

class SendingEngineTest : public engine::testing::EngineTest {
 protected:
  // `worker_period`: how often the remote worker passes (the daemon's 15 s keeps it out of the way).
  explicit SendingEngineTest(std::chrono::milliseconds worker_period = collab::delivery::kRemoteWorkerPeriod)
      : EngineTest([](const std::filesystem::path& dir, std::shared_ptr<core::db::Db> db) {
          engine::Ports ports;
          collab::EngineHooks::plug(
              std::make_shared<collab::EngineHooks>(dir, std::make_shared<core::db::MessageStore>(std::move(db)), false,
                                                    collab_test::dialling_endpoint(dir)),
              ports);
          return ports;
        }) {
    auto hooks = std::dynamic_pointer_cast<collab::EngineHooks>(ports.collab);
    collab = hooks->collab();
    parts = collab::testing::parts_over(collab, engine, db, hooks);
    d = collab::delivery::attach(parts, worker_period);
    auto s = collab->settings();
    s.global_access = true;
    EXPECT_TRUE(collab->set_settings(s).ok());
    here = collab->this_machine();
  }
  // Delivery stops, then the connections to linked machines close while the runtime their sockets use runs.
  ~SendingEngineTest() override {
    auto dd = d;
    auto conns = collab->peers().connections();
    run([dd, conns]() -> rt::awaitable<void> {
      auto stopping = dd->stop();
      co_await std::move(stopping);
      auto closing = conns->close();
      co_await std::move(closing);
    });
  }

  Result<protocol::collab::CollabReceipt, collab::CollabError> send_now(protocol::params::CollabSendParams p) {
    auto e = parts;
    return run([e, p]() -> rt::awaitable<Result<protocol::collab::CollabReceipt, collab::CollabError>> {
      auto sending = collab::delivery::send(e, p);
      auto sent = co_await std::move(sending);
      co_return sent;
    });
  }
  // From the agent of `from` (by its token), or from the user acting in chat `from`.
  protocol::params::CollabSendParams from_agent(const std::string& from, std::string to, std::string text = "hello") {
    protocol::params::CollabSendParams p;
    p.token = collab->token_of(from);
    p.to = std::move(to);
    p.text = std::move(text);
    return p;
  }
  protocol::params::CollabSendParams from_user(const std::string& chat, std::string to, std::string text = "hello") {
    protocol::params::CollabSendParams p;
    p.session_id = chat;
    p.to = std::move(to);
    p.text = std::move(text);
    return p;
  }
  core::db::collab_store::MessageRow row(const std::string& id) {
    auto r = core::db::MessageStore(db).get_message(id);
    EXPECT_TRUE(r.ok() && r->has_value()) << id;
    return r.ok() && *r ? **r : core::db::collab_store::MessageRow{};
  }
  void busy(const engine::SessionPtr& s) {
    s->update_meta([](protocol::session::SessionMeta& m) { m.state = protocol::ids::SessionState::running; });
  }

  std::shared_ptr<collab::Collab> collab;
  collab::PartsPtr parts;
  collab::delivery::DeliveryPtr d;
  std::string here;
};

}  // namespace qz::collab_test
