#pragma once
// The daemon side of the collaboration delivery benchmarks: an engine with `qz serve`'s collaboration hooks,
// on its own runtime over a fresh data dir in the temp folder (removed afterwards), and the messages one
// sender stores for one recipient.

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "core/db/collab_store.hpp"
#include "daemon/collab/hooks/engine_hooks.hpp"
#include "daemon/collab/delivery/delivery.hpp"
#include "daemon/collab/parts.hpp"
#include "daemon/app/stores.hpp"
#include "daemon/engine/engine.hpp"
#include "support/rt/rt.hpp"
#include "core/db/db.hpp"

namespace qz::bench {

struct CollabBenchDaemon {
  rt::TaskGroup tasks;  // the benchmark's own tasks: ends after the runtime, which stops them
  rt::Runtime runtime{rt::RuntimeOptions{.workers = 4, .blocking_threads = 4}};
  std::filesystem::path dir;
  std::shared_ptr<collab::EngineHooks> services;
  std::shared_ptr<core::db::Db> db;
  std::shared_ptr<engine::Engine> engine;
  // Collaboration's parts over the engine, as `qz serve`'s assembly makes them.
  collab::PartsPtr parts;
  std::uint64_t next = 0;

  explicit CollabBenchDaemon(const std::string& name) {
    std::string tmpl = (std::filesystem::temp_directory_path() / ("qz-bench-" + name + "-XXXXXX")).native();
    dir = ::mkdtemp(tmpl.data());
    db = *core::db::Db::open(dir / "qz.sqlite3");
    services = std::make_shared<collab::EngineHooks>(dir, std::make_shared<core::db::MessageStore>(db), true);
    engine::Ports ports;
    collab::EngineHooks::plug(services, ports);
    engine =
        *engine::Engine::create(runtime.executor(), dir, app::engine_stores(db), app::engine_ports(std::move(ports)));
    auto made = std::make_shared<collab::Parts>();
    made->collab = services->collab();
    made->chats = engine->chats().shared_from_this();
    made->subs = engine->subs();
    made->db = std::make_shared<core::db::MessageStore>(db);
    std::weak_ptr<engine::Engine> weak = engine;
    made->agent_names = [weak](std::string_view id) -> std::string {
      auto e = weak.lock();
      return e ? e->harness().agent_info(id).display_name : std::string(id);
    };
    made->ex = runtime.executor();
    parts = made;
    services->use_parts(parts);
  }
  ~CollabBenchDaemon() {
    if (auto d = services->collab()->delivery()) {
      rt::block_on(runtime, [d]() -> rt::awaitable<void> {
        auto stopping = d->stop();
        co_await std::move(stopping);
      }());
    }
    runtime.shutdown();
    parts.reset();
    engine.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  CollabBenchDaemon(const CollabBenchDaemon&) = delete;
  CollabBenchDaemon& operator=(const CollabBenchDaemon&) = delete;

  // Gives the collaboration state its delivery, as `qz serve`'s start-up does once the chats are loaded.
  collab::delivery::DeliveryPtr attach() { return collab::delivery::attach(parts); }

  // The next message of the sender s-from for `recipient`, numbered in every id.
  core::db::collab_store::NewMessage message(protocol::events::PeerRef recipient, const std::string& session) {
    const std::string n = std::to_string(++next);
    core::db::collab_store::NewMessage m;
    m.id = "msg-" + n;
    m.sender_key = "s-from";
    m.sender_ref = {"m-1/s-from", "claude", "the sender", "laptop"};
    m.sender_session = "s-from";
    m.recipient_ref = std::move(recipient);
    m.recipient_session = session;
    m.text = "Please look at the failing test in src/core and tell me what you find. " + n;
    m.request_id = "req-" + n;
    m.payload_hash = "0123456789abcdef0123456789abcdef";
    return m;
  }
};

}  // namespace qz::bench
