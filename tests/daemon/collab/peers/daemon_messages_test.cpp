// The message methods over a real `qz serve`'s socket: their refusals as a client sees them (codes and
// texts), a message between two stored chats of one daemon held by a paused reception, and two daemons
// linked over the P2P transport as the app links them (directly, and only through the relay): A's outbox
// row, B taking the forwarded message as A's chat sends it, and B reporting each change back to A, which
// settles its outbox row and logs it in the sending chat.

#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <optional>

#include "common/temp_dir.hpp"
#include "core/db/db.hpp"
#include "core/db/collab_store.hpp"
#include "daemon/collab/peers/connections.hpp"
#include "daemon/collab/peers/linked_daemons.hpp"
#include "daemon/collab/peers/p2p_links.hpp"
#include "daemon/server/peer.hpp"
#include "daemon/server/serve_process.hpp"
#include "daemon/server/stored_chat.hpp"
#include "support/rt_fixture.hpp"

namespace qz::collab::peers::testing {
namespace {

namespace fs = std::filesystem;
using json::Value;
using qz::server::testing::Peer;
using qz::testing::connect_unix;
using qz::testing::ServeProcess;
using namespace std::chrono_literals;

std::vector<std::string> states_logged(const fs::path& data, const std::string& chat, const std::string& message) {
  std::vector<std::string> out;
  std::ifstream log(data / "sessions" / chat / "events.jsonl");
  for (std::string line; std::getline(log, line);) {
    auto v = json::parse(line);
    if (!v.ok()) continue;
    const auto& e = *v;
    if (!e.contains("payload") || e["payload"].value("type", "") != "agent_message_delivery") continue;
    if (e["payload"]["receipt"]["message_id"] == message)
      out.push_back(e["payload"]["receipt"]["state"].get<std::string>());
  }
  return out;
}

class DaemonMessagesTest : public rt::testing::RtTest {
 protected:
  std::optional<protocol::collab::CollabReceipt> message(const fs::path& data, const std::string& id) {
    auto db = core::db::Db::open(data / "qz.sqlite3");
    if (!db.ok()) return std::nullopt;
    auto row = core::db::MessageStore(*db).get_message(id);
    if (!row.ok() || !*row) return std::nullopt;
    return (*row)->receipt();
  }

  qz::testing::TempDir a_dir, b_dir;
};

TEST_F(DaemonMessagesTest, TheMethodsAnswerTheirRefusalsWithTheirCodesAndTexts) {
  qz::testing::seed_stored_chat(a_dir.path(), "s-1", a_dir.path() / "proj");
  ServeProcess a(a_dir.path());
  ASSERT_TRUE(a.wait_listening()) << a.err();
  Peer client(connect_unix(a_dir.path() / "qz.sock"));
  struct Case {
    const char* method;
    std::string params;
    std::int64_t code;
    std::string message;
  };
  const std::vector<Case> cases{
      {"collab.send", R"({"session_id":"s-1","to":"s-2","text":"x","colour":"red"})", -32602, "invalid params: "},
      {"collab.send", R"({"session_id":"s-1","to":"s-2","text":"x","hops":-1})", -32602, "invalid params: "},
      {"collab.send", R"({"session_id":"s-1","to":"s-2","text":"x","report":null})", -32602, "invalid params: "},
      {"collab.send", R"({"to":"s-2","text":"x"})", -32602,
       "invalid params: `token`, `session_id` or `via` is required"},
      {"collab.send", R"({"session_id":"s-nope","to":"s-1","text":"x"})", -32001, "unknown session s-nope"},
      // The array form fills the record's eleven fields in order.
      {"collab.send", R"([null,"s-nope",null,"s-1","x",0,false,null,null,null,false])", -32001,
       "unknown session s-nope"},
      {"collab.send", R"([null,"s-1",null,"s-2","x",0,false,null,null,null,false,"extra"])", -32602,
       "invalid params: invalid length 12, expected fewer elements in array"},
      {"collab.send", R"([null,"s-1",null,"s-2","x",-1])", -32602,
       "invalid params: invalid value: integer `-1`, expected u32"},
      {"collab.send", R"({"session_id":"s-1","to":"s-1","text":"x","hops":17})", -32033,
       "this message has crossed 17 chats; stop relaying and report to the user"},
      {"collab.send", R"({"session_id":"s-1","to":"s-2","text":"x"})", -32001, "unknown chat m-a/s-2"},
      {"collab.set_reception", R"({"session_id":"s-1"})", -32602, "invalid params: "},
      {"collab.set_reception", R"({"session_id":"s-nope","paused":true})", -32001, "unknown session s-nope"},
      {"collab.message_status", R"({"session_id":"s-1","message_id":"m","via":null})", -32602, "invalid params: "},
      {"collab.message_status", R"({"session_id":"s-1","message_id":"msg-none"})", -32001, "unknown message msg-none"},
      {"collab.message_status", R"({"token":"nope","message_id":"msg-none"})", -32001,
       "unknown session token (the chat was archived, or the daemon restarted)"},
      {"collab.delivery_update",
       R"({"receipt":{"message_id":"msg-1","request_id":"r","to":"m-b/s-2","state":"failed"}})", -32602,
       "`via` is required"},
      {"collab.delivery_update",
       R"({"receipt":{"message_id":"msg-1","request_id":"r","to":"m-b/s-2","state":"failed"},"via":{"handle":"m-b/s-2","agent_id":"","title":"","machine_name":""}})",
       -32001, "unknown message msg-1"},
  };
  const std::string here = [&] {
    std::ifstream in(a_dir.path() / "machine.id");
    std::string id;
    std::getline(in, id);
    return id;
  }();
  for (auto c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.params);
    auto pos = c.message.find("m-a/");
    if (pos != std::string::npos) c.message.replace(pos, 3, here);
    auto r = client.call(c.method, c.params);
    ASSERT_TRUE(r.contains("error")) << r.dump();
    EXPECT_EQ(r["error"]["code"], c.code) << r.dump();
    const std::string text = r["error"]["message"].get<std::string>();
    if (c.message == "invalid params: ") EXPECT_TRUE(text.starts_with(c.message)) << text;
    else EXPECT_EQ(text, c.message);
  }
}

TEST_F(DaemonMessagesTest, AMessageWaitsForAPausedChatAndItsSenderReadsItsStatus) {
  qz::testing::seed_stored_chat(a_dir.path(), "s-1", a_dir.path() / "proj");
  qz::testing::seed_stored_chat(a_dir.path(), "s-2", a_dir.path() / "proj");
  ServeProcess a(a_dir.path());
  ASSERT_TRUE(a.wait_listening()) << a.err();
  Peer c(connect_unix(a_dir.path() / "qz.sock"));
  EXPECT_EQ(c.call("collab.set_reception", R"({"session_id":"s-2","paused":true})")["result"], Value::object());
  auto sent = c.call("collab.send", R"({"session_id":"s-1","to":"s-2","text":"  when you can  ","request_id":"r-1"})");
  ASSERT_TRUE(sent.contains("result")) << sent.dump() << a.err();
  const auto& receipt = sent["result"];
  std::vector<std::string> keys;
  for (auto it = receipt.begin(); it != receipt.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"message_id", "request_id", "to", "state", "waiting", "reason"}));
  EXPECT_EQ(receipt["request_id"], "r-1");
  EXPECT_EQ(receipt["state"], "queued");
  EXPECT_EQ(receipt["waiting"], "paused");
  EXPECT_TRUE(receipt["reason"].is_null());
  const std::string id = receipt["message_id"].get<std::string>();

  // The same request again is the same message; the sender's chat reads its status, the recipient cannot.
  auto again = c.call("collab.send", R"({"session_id":"s-1","to":"s-2","text":"when you can","request_id":"r-1"})");
  EXPECT_EQ(again["result"], receipt);
  // So is the same request as the record's eleven values in order: no second message is stored.
  auto as_array = c.call("collab.send", R"([null,"s-1",null,"s-2","when you can",0,false,null,"r-1",null,false])");
  EXPECT_EQ(as_array["result"], receipt) << as_array.dump();
  EXPECT_EQ(c.call("collab.message_status", R"({"session_id":"s-1","message_id":")" + id + R"("})")["result"], receipt);
  auto theirs = c.call("collab.message_status", R"({"session_id":"s-2","message_id":")" + id + R"("})");
  EXPECT_EQ(theirs["error"]["message"], "unknown message " + id) << theirs.dump();
  auto conflict = c.call("collab.send", R"({"session_id":"s-1","to":"s-2","text":"other","request_id":"r-1"})");
  EXPECT_EQ(conflict["error"]["code"], -32038) << conflict.dump();
  a.signal(SIGTERM);
  EXPECT_EQ(a.wait(), 0) << a.err();
  EXPECT_EQ(message(a_dir.path(), id)->waiting, protocol::collab::DeliveryWait::paused);
  auto db = core::db::Db::open(a_dir.path() / "qz.sqlite3");
  ASSERT_TRUE(db.ok());
  EXPECT_EQ(*core::db::MessageStore(*db).queued_count("s-2"), 1u);
}

// The `paused` values of the chat's reception_changed events, in order.
std::vector<bool> reception_logged(const fs::path& data, const std::string& chat) {
  std::vector<bool> out;
  std::ifstream log(data / "sessions" / chat / "events.jsonl");
  for (std::string line; std::getline(log, line);) {
    auto v = json::parse(line);
    if (v.ok() && v->contains("payload") && (*v)["payload"].value("type", "") == "reception_changed")
      out.push_back((*v)["payload"]["paused"].get<bool>());
  }
  return out;
}

// What a pause or resume changed is stored before the request is answered: the table and the event log read
// straight after the answer, and the sender's receipt, show it.
TEST_F(DaemonMessagesTest, ReceptionChangesAreStoredBeforeTheAnswer) {
  qz::testing::seed_stored_chat(a_dir.path(), "s-1", a_dir.path() / "proj");
  qz::testing::seed_stored_chat(a_dir.path(), "s-2", a_dir.path() / "proj");
  ServeProcess a(a_dir.path());
  ASSERT_TRUE(a.wait_listening()) << a.err();
  Peer c(connect_unix(a_dir.path() / "qz.sock"));
  auto db = core::db::Db::open(a_dir.path() / "qz.sqlite3");
  ASSERT_TRUE(db.ok());
  auto status = [&](const std::string& id) {
    return c.call("collab.message_status", R"({"session_id":"s-1","message_id":")" + id + R"("})")["result"];
  };

  ASSERT_EQ(c.call("collab.set_reception", R"({"session_id":"s-2","paused":true})")["result"], Value::object());
  EXPECT_EQ(*core::db::MessageStore(*db).paused_sessions(), std::vector<std::string>{"s-2"});
  EXPECT_EQ(reception_logged(a_dir.path(), "s-2"), std::vector<bool>{true});
  auto sent = c.call("collab.send", R"({"session_id":"s-1","to":"s-2","text":"later"})");
  ASSERT_TRUE(sent.contains("result")) << sent.dump() << a.err();
  const std::string id = sent["result"]["message_id"].get<std::string>();

  // The user's Stop fails what is queued for the chat.
  c.call("session.interrupt", R"({"session_id":"s-2"})");
  EXPECT_EQ(message(a_dir.path(), id)->state, protocol::collab::DeliveryState::failed);
  EXPECT_EQ(status(id)["state"], "failed");
  EXPECT_EQ(status(id)["reason"], "cancelled by Stop");
  EXPECT_EQ(*core::db::MessageStore(*db).paused_sessions(), std::vector<std::string>{"s-2"});

  ASSERT_EQ(c.call("collab.set_reception", R"({"session_id":"s-2","paused":false})")["result"], Value::object());
  EXPECT_TRUE(core::db::MessageStore(*db).paused_sessions()->empty());
  EXPECT_EQ(reception_logged(a_dir.path(), "s-2"), (std::vector<bool>{true, false}));
  a.signal(SIGTERM);
  EXPECT_EQ(a.wait(), 0) << a.err();
}

// Two daemons linked over the P2P transport through a test relay: directly once the relay has introduced
// them, or only through the relay when it never tells either where the other is.
class LinkedDaemonMessagesTest : public DaemonMessagesTest, public ::testing::WithParamInterface<bool> {
 protected:
  bool relay_only() const { return GetParam(); }
};

TEST_P(LinkedDaemonMessagesTest, AMessageToALinkedMachineIsAnOutboxRowWhoseFateTheOtherMachineReportsBack) {
  collab_test::P2pRelay relay(relay_only() ? std::vector<std::string>{"--no-direct"} : std::vector<std::string>{});
  prepare(a_dir.path(), "m-a");
  prepare(b_dir.path(), "m-b");
  qz::testing::seed_stored_chat(a_dir.path(), "s-a", a_dir.path() / "proj");
  qz::testing::seed_stored_chat(b_dir.path(), "s-b", b_dir.path() / "proj");
  // No harness program on the PATH: B's chat cannot be woken, so a message it is given ends failed there.
  std::vector<std::string> env{"QZ_PEER_DEADLINES_MS=3000,3000,3000", "QZ_REMOTE_WORKER_MS=300", "PATH=/usr/bin:/bin",
                               relay.ca_env()};
  ServeProcess a(a_dir.path(), relay.serve_args(a_dir.path()), std::nullopt, env);
  ServeProcess b(b_dir.path(), relay.serve_args(b_dir.path()), std::nullopt, env);
  ASSERT_TRUE(a.wait_listening()) << a.err();
  ASSERT_TRUE(b.wait_listening()) << b.err();
  ASSERT_TRUE(relay.registered(a_dir.path())) << a.err();
  ASSERT_TRUE(relay.registered(b_dir.path())) << b.err();
  Peer on_a(connect_unix(a_dir.path() / "qz.sock"));
  Peer on_b(connect_unix(b_dir.path() / "qz.sock"));
  const std::string minted_by_b = link(on_a, "m-a", "A", on_b, "m-b", "B");
  const std::string minted_by_a = link(on_b, "m-b", "B", on_a, "m-a", "A");
  // Each link's probe reached the other daemon.
  for (auto* on : {&on_a, &on_b}) {
    const Value links = on->call("collab.links", "{}")["result"]["links"];
    ASSERT_EQ(links.size(), 1u) << links.dump();
    EXPECT_EQ(links[0]["reachable"], true) << links.dump() << a.err() << b.err();
    EXPECT_EQ(links[0]["scoped"], true);
  }
  // B's chat takes nothing for now.
  ASSERT_EQ(on_b.call("collab.set_reception", R"({"session_id":"s-b","paused":true})")["result"], Value::object());

  // A's user sends to B's chat: an outbox row with a new id, logged in A's chat.
  auto sent =
      on_a.call("collab.send",
                R"({"session_id":"s-a","to":"m-b/s-b","text":"across","request_id":"r-x","message_id":"msg-given"})");
  ASSERT_TRUE(sent.contains("result")) << sent.dump() << a.err();
  const std::string id = sent["result"]["message_id"].get<std::string>();
  EXPECT_NE(id, "msg-given");
  EXPECT_EQ(sent["result"]["to"], "m-b/s-b");
  auto unlinked = on_a.call("collab.send", R"({"session_id":"s-a","to":"m-c/s-c","text":"x"})");
  EXPECT_EQ(
      unlinked["error"]["message"],
      "machine `m-c` isn't linked (Options \u2192 Agents \u2192 Collaboration lists the machines agents may use)");

  auto probe = on_b.call("collab.status", "{}");
  if (probe.contains("error") && probe["error"]["code"] == -32601) {
    // Until B answers the contract probe, A keeps the message queued "offline" and offers it again; the
    // rest of this test plays A's forward itself over a link to B, exactly as a contract 2 daemon sends it.
    const std::string b_id = collab_test::machine_key(b_dir.path()).endpoint_id();
    auto links = std::make_shared<Connections>(
        [b_id, relay_url = relay.url(), minted_by_b](std::string_view m) -> std::optional<PeerLink> {
          if (m != "m-b") return std::nullopt;
          return PeerLink{"m-b", "B", minted_by_b, DialTarget{b_id, {relay_url}}, ""};
        },
        collab_test::dialling_endpoint(a_dir.path() / "dialler"), "0.1.1", PeerDeadlines{5s, 5s, 5s});
    ASSERT_TRUE(rt::testing::eventually([&] {
      auto r = message(a_dir.path(), id);
      return r && r->waiting == protocol::collab::DeliveryWait::offline;
    }));
    Value forwarded = Value::object(
        {{"via",
          Value::object({{"handle", "m-a/s-a"}, {"agent_id", "claude"}, {"title", "proj"}, {"machine_name", "A"}})},
         {"to", "m-b/s-b"},
         {"text", "across"},
         {"hops", 1},
         {"message_id", id},
         {"request_id", "r-x"},
         {"human", true},
         {"reply_to", nullptr}});
    auto answered = run([links, forwarded]() -> rt::awaitable<PeerResult> {
      auto op = links->call("m-b", "collab.send", forwarded);
      auto r = co_await std::move(op);
      auto closing = links->close();
      co_await std::move(closing);
      co_return r;
    });
    ASSERT_TRUE(answered.ok()) << answered.error().text() << b.err();
    EXPECT_EQ(answered.value()["message_id"], id);
    EXPECT_EQ(answered.value()["state"], "queued");
  }

  // B holds it for the paused chat; once resumed, B's chat cannot be woken (no harness program) and the
  // message fails there. B reports that to A, which settles its outbox row and logs it in A's chat.
  ASSERT_TRUE(rt::testing::eventually([&] {
    auto r = message(b_dir.path(), id);
    return r && r->waiting == protocol::collab::DeliveryWait::paused;
  })) << b.err();
  ASSERT_EQ(on_b.call("collab.set_reception", R"({"session_id":"s-b","paused":false})")["result"], Value::object());
  ASSERT_TRUE(rt::testing::eventually([&] {
    auto r = message(a_dir.path(), id);
    return r && r->state == protocol::collab::DeliveryState::failed;
  })) << a.err()
      << b.err();
  auto there = message(b_dir.path(), id);
  ASSERT_TRUE(there);
  EXPECT_EQ(there->state, protocol::collab::DeliveryState::failed);
  EXPECT_TRUE(there->reason && there->reason->starts_with("the chat couldn't be woken")) << there->reason.value_or("");
  EXPECT_EQ(message(a_dir.path(), id)->reason, there->reason);

  // The relay learnt where each daemon is only when it may tell them.
  const std::string a_id = collab_test::machine_key(a_dir.path()).endpoint_id();
  const std::string b_id = collab_test::machine_key(b_dir.path()).endpoint_id();
  for (const auto& endpoint : {a_id, b_id}) {
    EXPECT_TRUE(relay.relay().saw("registered " + endpoint));
    EXPECT_EQ(relay.relay().saw("observed " + endpoint), !relay_only()) << endpoint;
  }
  for (auto* d : {&a, &b}) {
    d->signal(SIGTERM);
    EXPECT_EQ(d->wait(), 0) << d->err();
  }
  auto logged = states_logged(a_dir.path(), "s-a", id);
  ASSERT_FALSE(logged.empty());
  EXPECT_EQ(logged.back(), "failed");
  for (auto* d : {&a, &b}) {
    const std::string all = d->out() + d->err();
    EXPECT_EQ(all.find(minted_by_b), std::string::npos);
    EXPECT_EQ(all.find(minted_by_a), std::string::npos);
    EXPECT_NE(all.find("collab peer connected"), std::string::npos) << all;
  }
}

INSTANTIATE_TEST_SUITE_P(Paths, LinkedDaemonMessagesTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? "OnlyThroughTheRelay" : "Direct";
                         });

}  // namespace
}  // namespace qz::collab::peers::testing
