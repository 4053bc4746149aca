// The connection handler over a real socket pair: bad frames and their ids, replies in completion order,
// the frame cap, half-close and teardown, the connection's own methods, and failures that must still answer.

#include <thread>

#include "daemon/server/conn_fixture.hpp"
#include "daemon/switches/switches.hpp"

namespace qz::server::testing {
namespace {

using json::Value;

TEST_F(ConnTest, BadFramesAreAnsweredWithTheirIdsAndTheConnectionGoesOn) {
  auto s = serve();
  struct Case {
    const char* line;
    Value id;
    std::int64_t code;
    std::string message_start;
  };
  const std::vector<Case> cases = {
      {"not json", nullptr, -32700, "parse error: "},
      {R"({"method":"hello"})", nullptr, -32600, "invalid request: missing field `id`"},
      {R"({"id":-1,"method":"hello"})", nullptr, -32600, "invalid request: "},
      {R"({"id":"a","method":"hello"})", nullptr, -32600, "invalid request: "},
      {R"({"id":1.5,"method":"x"})", nullptr, -32600, "invalid request: "},
      {R"({"id":7})", 7, -32600, "invalid request: missing field `method`"},
      {R"({"id":9,"method":7})", 9, -32600, "invalid request: "},
      {R"([5])", nullptr, -32600, "invalid request: invalid length 1"},
      {R"([5,"hello",null,1])", nullptr, -32600, "invalid request: invalid length 4, expected fewer elements in array"},
      {R"([5,"nope"])", 5, -32601, "unknown method: nope"},
      {R"({"id":18446744073709551615,"method":"nope"})", 18446744073709551615ull, -32601, "unknown method: nope"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    // Blank and white-space lines in between are skipped without an answer.
    ASSERT_TRUE(s.client.send(std::string("\n \t\r\n") + c.line + "\n"));
    Value r = s.client.reply();
    EXPECT_EQ(r["id"], c.id);
    EXPECT_EQ(r["error"]["code"], c.code);
    std::string message = r["error"]["message"];
    EXPECT_EQ(message.substr(0, c.message_start.size()), c.message_start) << message;
  }
  EXPECT_EQ(rt::testing::LogCapture::get().count({"invalid JSON (8 bytes), replying parse error (", "conn "}), 1u);
  EXPECT_EQ(rt::testing::LogCapture::get().count({"invalid request shape (", "replying invalid-request error ("}), 8u);
  s.client.shutdown_write();
  EXPECT_TRUE(s.client.ends());
  join(s);
}

TEST_F(ConnTest, RepliesLeaveInTheOrderTheRequestsFinish) {
  auto s = serve();
  ASSERT_TRUE(s.client.send(R"({"id":1,"method":"wait"})"
                            "\n"
                            R"({"id":2,"method":"echo","params":[1]})"
                            "\n"));
  EXPECT_EQ(s.client.reply(), (Value{{"id", 2}, {"result", {1}}}));
  gate->notify_one();
  EXPECT_EQ(s.client.reply(), (Value{{"id", 1}, {"result", "waited"}}));
}

TEST_F(ConnTest, ConnectionsAreNumberedOneAfterAnother) {
  auto a = serve();
  auto b = serve();
  ASSERT_TRUE(a.client.send(R"({"id":1,"method":"conn_id"})"
                            "\n"));
  ASSERT_TRUE(b.client.send(R"({"id":1,"method":"conn_id"})"
                            "\n"));
  std::uint64_t first = a.client.reply()["result"];
  std::uint64_t second = b.client.reply()["result"];
  // The two handlers start in either order; they draw neighbouring numbers.
  EXPECT_GE(std::min(first, second), 1u);
  EXPECT_EQ(std::max(first, second), std::min(first, second) + 1);
}

TEST_F(ConnTest, AHalfClosedConnectionStillAnswersRunningRequestsBeforeItEnds) {
  auto s = serve();
  ASSERT_TRUE(s.client.send(R"({"id":4,"method":"sub"})"
                            "\n"));
  EXPECT_EQ(s.client.reply(), (Value{{"id", 4}, {"result", Value::object()}}));
  EXPECT_EQ(engine->subs()->size(), 1u);
  ASSERT_TRUE(s.client.send(R"({"id":5,"method":"wait"})"
                            "\n"));
  s.client.shutdown_write();
  // The handler has seen the end and waits for the request; the subscription is gone already, else its
  // sender would keep the queue open for ever.
  ASSERT_TRUE(qz::testing::eventually([&] { return teardown_began(); }));
  EXPECT_FALSE(s.handler.is_finished());
  EXPECT_EQ(engine->subs()->size(), 0u);
  gate->notify_one();
  EXPECT_EQ(s.client.reply(), (Value{{"id", 5}, {"result", "waited"}}));
  EXPECT_TRUE(s.client.ends());
  join(s);
}

// An attach still running when the end is seen registers after the connection's subscriptions were
// removed: that subscription must not keep the queue, and with it the connection, open.
TEST_F(ConnTest, ASubscriptionARunningRequestMakesAfterTheEndDoesNotKeepTheConnection) {
  auto s = serve();
  ASSERT_TRUE(s.client.send(R"({"id":6,"method":"wait_sub"})"
                            "\n"));
  s.client.shutdown_write();
  // The request registers only after the handler has seen the end.
  ASSERT_TRUE(qz::testing::eventually([&] { return teardown_began(); }));
  gate->notify_one();
  EXPECT_EQ(s.client.reply(), (Value{{"id", 6}, {"result", Value::object()}}));
  EXPECT_TRUE(s.client.ends());
  EXPECT_EQ(engine->subs()->size(), 0u);
  if (engine->subs()->size() != 0) s.handler.abort();
  join(s);
  EXPECT_FALSE(subs::SubsRegistryForTests::any_closing(*engine->subs())) << "the connection's mark goes with it";
}

TEST_F(ConnTest, FramesUpTo64MiBAreServedAndLongerOnesEndTheConnection) {
  const std::size_t cap = 67108864;
  const std::string head = R"({"id":3,"method":"conn_id","params":")", tail = "\"}";
  std::string at_cap = head + std::string(cap - head.size() - tail.size(), 'a') + tail;
  ASSERT_EQ(at_cap.size(), cap);
  {
    auto s = serve();
    s.client.wait_up_to(60);  // a loaded machine takes its time over 64 MiB
    std::thread writer([&] { s.client.send(at_cap + "\n"); });
    Value r = s.client.reply();
    writer.join();
    EXPECT_EQ(r["id"], 3);
    EXPECT_TRUE(r["result"].is_number_unsigned());
  }
  {
    auto s = serve();
    s.client.wait_up_to(60);
    at_cap.back() = ' ';
    std::thread writer([&] { s.client.send(at_cap + "}\n"); });
    EXPECT_TRUE(s.client.ends());  // nothing is answered
    writer.join();
    join(s);
  }
}

TEST_F(ConnTest, EveryRequestIsAnsweredEvenWhenItsHandlerFails) {
  auto s = serve();
  ASSERT_TRUE(s.client.send(R"({"id":8,"method":"throw"})"
                            "\n"
                            R"({"id":9,"method":"bytes"})"
                            "\n"));
  std::map<std::uint64_t, Value> got;
  for (int i = 0; i < 2; ++i) {
    Value r = s.client.reply();
    got[r["id"]] = r;
  }
  EXPECT_EQ(got[8], error_reply(8, -32000, "the handler broke"));
  // Text that is not UTF-8 goes out as its lossy decoding, never as a missing reply.
  EXPECT_EQ(got[9], (Value{{"id", 9}, {"result", "a\xEF\xBF\xBD"}}));
  EXPECT_EQ(rt::testing::LogCapture::get().count({"request failed", "method=throw"}), 1u);

  // A failure of the daemon's own is logged with its cause; a refusal of the client's params is not.
  ASSERT_TRUE(s.client.send(R"({"id":10,"method":"no_space"})"
                            "\n"
                            R"({"id":11,"method":"refused"})"
                            "\n"));
  for (int i = 0; i < 2; ++i) EXPECT_TRUE(s.client.reply().contains("error"));
  EXPECT_EQ(
      rt::testing::LogCapture::get().count({"WARN", "request failed", "method=no_space", "No space left on device"}),
      1u);
  EXPECT_EQ(rt::testing::LogCapture::get().count({"request failed", "method=refused"}), 0u);
}

TEST_F(ConnTest, SlowRequestsAreLoggedBeyondTheirOwnWait) {
  auto o = options();
  o.slow_rpc = std::chrono::milliseconds(20);
  auto s = serve({}, o);
  ASSERT_TRUE(s.client.send(R"({"id":1,"method":"sleep","params":{"ms":60,"wait_ms":1000}})"
                            "\n"));
  EXPECT_EQ(s.client.reply()["id"], 1);
  EXPECT_EQ(rt::testing::LogCapture::get().count({"slow rpc"}), 0u);
  ASSERT_TRUE(s.client.send(R"({"id":2,"method":"sleep","params":{"ms":60}})"
                            "\n"));
  EXPECT_EQ(s.client.reply()["id"], 2);
  EXPECT_EQ(rt::testing::LogCapture::get().count({"slow rpc", "method=sleep", "elapsed_ms=", "conn_id="}), 1u);
}

TEST_F(ConnTest, WithTerminalsOffTheirMethodsAreRefusedAndTheConnectionStaysUsable) {
  pty::DISABLED = true;
  auto s = serve();
  const std::string off = "the terminal is turned off on this gateway (--no-terminal)";
  struct Case {
    const char* line;
    Value reply;
  };
  const std::vector<Case> cases = {
      {R"({"id":1,"method":"pty.open","params":{"cols":80,"rows":24}})", error_reply(1, -32000, off)},
      {R"({"id":2,"method":"pty.open","params":{"cols":80}})",
       error_reply(2, -32602, "invalid params: missing field `rows`")},
      {R"({"id":3,"method":"pty.attach","params":{"cols":80,"rows":24,"chat":"s-1"}})", error_reply(3, -32000, off)},
      {R"({"id":5,"method":"pty.end","params":{"session_id":"p-1","attachment_id":2}})",
       error_reply(5, -32000, "this terminal session has already ended")},
      {R"({"id":6,"method":"pty.end","params":{"session_id":"p-1"}})",
       error_reply(6, -32602, "invalid params: missing field `attachment_id`")},
      {R"({"id":7,"method":"echo","params":"still here"})", Value{{"id", 7}, {"result", "still here"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    ASSERT_TRUE(s.client.send(std::string(c.line) + "\n"));
    EXPECT_EQ(s.client.reply(), c.reply);
  }
  pty::DISABLED = false;
}

}  // namespace
}  // namespace qz::server::testing
