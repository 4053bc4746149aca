// `qz mcp`'s daemon handle against a scripted socket: one greeted connection shared by concurrent calls,
// the token put into every request, the re-attach of an outside participant, and which failures are
// repeated (only what was never sent, or a request the daemon recognises by its request_id).

#include "daemon/mcp/daemon.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "common/temp_dir.hpp"
#include "daemon/mcp/stand_in_daemon.hpp"
#include "daemon/wire/frames.hpp"

namespace qz::mcp {
namespace {

using namespace std::chrono_literals;
using testing::Reply;
using testing::StandInDaemon;

struct McpDaemon : ::testing::Test {
  std::filesystem::path socket() const { return dir / "qz.sock"; }
  Daemon daemon(std::optional<json::Value> attach = std::nullopt, std::chrono::milliseconds limit = 10s) {
    DaemonOptions o;
    o.socket = socket();
    o.token = attach ? "" : "chat-token";
    o.attach = std::move(attach);
    o.limit = limit;
    o.note = [this](const std::string& line) {
      std::lock_guard lock(notes_mu);
      notes.push_back(line);
    };
    return Daemon(std::move(o));
  }
  static json::Value obj(const char* text) { return json::parse(text).value(); }

  qz::testing::TempDir dir;
  std::mutex notes_mu;
  std::vector<std::string> notes;
};

TEST_F(McpDaemon, TokenPutIntoObjectParamsOnly) {
  StandInDaemon d(socket());
  auto h = daemon();
  ASSERT_TRUE(h.call("collab.read", obj(R"({"handle":"x","token":"forged"})")).ok());
  ASSERT_TRUE(h.call("collab.odd", obj("[1]")).ok());
  auto seen = d.seen();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].method, "hello");
  EXPECT_EQ(seen[0].params.at("protocol"), 1);
  EXPECT_EQ(json::dump(seen[1].params), R"({"handle":"x","token":"chat-token"})");
  EXPECT_EQ(json::dump(seen[2].params), "[1]");
}

TEST_F(McpDaemon, ConcurrentCallsShareOneConnection) {
  StandInDaemon d(socket(), [](const std::string& m, const json::Value&) {
    Reply r;
    if (m == "hello") r.delay = 200ms;  // both calls arrive while the first is greeting
    return r;
  });
  auto h = daemon();
  std::atomic<int> ok{0};
  std::thread a([&] { ok += h.call("collab.chats", json::Value::object()).ok(); });
  std::thread b([&] { ok += h.call("collab.agents", json::Value::object()).ok(); });
  a.join();
  b.join();
  EXPECT_EQ(ok, 2);
  EXPECT_EQ(d.connections(), 1);
  EXPECT_EQ(d.seen("hello").size(), 1u);
}

// Which failures a plain call repeats: only one whose request was never written.
TEST_F(McpDaemon, PlainCallRepeatsOnlyWhatWasNeverSent) {
  const struct {
    std::string name;
    Reply first_hello, request;
    CallError::Kind kind;
    std::string text;
    int connections;
  } cases[] = {
      {"hello hung up", {.hang_up = true}, Reply::refuse(-32602, "refused"), CallError::Kind::rpc, "refused", 2},
      {"no answer", {}, {.silent = true}, CallError::Kind::timeout, "timed out waiting for the daemon's answer", 1},
      {"closed while out",
       {},
       {.hang_up = true},
       CallError::Kind::io,
       "the connection closed before collab.cancel was answered",
       1},
  };
  for (const auto& c : cases) {
    std::atomic<int> hellos{0};
    StandInDaemon d(socket(), [&](const std::string& m, const json::Value&) {
      if (m == "hello") return ++hellos == 1 ? c.first_hello : Reply{};
      return c.request;
    });
    auto h = daemon(std::nullopt, 300ms);
    auto answer = h.call("collab.cancel", obj(R"({"handle":"h"})"));
    ASSERT_FALSE(answer.ok()) << c.name;
    EXPECT_EQ(answer.error.kind, c.kind) << c.name << ": " << answer.error.text();
    EXPECT_EQ(answer.error.text(), c.text) << c.name;
    EXPECT_EQ(d.seen("collab.cancel").size(), 1u) << c.name;
    EXPECT_EQ(d.connections(), c.connections) << c.name;
  }
}

// The daemon restarted between two calls: the old connection's end may not have been read yet, and the
// request that met the closed socket was never sent, so the call goes out again on a fresh connection.
TEST_F(McpDaemon, NextCallAfterARestartReconnects) {
  auto h = daemon();
  for (int run = 0; run < 20; ++run) {
    StandInDaemon d(socket());
    auto answer = h.call("collab.read", obj(R"({"handle":"h"})"));
    ASSERT_TRUE(answer.ok()) << run << ": " << answer.error.text();
    EXPECT_EQ(d.methods(), (std::vector<std::string>{"hello", "collab.read"})) << run;
  }
}

TEST_F(McpDaemon, RepeatedCallWithTheDaemonDownSaysNothingWasSent) {
  auto h = daemon();
  auto outcome = h.call_idempotent("collab.send", obj(R"({"to":"h","request_id":"r-1"})"));
  ASSERT_TRUE(std::holds_alternative<Failure>(outcome));
  auto text = std::get<Failure>(outcome).explain("r-1");
  const std::string connect = "connecting to the daemon at " + socket().string() + ": No such file or directory";
  EXPECT_EQ(text, connect + " (not sent: nothing happened)");
  ASSERT_EQ(notes.size(), 3u);
  for (int n = 1; n <= 3; ++n) EXPECT_EQ(notes[n - 1], "collab.send attempt " + std::to_string(n) + "/3: " + connect);
}

TEST_F(McpDaemon, RepeatedCallEndsAtARefusalOrReportsItMayHaveRun) {
  {
    std::atomic<int> sends{0};
    StandInDaemon d(socket(), [&](const std::string& m, const json::Value&) {
      Reply r;
      if (m != "collab.send") return r;
      if (++sends == 1) r.hang_up = true;
      else r = Reply::refuse(-32020, "`h` can't receive messages");
      return r;
    });
    auto h = daemon();
    auto outcome = h.call_idempotent("collab.send", obj(R"({"request_id":"r-1"})"));
    ASSERT_TRUE(std::holds_alternative<Failure>(outcome));
    EXPECT_EQ(std::get<Failure>(outcome).explain("r-1"), "`h` can't receive messages");
    EXPECT_EQ(d.seen("collab.send").size(), 2u);
    // Every attempt carries the same request id, so the daemon can recognise the repeat.
    for (auto& s : d.seen("collab.send")) EXPECT_EQ(s.params.at("request_id"), "r-1");
  }
  notes.clear();
  StandInDaemon d(socket(), [](const std::string& m, const json::Value&) {
    Reply r;
    r.silent = m == "collab.send";
    return r;
  });
  auto h = daemon(std::nullopt, 200ms);
  auto outcome = h.call_idempotent("collab.send", obj(R"({"request_id":"r-2"})"));
  ASSERT_TRUE(std::holds_alternative<Failure>(outcome));
  EXPECT_TRUE(std::get<Failure>(outcome).explain("r-2").starts_with(
      "No answer from Quillory after 3 attempts (timed out waiting for the daemon's answer). The operation (request_id "
      "r-2)"));
  EXPECT_EQ(d.seen("collab.send").size(), 3u);
  EXPECT_EQ(d.connections(), 3);  // each attempt on a fresh connection
}

// The daemon ends a connection on a line over its cap, so such a request is refused unsent, at once, and
// never repeated; one that fits goes out, however its text's size was judged.
TEST_F(McpDaemon, RequestTooLargeForTheDaemonIsNeverSent) {
  StandInDaemon d(socket());
  auto h = daemon();
  json::Value big = obj(R"({"to":"h","request_id":"r-1"})");
  big["text"] = std::string(wire::kFrameCap, 'x');
  auto outcome = h.call_idempotent("collab.send", big);
  ASSERT_TRUE(std::holds_alternative<Failure>(outcome));
  EXPECT_TRUE(std::get<Failure>(outcome).explain("r-1").ends_with(
      " bytes, more than the 67108864 bytes Quillory takes in one request; send less in each call (not sent: nothing "
      "happened)"));
  // Control characters take six bytes each once escaped.
  big["text"] = std::string(wire::kFrameCap / 6, '\x01');
  auto plain = h.call("collab.read", big);
  ASSERT_FALSE(plain.ok());
  EXPECT_EQ(plain.error.kind, CallError::Kind::oversize);
  EXPECT_TRUE(notes.empty());
  EXPECT_EQ(d.connections(), 0);

  big["text"] = std::string(wire::kFrameCap / 4, 'x');  // bounded at six bytes each: measured
  auto sent = h.call("collab.read", big);
  ASSERT_TRUE(sent.ok()) << sent.error.text();
  ASSERT_EQ(d.seen("collab.read").size(), 1u);
  EXPECT_EQ(d.seen("collab.read")[0].params.at("text").get_ref<const std::string&>().size(), wire::kFrameCap / 4);
}

TEST_F(McpDaemon, OutsideParticipantReattachesAfterTheDaemonForgotIt) {
  auto attach = obj(R"({"name":"pa","title":null})");
  std::atomic<int> attaches{0};
  auto script = [&](const std::string& m, const json::Value& p) {
    if (m == "collab.attach") return Reply::ok(json::Value::object({{"token", "t" + std::to_string(++attaches)}}));
    if (m == "collab.read" && p.value("token", "") != "t" + std::to_string(attaches.load()))
      return Reply::refuse(-32001, "unknown session token (the chat was archived, or the daemon restarted)");
    return Reply::ok(json::Value::object());
  };
  auto d = std::make_unique<StandInDaemon>(socket(), script);
  auto h = daemon(attach);
  ASSERT_FALSE(h.attach().has_value());
  ASSERT_TRUE(h.call("collab.read", obj("{}")).ok());
  // The daemon restarts and forgets every outside token.
  d.reset();
  attaches = 10;
  d = std::make_unique<StandInDaemon>(socket(), script);
  auto answer = h.call("collab.read", obj(R"({"handle":"x"})"));
  ASSERT_TRUE(answer.ok()) << answer.error.text();
  auto reads = d->seen("collab.read");
  ASSERT_EQ(reads.size(), 2u);
  EXPECT_EQ(reads[0].params.at("token"), "t1");
  EXPECT_EQ(reads[1].params.at("token"), "t11");
  EXPECT_EQ(json::dump(d->seen("collab.attach").at(0).params), R"({"name":"pa","title":null})");
  EXPECT_EQ(d->methods(), (std::vector<std::string>{"hello", "collab.read", "collab.attach", "collab.read"}));

  // A chat's own token is never replaced: the refusal reaches the agent as it is.
  auto chat = daemon();
  auto refused = chat.call("collab.read", obj("{}"));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error.code, -32001);
  EXPECT_EQ(d->seen("collab.attach").size(), 1u);
}

TEST_F(McpDaemon, AttachAnswerWithoutTokenLeavesItEmpty) {
  StandInDaemon d(socket(), [](const std::string& m, const json::Value&) {
    return Reply::ok(m == "collab.attach" ? json::Value::object({{"token", 5}}) : json::Value::object());
  });
  auto h = daemon(obj(R"({"name":"pa","title":"PA"})"));
  ASSERT_FALSE(h.attach().has_value());
  ASSERT_TRUE(h.call("collab.agents", obj("{}")).ok());
  EXPECT_EQ(json::dump(d.seen("collab.agents").at(0).params), R"({"token":""})");
  EXPECT_FALSE(d.seen("collab.attach").at(0).params.contains("token"));
}

}  // namespace
}  // namespace qz::mcp
