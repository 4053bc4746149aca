// The line-delimited JSON-RPC client over a real socket pair: the request lines it writes, answers matched
// by id in any order, the shapes of answers and what is dropped, deadlines, and the end of the stream
// (closed, garbage that is not UTF-8, a line over the cap) failing every waiting call.

#include <sys/socket.h>

#include <algorithm>
#include <random>
#include <thread>

#include "daemon/collab/peers/socket_pair.hpp"
#include "support/rt_fixture.hpp"

namespace qz::collab::peers::testing {
namespace {

using json::Value;
using namespace std::chrono_literals;

class NdjsonConnTest : public rt::testing::RtTest {
 protected:
  explicit NdjsonConnTest(std::size_t workers = 4) : RtTest(workers) {}
  // Starts a call as a task of its own.
  rt::JoinHandle<CallResult> start(const std::shared_ptr<NdjsonConn>& conn, std::string method, Value params,
                                   std::chrono::milliseconds timeout = 10s) {
    return spawn(ex(), [conn, method, params, timeout]() -> rt::awaitable<CallResult> {
      auto op = conn->call(method, params, timeout);
      CallResult r = co_await std::move(op);
      co_return r;
    });
  }
  CallResult join(rt::JoinHandle<CallResult> h) {
    return run([h]() mutable -> rt::awaitable<CallResult> {
      auto op = h.join();
      CallResult r = co_await std::move(op);
      co_return r;
    });
  }
  static std::string answer(std::uint64_t id, const std::string& rest) {
    return "{\"id\":" + std::to_string(id) + "," + rest + "}\n";
  }
};

std::string shown(CallResult r) { return r.ok() ? "result " + json::dump(r.value()) : r.error().debug(); }

TEST_F(NdjsonConnTest, WritesNumberedRequestLinesAndMatchesAnswersInAnyOrder) {
  auto p = client_pair(ex());
  auto first = start(p.conn, "hello", Value());
  EXPECT_EQ(p.other.line(), R"({"id":1,"method":"hello","params":null})");
  auto second = start(p.conn, "collab.send", Value{{"to", "m/s-1"}, {"text", "hi"}});
  EXPECT_EQ(p.other.line(), R"({"id":2,"method":"collab.send","params":{"to":"m/s-1","text":"hi"}})");

  ASSERT_TRUE(p.other.send(answer(2, R"("result":{"n":2})") + answer(1, R"("result":{"n":1})")));
  EXPECT_EQ(shown(join(first)), R"(result {"n":1})");
  EXPECT_EQ(shown(join(second)), R"(result {"n":2})");
}

TEST_F(NdjsonConnTest, ManyConcurrentCallsGetTheirOwnAnswers) {
  auto p = client_pair(ex());
  constexpr int kCalls = 64;
  std::vector<rt::JoinHandle<CallResult>> calls;
  for (int i = 0; i < kCalls; ++i) calls.push_back(start(p.conn, "echo", Value{{"i", i}}));
  // Every line arrives whole (none interleaved); the answers go back shuffled.
  std::vector<Value> requests;
  for (int i = 0; i < kCalls; ++i) {
    auto line = p.other.line();
    ASSERT_TRUE(line);
    requests.push_back(Value::parse(*line));
  }
  std::shuffle(requests.begin(), requests.end(), std::mt19937(7));
  std::string answers;
  for (const auto& r : requests) answers += answer(r["id"].get<std::uint64_t>(), "\"result\":" + r["params"].dump());
  ASSERT_TRUE(p.other.send(answers));
  for (int i = 0; i < kCalls; ++i) EXPECT_EQ(shown(join(calls[i])), "result {\"i\":" + std::to_string(i) + "}");
}

TEST_F(NdjsonConnTest, AnswerShapes) {
  struct Case {
    const char* name;
    std::string before;  // lines the other side writes first (with ID for the call's id)
    std::string answer;  // the members after "id"
    std::string expect;
  };
  // clang-format off
  const std::vector<Case> cases = {
      {"result", "", R"("result":[1,"a"])", R"(result [1,"a"])"},
      {"null result", "", R"("result":null)", "result null"},
      {"error object", "", R"("error":{"code":-32601,"message":"unknown method: x"})",
       R"(Rpc { code: -32601, message: "unknown method: x" })"},
      {"error as a string", "", R"("error":"broken")", R"(Rpc { code: 0, message: "unknown error" })"},
      {"error without code or message", "", R"("error":{})", R"(Rpc { code: 0, message: "unknown error" })"},
      {"code out of range, message not a string", "", R"("error":{"code":9223372036854775808,"message":5})",
       R"(Rpc { code: 0, message: "unknown error" })"},
      {"fractional code", "", R"("error":{"code":1.5,"message":"m"})", R"(Rpc { code: 0, message: "m" })"},
      {"result and a null error", "", R"("result":1,"error":null)", R"(Rpc { code: 0, message: "unknown error" })"},
      {"junk between answers is skipped",
       "\n   \n{not json\n" R"({"method":"event","params":{"seq":1}})" "\n" R"({"id":999,"result":"foreign"})" "\n"
       R"({"id":"ID","result":"string id"})" "\n" R"({"id":-1,"result":"negative"})" "\n"
       R"({"id":ID,"method":"ping"})" "\n" "[1,2]\n" "\r\n",
       R"("result":"ok")", R"(result "ok")"},
      {"CR LF line end", "", "\"result\":\"crlf\"}\r\n", R"(result "crlf")"},
  };
  // clang-format on
  auto p = client_pair(ex());
  std::uint64_t id = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto call = start(p.conn, "m", Value());
    ++id;
    ASSERT_TRUE(p.other.line());
    std::string before = c.before;
    for (std::size_t at; (at = before.find("ID")) != std::string::npos;) before.replace(at, 2, std::to_string(id));
    std::string line = answer(id, c.answer);
    if (c.answer.ends_with("\r\n")) line = "{\"id\":" + std::to_string(id) + "," + c.answer;
    ASSERT_TRUE(p.other.send(before + line));
    EXPECT_EQ(shown(join(call)), c.expect);
    EXPECT_FALSE(p.conn->closed());
  }
}

TEST_F(NdjsonConnTest, UnusableAnswersLeaveTheCallToItsDeadlineAndTheConnectionOpen) {
  struct Case {
    const char* name;
    std::string answer;
  };
  const std::vector<Case> cases = {
      {"neither result nor error", R"({"id":ID,"other":1})"},
      {"id as a string", R"({"id":"ID","result":1})"},
      {"fractional id", R"({"id":ID.5,"result":1})"},
  };
  auto p = client_pair(ex());
  std::uint64_t id = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto call = start(p.conn, "m", Value(), 100ms);
    ++id;
    ASSERT_TRUE(p.other.line());
    std::string line = c.answer;
    line.replace(line.find("ID"), 2, std::to_string(id));
    ASSERT_TRUE(p.other.send(line + "\n"));
    auto r = join(call);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), CallError::timeout());
    EXPECT_EQ(r.error().text(), "timed out waiting for the daemon's answer");
  }
  // The answer to a call that timed out is dropped; the next call still works.
  ASSERT_TRUE(p.other.send(answer(id, R"("result":"late")")));
  auto next = start(p.conn, "m", Value());
  EXPECT_EQ(p.other.line(), R"({"id":)" + std::to_string(id + 1) + R"(,"method":"m","params":null})");
  ASSERT_TRUE(p.other.send(answer(id + 1, R"("result":"on time")")));
  EXPECT_EQ(shown(join(next)), R"(result "on time")");
}

// How the other side ends the connection while two calls wait.
TEST_F(NdjsonConnTest, TheEndOfTheStreamFailsEveryWaitingCallAndClosesTheConnection) {
  struct Case {
    const char* name;
    std::function<void(ClientPair&)> end;
  };
  const std::vector<Case> cases = {
      {"closed", [](ClientPair& p) { p.other.shutdown_write(); }},
      {"a line that is not UTF-8",
       [](ClientPair& p) { ASSERT_TRUE(p.other.send("{\"id\":1,\"result\":\"\xff\"}\n")); }},
      {"a last line without a line feed, then closed",
       [](ClientPair& p) {
         ASSERT_TRUE(p.other.send(R"({"id":3,"result":"x"})"));
         p.other.shutdown_write();
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = client_pair(ex());
    auto a = start(p.conn, "collab.read", Value());
    auto b = start(p.conn, "collab.status", Value());
    ASSERT_TRUE(p.other.line());
    ASSERT_TRUE(p.other.line());
    c.end(p);
    for (auto* h : {&a, &b}) {
      auto r = join(*h);
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().kind(), CallError::Kind::Io);
    }
    EXPECT_TRUE(rt::testing::eventually([&] { return p.conn->closed(); }));
    auto later = join(start(p.conn, "hello", Value()));
    ASSERT_FALSE(later.ok());
    EXPECT_EQ(later.error(), CallError::unsent("the connection is closed"));
  }
}

TEST_F(NdjsonConnTest, AFailingCallNamesItsMethod) {
  auto p = client_pair(ex());
  auto a = start(p.conn, "collab.read", Value());
  auto b = start(p.conn, "collab.status", Value());
  ASSERT_TRUE(p.other.line());
  ASSERT_TRUE(p.other.line());
  p.other.shutdown_write();
  EXPECT_EQ(join(a).error(), CallError::io("the connection closed before collab.read was answered"));
  EXPECT_EQ(join(b).error(), CallError::io("the connection closed before collab.status was answered"));
}

TEST_F(NdjsonConnTest, ALineOverTheCapEndsTheConnection) {
  auto p = client_pair(ex());
  // A large answer within the cap is read whole.
  auto big = start(p.conn, "m", Value());
  ASSERT_TRUE(p.other.line());
  const std::string text(1 << 20, 'x');
  ASSERT_TRUE(p.other.send(answer(1, "\"result\":\"" + text + "\"")));
  auto r = join(big);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.value(), Value(text));

  // One byte more than 64 MiB without a line feed: the reader stops there, and the waiting call fails.
  auto waiting = start(p.conn, "m", Value());
  ASSERT_TRUE(p.other.line());
  std::thread writer([fd = p.other_fd] {
    std::string chunk(1 << 20, ' ');
    std::size_t left = kAnswerLineCap + 1;
    while (left > 0) {
      std::size_t n = std::min(left, chunk.size());
      ssize_t sent = ::send(fd, chunk.data(), n, MSG_NOSIGNAL);
      if (sent <= 0) return;
      left -= static_cast<std::size_t>(sent);
    }
  });
  auto failed = join(waiting);
  writer.join();
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error(), CallError::io("the connection closed before m was answered"));
  EXPECT_TRUE(p.conn->closed());
}

// A write the other side stops taking fails the call and closes the connection. Whether any byte of the
// line left decides the kind: a request the other side cannot have seen is Unsent (its caller may repeat
// it), one cut off part-way is Io (it may have been served).
TEST_F(NdjsonConnTest, AFailedWriteClosesTheConnectionAndSaysWhetherAnythingLeft) {
  struct Case {
    const char* name;
    std::size_t param_bytes;
    bool read_some_first;  // the other side takes part of the line before it stops reading
    CallError::Kind kind;
  };
  const std::vector<Case> cases = {
      {"nothing sent", 16, false, CallError::Kind::Unsent},
      // Larger than the socket's buffers, so the writer is still at it when the other side stops.
      {"cut off part-way", 16u << 20, true, CallError::Kind::Io},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = client_pair(ex());
    if (!c.read_some_first) { ASSERT_EQ(::shutdown(p.other_fd, SHUT_RD), 0); }  // a write gets EPIPE at once
    auto call = start(p.conn, "collab.send", Value{{"text", std::string(c.param_bytes, 'x')}});
    if (c.read_some_first) {
      char some[4096];
      ASSERT_GT(::recv(p.other_fd, some, sizeof some, 0), 0);
      // Both ways, so the writer waiting for room is woken (a bare SHUT_RD leaves it waiting).
      ASSERT_EQ(::shutdown(p.other_fd, SHUT_RDWR), 0);
    }
    auto r = join(std::move(call));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), c.kind) << r.error().debug();
    EXPECT_TRUE(r.error().text().starts_with("writing collab.send: ")) << r.error().text();
    EXPECT_TRUE(p.conn->closed());
    EXPECT_EQ(join(start(p.conn, "hello", Value())).error(), CallError::unsent("the connection is closed"));
  }
}

class NdjsonConnOneWorker : public NdjsonConnTest {
 protected:
  NdjsonConnOneWorker() : NdjsonConnTest(1) {}
};

// A call waiting for its turn behind a write that fails sends nothing, and says so as a call started after
// the failure does.
TEST_F(NdjsonConnOneWorker, ACallQueuedBehindAFailedWriteSaysTheConnectionIsClosed) {
  auto p = client_pair(ex());
  // Larger than the socket's buffers: it holds the turn until the other side stops reading.
  auto first = start(p.conn, "collab.send", Value{{"text", std::string(16u << 20, 'x')}});
  char some[4096];
  ASSERT_GT(::recv(p.other_fd, some, sizeof some, 0), 0);
  auto queued = start(p.conn, "collab.read", Value());
  // One worker: tasks posted after it run once it waits for its turn.
  for (int i = 0; i < 8; ++i) run([]() -> rt::awaitable<void> { co_return; });
  ASSERT_FALSE(p.conn->closed());
  ASSERT_EQ(::shutdown(p.other_fd, SHUT_RDWR), 0);
  EXPECT_EQ(join(std::move(first)).error().kind(), CallError::Kind::Io);
  EXPECT_EQ(join(std::move(queued)).error(), CallError::unsent("the connection is closed"));
}

TEST_F(NdjsonConnTest, DroppingTheConnectionEndsTheStream) {
  auto p = client_pair(ex());
  p.conn.reset();
  EXPECT_TRUE(p.other.ends());
}

}  // namespace
}  // namespace qz::collab::peers::testing
