#pragma once
// The session methods as a client meets them: one end of a real Unix socket served by the connection loop
// and the real method table over a real engine (database file and event logs in a temp dir), harnesses played by
// the scripted fake harness. The test holds the other end and speaks JSON lines.

#include <sys/socket.h>

#include <boost/asio/local/stream_protocol.hpp>

#include <deque>
#include <functional>
#include <memory>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "adapters/harness.hpp"
#include "daemon/engine/fixture.hpp"
#include "daemon/server/conn_fixture.hpp"
#include "daemon/rpc/served.hpp"
#include "daemon/server/connection.hpp"
#include "daemon/app/stores.hpp"

namespace qz::rpc::testing {

namespace fs = std::filesystem;

// Hands every chat the test's fake adapter; records what the session methods ask of the daemon's other parts.
struct RpcServices : engine::HarnessPort, engine::CollabPort {
  std::shared_ptr<engine::testing::FakeAdapter> adapter;
  std::mutex m;
  std::vector<std::string> paused, refreshed;

  rt::awaitable<Result<engine::AdapterGrant>> adapter_for(protocol::ids::Harness, engine::EnvPairs) override {
    if (!adapter) co_return Error("no adapter in this test");
    co_return engine::AdapterGrant{adapter, nullptr};
  }
  rt::awaitable<void> pause_reception(std::string id) override {
    std::lock_guard g(m);
    paused.push_back(id);
    co_return;
  }
  void refresh_models(const protocol::session::SessionMeta& chat) override {
    std::lock_guard g(m);
    refreshed.push_back(adapters::harness::agent_id(chat.harness, chat.agent));
  }
  // Display names this daemon's harness port gives agents instead of the built-in ones.
  std::map<std::string, std::string, std::less<>> display_names;
  protocol::agents::AgentInfo agent_info(std::string_view agent_id) override {
    auto info = engine::HarnessPort::agent_info(agent_id);
    if (auto named = display_names.find(agent_id); named != display_names.end()) info.display_name = named->second;
    return info;
  }
};

// One client connection: requests with increasing ids; notifications that arrive before a reply are kept
// in arrival order for note().
class Peer {
 public:
  explicit Peer(server::testing::Client c) : client_(std::move(c)) { client_.wait_up_to(60); }

  // The reply to one request; `params` is JSON text, empty for none.
  json::Value call(const std::string& method, const std::string& params = "") {
    const std::uint64_t id = ++next_id_;
    send(method, params, id);
    return reply_to(id);
  }
  void send(const std::string& method, const std::string& params, std::uint64_t id) {
    std::string line = "{\"id\":" + std::to_string(id) + ",\"method\":" + wire::json_string(method);
    if (!params.empty()) line += ",\"params\":" + params;
    client_.send(line + "}\n");
  }
  std::uint64_t next_id() { return ++next_id_; }
  // The reply line to one request as the daemon wrote it; nothing else may arrive before it.
  std::string call_line(const std::string& method, const std::string& params) {
    send(method, params, ++next_id_);
    return client_.line().value_or("");
  }
  // The id of the last request sent.
  std::uint64_t last_id() const { return next_id_; }
  json::Value reply_to(std::uint64_t id) {
    for (;;) {
      json::Value v = client_.reply();
      if (v.is_null()) return v;
      if (v.contains("id") && v["id"] == id) return v;
      notes_.push_back(std::move(v));
    }
  }
  // The next notification (null when none arrives in time).
  json::Value note() {
    if (!notes_.empty()) {
      json::Value v = std::move(notes_.front());
      notes_.pop_front();
      return v;
    }
    return client_.reply();
  }
  // The notifications that arrived before the replies read so far, in arrival order, taken.
  std::deque<json::Value> take_notes() { return std::exchange(notes_, {}); }
  // Notifications until one for which `done` holds (included); stops at a null.
  std::vector<json::Value> notes_until(const std::function<bool(const json::Value&)>& done) {
    std::vector<json::Value> out;
    for (;;) {
      json::Value v = note();
      if (v.is_null()) return out;
      out.push_back(v);
      if (done(out.back())) return out;
    }
  }

 private:
  server::testing::Client client_;
  std::deque<json::Value> notes_;
  std::uint64_t next_id_ = 0;
};

class SessionRpcTest : public engine::testing::EngineTest {
 protected:
  SessionRpcTest() {
    svc = std::make_shared<RpcServices>();
    ports.harness = svc;
    ports.collab = svc;
    db = *core::db::Db::open(dir.path() / "rpc.sqlite3");
    engine = *engine::Engine::create(ex(), dir.path(), app::engine_stores(db), app::engine_ports(ports));
    fs::create_directories(dir.path() / "proj");
  }

  // A new connection served by the daemon's connection loop and its real method table.
  Peer connect() {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) throw std::runtime_error("socketpair");
    sys::UnixStream s(ex(), boost::asio::local::stream_protocol(), fds[1]);
    auto [r, w] = sys::split(std::move(s));
    auto handler =
        spawn(ex(), server::handle_connection("host-1", std::move(r), std::move(w), served_ptr(engine, db), {}));
    std::lock_guard g(handlers_m_);  // tests connect from several threads at once
    handlers_.push_back(std::move(handler));
    return Peer(server::testing::Client(fds[0]));
  }

  // Every chat the fake adapter starts plays `script_text`.
  void harness_script(const std::string& script_text) {
    svc->adapter = std::make_shared<engine::testing::FakeAdapter>(ex(), script(script_text));
    adapter = svc->adapter;
  }

  std::shared_ptr<RpcServices> svc;
  std::mutex handlers_m_;
  std::vector<rt::JoinHandle<void>> handlers_;
};

// {"code":…,"message":…} of an error reply, as text, for compact comparisons.
inline std::string error_of(const json::Value& reply) {
  if (!reply.contains("error")) return "no error: " + reply.dump();
  return std::to_string(reply["error"]["code"].get<std::int64_t>()) + " " +
         reply["error"]["message"].get<std::string>();
}

}  // namespace qz::rpc::testing
