// Calls to linked machines through scripted endpoints over real socket pairs: the test plays the other
// daemon. One cached connection per machine ("auth", "hello", then the calls), the retry only when the
// request surely was not sent, reachability marks, the deadlines (shortened here), and the errors' texts.

#include <condition_variable>
#include <deque>
#include <mutex>

#include "daemon/collab/peers/connections.hpp"
#include "daemon/collab/peers/socket_pair.hpp"
#include "support/rt_fixture.hpp"

namespace qz::collab::peers::testing {
namespace {

using json::Value;
using namespace std::chrono_literals;
using server::testing::Client;

// Opens socket pairs and hands their far ends to the test; or fails, or never answers, as told.
class ScriptedEndpoint final : public Endpoint {
 public:
  enum class Next { connect, fail, hang };
  explicit ScriptedEndpoint(rt::Executor ex) : ex_(std::move(ex)) {}

  rt::awaitable<Result<Opened>> open(DialTarget target) override {
    Next next = Next::connect;
    {
      std::lock_guard l(m_);
      targets.push_back(target);
      if (!script_.empty()) {
        next = script_.front();
        script_.pop_front();
      }
    }
    if (next == Next::fail) co_return Error(ErrorKind::io, "connecting: no route to the machine");
    if (next == Next::hang) { co_await rt::sleep_for(std::chrono::hours(1)); }
    auto pair = client_pair(ex_);
    {
      std::lock_guard l(m_);
      opened_.push_back(std::move(pair.other));
    }
    cv_.notify_all();
    co_return Opened{nullptr, std::move(pair.conn)};
  }

  void then(const std::vector<Next>& steps) {
    std::lock_guard l(m_);
    script_.insert(script_.end(), steps.begin(), steps.end());
  }
  // The far end of the next connection opened (waits for it).
  std::optional<Client> accept() {
    std::unique_lock l(m_);
    if (!cv_.wait_for(l, 10s, [&] { return !opened_.empty(); })) return std::nullopt;
    Client c = std::move(opened_.front());
    opened_.pop_front();
    return c;
  }
  std::size_t dials() {
    std::lock_guard l(m_);
    return targets.size();
  }

  std::vector<DialTarget> targets;

 private:
  rt::Executor ex_;
  std::mutex m_;
  std::condition_variable cv_;
  std::deque<Next> script_;
  std::deque<Client> opened_;
};

std::string answer(const Value& request, const std::string& rest) {
  return "{\"id\":" + std::to_string(request["id"].get<std::uint64_t>()) + "," + rest + "}\n";
}

class ConnectionsTest : public rt::testing::RtTest {
 protected:
  ConnectionsTest() {
    links[kMachine] = PeerLink{kMachine, "Desk", "tok-1", DialTarget{"abcdef0123456789", {"unix:/x"}}, ""};
    auto lookup = [this](std::string_view m) -> std::optional<PeerLink> {
      std::lock_guard l(links_mutex);
      auto it = links.find(std::string(m));
      if (it == links.end()) return std::nullopt;
      return it->second;
    };
    peers = std::make_shared<Connections>(lookup, endpoint, "0.1.1", PeerDeadlines{10s, 10s, 10s});
  }
  void with_deadlines(PeerDeadlines d) {
    peers = std::make_shared<Connections>(
        [this](std::string_view m) -> std::optional<PeerLink> {
          std::lock_guard l(links_mutex);
          auto it = links.find(std::string(m));
          if (it == links.end()) return std::nullopt;
          return it->second;
        },
        endpoint, "0.1.1", d);
  }

  rt::JoinHandle<PeerResult> start(std::string machine, std::string method, Value params = Value::object()) {
    return spawn(ex(), [p = peers, machine, method, params]() -> rt::awaitable<PeerResult> {
      auto op = p->call(machine, method, params);
      PeerResult r = co_await std::move(op);
      co_return r;
    });
  }
  PeerResult join(rt::JoinHandle<PeerResult> h) {
    return run([h]() mutable -> rt::awaitable<PeerResult> {
      auto op = h.join();
      PeerResult r = co_await std::move(op);
      co_return r;
    });
  }
  // Reads one request line as JSON.
  static Value next(Client& c) {
    auto line = c.line();
    if (!line) return Value();
    return Value::parse(*line);
  }
  // Plays "auth" and "hello" as the other daemon accepting them: the two requests seen.
  static std::vector<Value> handshake(Client& c) {
    Value auth = next(c);
    c.send(answer(auth, R"("result":{"ok":true})"));
    Value hello = next(c);
    c.send(answer(hello, R"("result":{"protocol":1})"));
    return {auth, hello};
  }

  // One call answered, so the machine's connection is cached: the test's end of it.
  std::optional<Client> connected() {
    auto first = start(kMachine, "collab.read");
    auto server = endpoint->accept();
    if (!server) return server;
    handshake(*server);
    server->send(answer(next(*server), R"("result":1)"));
    EXPECT_TRUE(join(first).ok());
    return server;
  }

  static constexpr const char* kMachine = "m-desk";
  std::mutex links_mutex;
  std::map<std::string, PeerLink> links;
  std::shared_ptr<ScriptedEndpoint> endpoint = std::make_shared<ScriptedEndpoint>(ex());
  std::shared_ptr<Connections> peers;
};

TEST_F(ConnectionsTest, TheFirstCallDialsAuthenticatesAndIntroducesThenCallsReuseTheConnection) {
  auto first = start(kMachine, "collab.status", Value{{"to", "m-desk/s-1"}});
  auto server = endpoint->accept();
  ASSERT_TRUE(server);
  auto hs = handshake(*server);
  EXPECT_EQ(json::dump(hs[0]), R"({"id":1,"method":"auth","params":{"token":"tok-1"}})");
  EXPECT_EQ(json::dump(hs[1]), R"({"id":2,"method":"hello","params":{"protocol":1,"client_version":"0.1.1"}})");
  Value call = next(*server);
  EXPECT_EQ(json::dump(call), R"({"id":3,"method":"collab.status","params":{"to":"m-desk/s-1"}})");
  EXPECT_FALSE(peers->reachable(kMachine));
  server->send(answer(call, R"("result":{"busy":false})"));
  auto r = join(first);
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(r.value(), (Value{{"busy", false}}));
  EXPECT_TRUE(peers->reachable(kMachine));
  EXPECT_EQ(rt::testing::LogCapture::get().count({"collab peer connected", "machine=Desk", "remote=abcdef0123"}), 1u);
  EXPECT_EQ(rt::testing::LogCapture::get().count({"tok-1"}), 0u);

  // The second call goes over the same connection with the next id.
  auto second = start(kMachine, "collab.read");
  Value again = next(*server);
  EXPECT_EQ(again["id"], 4);
  server->send(answer(again, R"("result":"x")"));
  EXPECT_TRUE(join(second).ok());
  EXPECT_EQ(endpoint->dials(), 1u);
  EXPECT_EQ(endpoint->targets[0].relays, std::vector<std::string>{"unix:/x"});
}

TEST_F(ConnectionsTest, AnErrorAnswerPassesThroughAndKeepsTheConnection) {
  auto first = start(kMachine, "collab.cancel");
  auto server = endpoint->accept();
  handshake(*server);
  Value call = next(*server);
  server->send(answer(call, R"("error":{"code":-32034,"message":"not permitted: you did not start it"})"));
  auto r = join(first);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().call, CallError::rpc(-32034, "not permitted: you did not start it"));
  EXPECT_EQ(r.error().text(), "not permitted: you did not start it");
  EXPECT_TRUE(peers->reachable(kMachine));
  EXPECT_TRUE(peers->connected(kMachine));

  auto second = start(kMachine, "collab.read");
  Value again = next(*server);
  server->send(answer(again, R"("result":1)"));
  EXPECT_TRUE(join(second).ok());
  EXPECT_EQ(endpoint->dials(), 1u);
}

TEST_F(ConnectionsTest, AMachineIdIsMatchedExactly) {
  for (const char* id : {"M-DESK", " m-desk", "m-desk ", "m-des"}) {
    SCOPED_TRACE(id);
    auto r = join(start(id, "collab.read"));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text(), std::string("machine ") + id + " isn't linked");
    EXPECT_FALSE(r.error().call);
  }
  EXPECT_EQ(endpoint->dials(), 0u);
}

TEST_F(ConnectionsTest, AClosedCachedConnectionIsRedialledWithoutAnError) {
  auto first = start(kMachine, "collab.read");
  auto server = endpoint->accept();
  handshake(*server);
  server->send(answer(next(*server), R"("result":1)"));
  ASSERT_TRUE(join(first).ok());

  // The other daemon went away between two calls.
  server.reset();
  ASSERT_TRUE(rt::testing::eventually([&] { return !peers->connected(kMachine); }));
  auto second = start(kMachine, "collab.read");
  auto fresh = endpoint->accept();
  ASSERT_TRUE(fresh);
  auto hs = handshake(*fresh);
  EXPECT_EQ(hs[0]["id"], 1);
  Value call = next(*fresh);
  EXPECT_EQ(call["id"], 3);
  fresh->send(answer(call, R"("result":2)"));
  auto r = join(second);
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(r.value(), 2);
  EXPECT_EQ(endpoint->dials(), 2u);
}

// Each way a call can fail, with the dials it makes, the error it ends with and what it leaves.
TEST_F(ConnectionsTest, FailuresRetryOnlyWhatSurelyWasNotSent) {
  struct Case {
    const char* name;
    std::vector<ScriptedEndpoint::Next> script;
    // Plays the other daemon on each connection that opens, in order.
    std::vector<std::function<void(Client&)>> servers;
    std::size_t dials;
    std::string error;
    CallError::Kind kind;
    bool then_works;  // a second call afterwards (when the script allows) succeeds
  };
  using N = ScriptedEndpoint::Next;
  auto refuse_auth = [](Client& c) {
    Value auth = next(c);
    c.send(answer(auth, R"("error":{"code":-32001,"message":"authentication required"})"));
  };
  auto close_at_hello = [](Client& c) {
    Value auth = next(c);
    c.send(answer(auth, R"("result":{"ok":true})"));
    next(c);
    c.shutdown_write();
  };
  auto close_mid_call = [](Client& c) {
    handshake(c);
    next(c);
    c.shutdown_write();
  };
  auto never_answer = [](Client& c) {
    handshake(c);
    next(c);
  };
  // clang-format off
  const std::vector<Case> cases = {
      {"unreachable twice", {N::fail, N::fail}, {}, 2, "Desk (collab.read): connecting: no route to the machine",
       CallError::Kind::Unsent, false},
      {"unreachable once, then reached", {N::fail}, {[](Client& c) {
         handshake(c);
         c.send(answer(next(c), R"("result":"second try")"));
       }},
       2, "", CallError::Kind::Unsent, true},
      {"dial times out twice", {N::hang, N::hang}, {}, 2, "Desk (collab.read): dialling Desk timed out",
       CallError::Kind::Unsent, false},
      {"token refused twice", {}, {refuse_auth, refuse_auth}, 2,
       "Desk (collab.read): auth: authentication required", CallError::Kind::Unsent, false},
      {"closed before hello was answered", {}, {close_at_hello, close_at_hello}, 2,
       "Desk (collab.read): hello: the connection closed before hello was answered", CallError::Kind::Unsent, false},
      {"closed mid-call: no retry", {}, {close_mid_call}, 1,
       "Desk (collab.read): the connection closed before collab.read was answered", CallError::Kind::Io, false},
      {"no answer in time: no retry", {}, {never_answer}, 1,
       "Desk (collab.read): timed out waiting for the daemon's answer", CallError::Kind::Timeout, false},
  };
  // clang-format on
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    endpoint = std::make_shared<ScriptedEndpoint>(ex());
    endpoint->then(c.script);
    with_deadlines(PeerDeadlines{300ms, 10s, 300ms});
    auto call = start(kMachine, "collab.read");
    std::vector<Client> kept;
    for (const auto& serve : c.servers) {
      auto server = endpoint->accept();
      ASSERT_TRUE(server);
      serve(*server);
      kept.push_back(std::move(*server));
    }
    auto r = join(call);
    EXPECT_EQ(endpoint->dials(), c.dials);
    if (c.error.empty()) {
      ASSERT_TRUE(r.ok()) << r.error().text();
      EXPECT_TRUE(peers->reachable(kMachine));
      continue;
    }
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text(), c.error);
    ASSERT_TRUE(r.error().call);
    EXPECT_EQ(r.error().call->kind(), c.kind);
    EXPECT_FALSE(peers->reachable(kMachine));
    EXPECT_FALSE(peers->connected(kMachine));
  }
}

// The other daemon stops taking what it is sent (gone while its stream stays open): a request it never
// reads whole ends at the call's deadline instead of holding the connection's writer for ever, and a call
// queued behind it does not wait for ever either: the stuck connection is dropped and a new one dialled.
TEST_F(ConnectionsTest, ARequestTheOtherDaemonStopsReadingEndsByTheDeadlineAndTheCallsBehindItRedial) {
  with_deadlines(PeerDeadlines{300ms, 10s, 10s});
  auto server = connected();
  ASSERT_TRUE(server);

  // Larger than the socket pair holds: its write waits for a reader that never comes. Its first bytes are
  // in, so it holds the writer when the next call comes.
  auto stuck = start(kMachine, "collab.send", Value{{"text", std::string(32 << 20, 'x')}});
  ASSERT_FALSE(server->ends());
  auto behind = start(kMachine, "collab.read");
  auto bounded = [this](rt::JoinHandle<PeerResult> h) {
    return run([h]() mutable -> rt::awaitable<std::optional<PeerResult>> {
      auto waited = co_await rt::with_timeout(std::chrono::seconds(60), h.join());
      if (!waited.ok()) co_return std::nullopt;
      co_return std::move(*waited);
    });
  };
  auto fresh = endpoint->accept();
  ASSERT_TRUE(fresh) << "the call behind the stuck one never dialled again";
  handshake(*fresh);
  Value read = next(*fresh);
  EXPECT_EQ(read["method"], "collab.read");
  fresh->send(answer(read, R"("result":2)"));
  auto second = bounded(behind);
  ASSERT_TRUE(second) << "the call behind the stuck one never ended";
  ASSERT_TRUE(second->ok()) << second->error().text();
  EXPECT_EQ(second->value(), 2);
  auto sent = bounded(stuck);
  ASSERT_TRUE(sent) << "the stuck call never ended";
  ASSERT_FALSE(sent->ok());
  ASSERT_TRUE(sent->error().call);
  EXPECT_NE(sent->error().call->kind(), CallError::Kind::Rpc) << sent->error().text();
  EXPECT_EQ(endpoint->dials(), 2u);
}

// A caller that gives up on a call sooner than the call's own deadline (a contract probe's 5 s) leaves no
// connection behind that may be one to a daemon gone meanwhile: the next call dials again.
TEST_F(ConnectionsTest, ACallItsCallerGivesUpOnDropsItsConnection) {
  auto server = connected();
  ASSERT_TRUE(server);

  auto cut = run([p = peers]() -> rt::awaitable<bool> {
    auto limited =
        co_await rt::with_timeout(std::chrono::milliseconds(100), p->call(kMachine, "collab.status", Value::object()));
    co_return limited.ok();
  });
  EXPECT_FALSE(cut);
  EXPECT_FALSE(peers->connected(kMachine));
  auto again = start(kMachine, "collab.read");
  auto fresh = endpoint->accept();
  ASSERT_TRUE(fresh);
  handshake(*fresh);
  fresh->send(answer(next(*fresh), R"("result":2)"));
  auto r = join(again);
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(endpoint->dials(), 2u);
}

TEST_F(ConnectionsTest, CollabWaitHasItsOwnLongerDeadline) {
  with_deadlines(PeerDeadlines{200ms, 10s, 10s});
  auto wait = start(kMachine, "collab.wait");
  auto server = endpoint->accept();
  handshake(*server);
  Value waiting = next(*server);
  // A method that only begins with "collab.wait" has the ordinary deadline: it times out while the wait
  // still waits.
  auto other = start(kMachine, "collab.waiting");
  next(*server);
  auto timed_out = join(other);
  ASSERT_FALSE(timed_out.ok());
  EXPECT_EQ(timed_out.error().call, CallError::timeout());
  server->send(answer(waiting, R"("result":{"messages":[]})"));
  auto r = join(wait);
  ASSERT_TRUE(r.ok()) << r.error().text();
}

TEST_F(ConnectionsTest, AnUnreadablePairingFailsEveryDial) {
  links[kMachine].target.reset();
  links[kMachine].unreadable = "pairing string must start with quilloryp2p1:";
  auto r = join(start(kMachine, "collab.read"));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "Desk (collab.read): pairing string must start with quilloryp2p1:");
  EXPECT_EQ(endpoint->dials(), 0u);
  EXPECT_FALSE(peers->reachable(kMachine));
}

TEST_F(ConnectionsTest, ForgettingAMachineDropsItsConnectionAndMarkAndCloseDropsAll) {
  auto first = start(kMachine, "collab.read");
  auto server = endpoint->accept();
  handshake(*server);
  server->send(answer(next(*server), R"("result":1)"));
  ASSERT_TRUE(join(first).ok());
  ASSERT_TRUE(peers->reachable(kMachine));
  peers->forget(kMachine);
  EXPECT_FALSE(peers->reachable(kMachine));
  EXPECT_FALSE(peers->connected(kMachine));
  // The dropped connection ends its stream.
  EXPECT_TRUE(server->ends());

  auto second = start(kMachine, "collab.read");
  auto fresh = endpoint->accept();
  handshake(*fresh);
  fresh->send(answer(next(*fresh), R"("result":1)"));
  ASSERT_TRUE(join(second).ok());
  run([p = peers]() -> rt::awaitable<void> { co_await p->close(); });
  EXPECT_FALSE(peers->connected(kMachine));
  EXPECT_TRUE(fresh->ends());
}

TEST(PeerDeadlinesTest, TheTestSwitch) {
  struct Case {
    const char* value;
    PeerDeadlines expect;
  };
  const PeerDeadlines defaults;
  const std::vector<Case> cases = {
      {nullptr, defaults},
      {"200,500,300", PeerDeadlines{200ms, 500ms, 300ms}},
      {"", defaults},
      {"200,500", defaults},
      {"200,500,300,4", defaults},
      {"0,500,300", defaults},
      {"200,-5,300", defaults},
      {"200, 500,300", defaults},
      {"200,500,300x", defaults},
      {"200,500,99999999999", defaults},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value ? c.value : "unset");
    auto d = PeerDeadlines::from_switch(c.value);
    EXPECT_EQ(d.call, c.expect.call);
    EXPECT_EQ(d.wait, c.expect.wait);
    EXPECT_EQ(d.dial, c.expect.dial);
  }
}

}  // namespace
}  // namespace qz::collab::peers::testing
