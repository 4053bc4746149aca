#pragma once
// An engine over a real database file and real event logs in a temp dir, with chats loaded by hand and
// harnesses played by the scripted fake harness.

#include <chrono>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "common/temp_dir.hpp"
#include "core/db/db.hpp"
#include "daemon/engine/engine.hpp"
#include "daemon/engine/fake_adapter.hpp"
#include "support/rt/rt.hpp"
#include "support/rt_fixture.hpp"
#include "support/text.hpp"
#include "daemon/app/stores.hpp"
#include "daemon/wire/rpc_error.hpp"

namespace qz::engine::testing {

namespace ev = protocol::events;

// A pending command approval ("ls" in "/") of the chat's turn.
inline protocol::approvals::ApprovalRequest command_approval(std::string id, std::string session,
                                                             std::string turn = "t1") {
  protocol::approvals::ApprovalRequest r;
  r.id = std::move(id);
  r.session = std::move(session);
  r.turn = std::move(turn);
  r.subject = protocol::approvals::CommandSubject{{"ls"}, "/"};
  return r;
}

class EngineTest : public rt::testing::RtTest {
 protected:
  // What the engine is built with, from the data dir and the database: the default ports when empty.
  using MakePorts = std::function<Ports(const std::filesystem::path&, std::shared_ptr<core::db::Db>)>;

  EngineTest() : EngineTest(MakePorts{}) {}
  explicit EngineTest(const MakePorts& make, Engine::Options options = {}) {
    auto opened = core::db::Db::open(dir.path() / "qz.sqlite3");
    EXPECT_TRUE(opened.ok());
    db = *opened;
    if (make) ports = make(dir.path(), db);
    auto e = Engine::create(ex(), dir.path(), app::engine_stores(db), app::engine_ports(ports), std::move(options));
    EXPECT_TRUE(e.ok());
    engine = *e;
  }
  ~EngineTest() override {
    // Pumps and drainers end with the runtime; the adapter's children are killed with it.
    runtime_.reset();
  }

  // Polls in short steps; the bound is only reached when the test fails.
  static bool eventually(const std::function<bool()>& pred) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline) {
      if (pred()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return pred();
  }

  // A chat loaded as creation would leave it, without a harness.
  SessionPtr load(const std::string& id, std::string approval_mode = "ask") {
    protocol::session::SessionMeta m;
    m.id = id;
    m.host_id = "local";
    m.workspace_path = (dir.path() / "proj").string();
    m.harness = protocol::ids::Harness::claude_code;
    m.title = "proj";
    m.approval_mode = std::move(approval_mode);
    m.created_at_ms = 1;
    EXPECT_TRUE(core::db::SessionStore(db).upsert_session(m).ok());
    auto log = core::eventlog::EventLog::open_inner(engine->chats().table().session_dir(id));
    EXPECT_TRUE(log.ok());
    auto s = std::make_shared<DaemonSession>(ex(), m, *log, checkouts::SessionWork::for_folder(m.workspace_path));
    engine->chats().table().sessions().put(id, s);
    return s;
  }

  // `op` is "archive" or "delete".
  Result<void> archive_or_delete(const std::string& op, const std::string& id) {
    auto e = engine;
    return run([e, op, id]() -> rt::awaitable<Result<void>> {
      if (op == "archive") {
        auto a = e->chats().table().archive(id);
        auto r = co_await std::move(a);
        co_return r;
      }
      auto d = e->chats().table().delete_session(id);
      auto r = co_await std::move(d);
      co_return r;
    });
  }

  std::string script(const std::string& text) {
    auto path = dir.path() / ("script-" + std::to_string(++scripts_));
    std::ofstream(path) << text;
    return path.string();
  }

  // Starts a fake harness for the chat with `script_text`, installs it live and spawns its pump.
  LiveAdapter go_live(const std::string& id, const SessionPtr& s, const std::string& script_text) {
    adapter = std::make_shared<FakeAdapter>(ex(), script(script_text));
    auto a = adapter;
    auto h = run([a]() -> rt::awaitable<Result<adapters::HandlePtr>> {
      auto op = a->start(adapters::SessionSpec{});
      auto r = co_await std::move(op);
      co_return r;
    });
    EXPECT_TRUE(h.ok());
    LiveAdapter live{adapter, std::move(*h), "", std::nullopt, nullptr};
    s->with_live([&](auto& slot) { slot = live; });
    pump = spawn(ex(), engine->chats().hub().pump(id, s, live));
    return live;
  }

  void wait_pump() {
    auto p = pump;
    run([p]() mutable -> rt::awaitable<void> { co_await p.join(); });
  }

  void hub(const SessionPtr& s, ev::EventPayload p) {
    auto e = engine;
    auto id = s->meta_copy().id;
    run([e, id, s, p]() -> rt::awaitable<void> {
      auto op = e->chats().hub().on_event(id, s, p);
      co_await std::move(op);
    });
  }

  std::vector<ev::Event> logged(const SessionPtr& s) { return s->log->read_since(0); }
  std::vector<std::string> kinds(const SessionPtr& s) {
    std::vector<std::string> out;
    for (const auto& e : logged(s)) out.emplace_back(e.payload.kind());
    return out;
  }

  qz::testing::TempDir dir;
  // The engine's database.
  std::shared_ptr<core::db::Db> db;
  // The ports the test gave; an empty one is the engine's default.
  Ports ports;
  EnginePtr engine;
  std::shared_ptr<FakeAdapter> adapter;
  rt::JoinHandle<void> pump;
  int scripts_ = 0;
};

}  // namespace qz::engine::testing
