// The shared HTTP client against the tests' stand-in server: requests on the runtime and on a plain thread,
// bad input, time limits, redirects, proxies, streamed bodies, cancellation and stops, TLS with a test
// authority, the end of the runtime, and what a child started meanwhile inherits.

#include "sys/http.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <mutex>
#include <thread>

#include "common/http_stub.hpp"
#include "common/proc_helpers.hpp"
#include "common/temp_dir.hpp"
#include "support/rt/rt.hpp"
#include "sys/http/exchange.hpp"
#include "sys/run.hpp"

namespace qz::sys::http {
namespace {

using namespace std::chrono_literals;
using ::qz::testing::eventually;
using ::qz::testing::HttpStub;
using ::qz::testing::StubGate;
using ::qz::testing::StubReply;
using ::qz::testing::StubRequest;
using ::qz::testing::StubStream;

// Other fields keep the defaults of Request, and tests below rely on two of them: redirects aren't
// followed and the environment's proxy isn't used.
Request make(std::string method, std::string url) {
  Request r;
  r.method = std::move(method);
  r.url = std::move(url);
  return r;
}

// A streamed answer that goes on until the client has gone; `gone` is set once a write found it gone.
StubReply endless(std::atomic<bool>& gone) {
  // The handler runs on after this function returns and holds `gone` by reference, so the flag has
  // to outlive the stub that runs it.
  return StubReply::sse([&gone](StubStream& out) {
    // 20000 writes 2 ms apart last at least 40 s, longer than the 30 s the tests wait for `gone`.
    // If the loop runs out with the client still there, the flag stays false.
    for (int i = 0; i < 20000 && out.write("data: x\n\n"); ++i) std::this_thread::sleep_for(2ms);
    gone = !out.ok();
  });
}

// Members are destroyed in reverse order, which the tests depend on: first the runtime, then the
// task group, then the stub, and last the gate and the flag that its handlers use. Moving a member
// changes that order.
class HttpClient : public ::testing::Test {
 protected:
  // The same exchange through either driver.
  Result<Response> exchange(Request r, bool blocking) {
    if (blocking) return send_blocking(r);
    return rt::block_on(runtime, send(std::move(r)));
  }
  std::string url(const std::string& target) const { return stub.origin() + target; }

  // What the stub's handlers wait on or set: a handler may still be on its way out when the test body
  // ends, so these stay until the stub has stopped.
  StubGate gate;
  std::atomic<bool> gone{false};
  HttpStub stub;
  rt::TaskGroup tasks;  // the test's own tasks: ends after the runtime, which stops them
  rt::Runtime runtime{rt::RuntimeOptions{.workers = 2}};
};

TEST_F(HttpClient, SendsWhatTheRequestSaysAndReadsTheWholeAnswer) {
  // The route "/" also answers /a, /p, /u, /d and /h, and echoes method, target and body so that
  // one comparison covers all three. /missing has a route of its own.
  for (const char* method : {"GET", "POST", "PUT", "DELETE", "HEAD"})
    stub.route(method, "/", [](const StubRequest& r) {
      return StubReply{200, {{"X-Echo", "yes"}}, r.method + " " + r.target + " [" + r.body + "]", {}};
    });
  stub.route("GET", "/missing", [](const StubRequest&) { return StubReply::json(404, R"({"error":"none"})"); });
  struct Case {
    std::string name;
    Request request;
    long status;
    std::string body;  // the answer's
    std::string sent_body;
    std::vector<std::pair<std::string, std::string>> sent_headers;
  };
  // Takes the request by value, lets `change` edit the copy and returns it, so that a case can be
  // written as one expression.
  auto with = [](Request r, auto&& change) {
    change(r);
    return r;
  };
  const std::vector<Case> cases{
      {"get with a query", make("GET", url("/a?x=1&y=%20")), 200, "GET /a?x=1&y=%20 []", ""},
      {"post with headers",
       with(make("POST", url("/p")),
            [](Request& r) {
              r.body = R"({"k":"v"})";
              r.headers = {{"Content-Type", "application/json"}, {"Authorization", "Bearer t"}, {"X-Empty", ""}};
            }),
       200,
       R"(POST /p [{"k":"v"}])",
       R"({"k":"v"})",
       {{"content-type", "application/json"}, {"authorization", "Bearer t"}, {"x-empty", ""}}},
      {"post without a body", make("POST", url("/p")), 200, "POST /p []", "", {{"content-length", "0"}}},
      {"put with a body", with(make("PUT", url("/u")), [](Request& r) { r.body = std::string(70000, 'b'); }), 200,
       "PUT /u [" + std::string(70000, 'b') + "]", std::string(70000, 'b')},
      {"delete", make("DELETE", url("/d")), 200, "DELETE /d []", ""},
      {"head reads no body", make("HEAD", url("/h")), 200, "", ""},
      {"an error status is an answer", make("GET", url("/missing")), 404, R"({"error":"none"})", ""},
  };
  for (bool blocking : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name + (blocking ? " (blocking)" : " (runtime)"));
      // The count before the exchange lets the test insist on exactly one more request after it,
      // which rules out a silent retry, and makes back() the request of this case.
      const std::size_t before = stub.requests().size();
      auto got = exchange(c.request, blocking);
      ASSERT_TRUE(got.ok()) << got.error().to_string();
      EXPECT_EQ(got->status, c.status);
      // The handler returns text for HEAD as well, yet the expected body is empty: an answer to
      // HEAD carries none.
      EXPECT_EQ(got->body, c.body);
      auto reqs = stub.requests();
      ASSERT_EQ(reqs.size(), before + 1);
      const auto& req = reqs.back();
      EXPECT_EQ(req.method, c.request.method);
      EXPECT_EQ(req.body, c.sent_body);
      // libcurl may announce a large upload with "Expect: 100-continue" and wait for a go-ahead.
      // The 70000 byte PUT is there to bring that out.
      EXPECT_EQ(req.headers.count("expect"), 0u) << "a body is never held back for a 100 Continue";
      // The stub keeps header names in lower case. Presence is checked apart from the value
      // because of X-Empty: libcurl drops a header line with nothing after its colon unless it is
      // written in a special form, so an empty value could vanish unnoticed.
      for (const auto& [name, value] : c.sent_headers) {
        ASSERT_TRUE(req.headers.count(name)) << name;
        EXPECT_EQ(req.header(name), value) << name;
      }
    }
  }
}

TEST_F(HttpClient, BadInputIsRefusedBeforeAnythingIsSent) {
  stub.route("GET", "/", [](const StubRequest&) { return StubReply::json(200, "{}"); });
  auto header = [&](std::string name, std::string value) {
    Request r = make("GET", url("/x"));
    r.headers = {{std::move(name), std::move(value)}};
    return r;
  };
  // Written out as they are, the line breaks would end the request line or header early and turn
  // "X-Injected: 1" into a header of its own. The other cases are names or methods that HTTP's
  // grammar doesn't allow.
  const std::vector<std::pair<std::string, Request>> cases{
      {"a method with a space", make("GE T", url("/x"))},
      {"a method with a line break", make("GET\r\nX-Injected: 1\r\n", url("/x"))},
      {"an empty method", make("", url("/x"))},
      {"a value with a line break", header("Authorization", "Bearer t\r\nX-Injected: 1")},
      {"a name with a colon", header("X-A:b", "v")},
      {"an empty name", header("", "v")},
      {"a URL with a line break", make("GET", url("/x\r\nX-Injected: 1"))},
  };
  for (bool blocking : {false, true}) {
    for (const auto& [name, request] : cases) {
      SCOPED_TRACE(name);
      auto got = exchange(request, blocking);
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().kind(), ErrorKind::invalid_params) << got.error().to_string();
    }
  }
  // Checked once after both drivers: none of the refused requests reached the server, so the
  // refusal comes before the sending.
  EXPECT_TRUE(stub.requests().empty());
}

TEST_F(HttpClient, TimeLimitsAndRefusedConnections) {
  // The handler holds its answer until the gate opens or 30 s pass, far beyond the client's 150
  // ms, so only the time limit can end the exchange.
  stub.route("GET", "/slow", [&](const StubRequest&) {
    gate.wait(30s);
    return StubReply::json(200, "{}");
  });
  for (bool blocking : {false, true}) {
    SCOPED_TRACE(blocking ? "blocking" : "runtime");
    Request slow = make("GET", url("/slow"));
    slow.timeout = 150ms;
    auto timed_out = exchange(slow, blocking);
    ASSERT_FALSE(timed_out.ok());
    EXPECT_EQ(timed_out.error().kind(), ErrorKind::timeout) << timed_out.error().to_string();
    EXPECT_EQ(timed_out.error().to_string().find(stub.origin()), std::string::npos) << "no URL in the error";

    // Nothing is expected to listen on this loopback port, so the connection is refused at once.
    // That has to be told apart from a timeout by its kind.
    auto refused = exchange(make("GET", "http://127.0.0.1:9/"), blocking);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().kind(), ErrorKind::unavailable);
    EXPECT_FALSE(refused.error().message().empty());
  }
  // Lets the handlers that are still waiting leave now rather than at the end of their 30 s.
  gate.open();
}

TEST_F(HttpClient, RedirectsAreRefusedUnlessFollowedAndStayWithinTheirSchemes) {
  HttpStub other;
  other.route("GET", "/to", [](const StubRequest&) { return StubReply::json(200, "arrived"); });
  // The inner lambda copies the location, because the stub calls it long after this helper has
  // returned.
  auto to = [](std::string location) {
    return [location](const StubRequest&) { return StubReply{302, {{"Location", location}}, "moved", {}}; };
  };
  stub.route("GET", "/from", to(other.origin() + "/to"));
  stub.route("GET", "/loop", to("/loop"));
  stub.route("GET", "/ftp", to("ftp://127.0.0.1:9/x"));
  auto follow = [&](const std::string& target, long max = 10) {
    Request r = make("GET", url(target));
    r.redirects = Redirects::follow;
    r.max_redirects = max;
    return r;
  };
  for (bool blocking : {false, true}) {
    SCOPED_TRACE(blocking ? "blocking" : "runtime");
    // `other` listens on a port of its own, so its request count shows whether a redirect was
    // followed: unchanged after the plain request, one higher after the following one.
    const std::size_t seen = other.requests().size();
    auto refused = exchange(make("GET", url("/from")), blocking);
    ASSERT_TRUE(refused.ok()) << refused.error().to_string();
    EXPECT_EQ(refused->status, 302);
    EXPECT_EQ(refused->body, "moved");
    EXPECT_EQ(other.requests().size(), seen);

    auto followed = exchange(follow("/from"), blocking);
    ASSERT_TRUE(followed.ok()) << followed.error().to_string();
    EXPECT_EQ(followed->status, 200);
    EXPECT_EQ(followed->body, "arrived");
    EXPECT_EQ(other.requests().size(), seen + 1);

    // /loop redirects to itself. With at most 3 redirects the exchange ends as an error and
    // doesn't hand back the last 302 as an answer.
    auto looping = exchange(follow("/loop", 3), blocking);
    ASSERT_FALSE(looping.ok());
    EXPECT_EQ(looping.error().kind(), ErrorKind::io);

    // The kind tells why it failed: a refused connection would be `unavailable`, as in the test of
    // time limits, so `io` means that the ftp address was turned down before a connection was
    // tried.
    auto other_scheme = exchange(follow("/ftp"), blocking);
    ASSERT_FALSE(other_scheme.ok());
    EXPECT_EQ(other_scheme.error().kind(), ErrorKind::io);
  }
}

TEST_F(HttpClient, TheEnvironmentsProxyOnlyWhenAsked) {
  HttpStub proxy;
  proxy.route("GET", "http://", [](const StubRequest&) { return StubReply::json(200, "via proxy"); });
  stub.route("GET", "/x", [](const StubRequest&) { return StubReply::json(200, "direct"); });
  ::qz::testing::ScopedEnv http_proxy("http_proxy", proxy.origin().c_str());
  ::qz::testing::ScopedEnv all_proxy("ALL_PROXY", nullptr);
  ::qz::testing::ScopedEnv all_proxy_lower("all_proxy", nullptr);
  ::qz::testing::ScopedEnv no_proxy("NO_PROXY", nullptr);
  ::qz::testing::ScopedEnv no_proxy_lower("no_proxy", nullptr);
  for (bool blocking : {false, true}) {
    SCOPED_TRACE(blocking ? "blocking" : "runtime");
    auto direct = exchange(make("GET", url("/x")), blocking);
    ASSERT_TRUE(direct.ok()) << direct.error().to_string();
    EXPECT_EQ(direct->body, "direct");

    Request asked = make("GET", url("/x"));
    asked.environment_proxy = true;
    auto proxied = exchange(asked, blocking);
    ASSERT_TRUE(proxied.ok()) << proxied.error().to_string();
    EXPECT_EQ(proxied->body, "via proxy");
  }
  auto through = proxy.requests();
  // One request per driver. The direct ones would make it four had they gone through the proxy as
  // well.
  ASSERT_EQ(through.size(), 2u);
  EXPECT_EQ(through[0].target, url("/x"));
}

// What a sink saw, in order.
struct Seen {
  // Guards `calls` and `body`, which the sink fills on a runtime thread while the test polls
  // has_body. Once the stream has been joined no more calls come, and the tests then read both
  // without the lock.
  std::mutex m;
  std::vector<std::string> calls;
  std::string body;
  void add(std::string call) {
    std::lock_guard l(m);
    calls.push_back(std::move(call));
  }
  bool has_body(std::string_view part) {
    std::lock_guard l(m);
    return body.find(part) != std::string::npos;
  }
  // Both callbacks hold `this`, so the Seen has to outlive the stream. With `go_on` false the
  // first piece is still recorded and then ends the stream.
  StreamSink sink(bool go_on = true) {
    return StreamSink{[this](long status) {
                        add("status " + std::to_string(status));
                        return true;
                      },
                      [this, go_on](std::string_view piece) {
                        // Takes the lock itself instead of calling add: the call and its bytes are
                        // recorded in one step, and std::mutex can't be locked twice by the same
                        // thread.
                        std::lock_guard l(m);
                        calls.push_back("piece");
                        body.append(piece);
                        return go_on;
                      }};
  }
};

TEST_F(HttpClient, AStreamedBodyArrivesAsItIsSent) {
  // The gate splits the answer in two. The second event can't be sent before the test opens it, so
  // seeing the first one earlier shows that pieces are passed on before the answer is complete.
  stub.route("GET", "/events", [&](const StubRequest&) {
    return StubReply::sse([&](StubStream& out) {
      out.event("", "first");
      gate.wait(30s);
      out.event("", "second");
    });
  });
  stub.route("GET", "/empty", [](const StubRequest&) { return StubReply{204, {}, "", {}}; });
  Seen seen;
  auto streaming = tasks.spawn(runtime.executor(), stream(make("GET", url("/events")), seen.sink()));
  // The first event is there while the server still holds the second back.
  ASSERT_TRUE(eventually([&] { return seen.has_body("data: first\n\n"); }));
  EXPECT_FALSE(seen.has_body("second"));
  gate.open();
  auto ended = rt::block_on(runtime, streaming.join());
  ASSERT_TRUE(ended.ok()) << ended.error().to_string();
  EXPECT_EQ(ended->status, 200);
  EXPECT_FALSE(ended->stopped);
  EXPECT_EQ(seen.body, "data: first\n\ndata: second\n\n");
  // The status, at least one piece for the first event and at least one for the second. It is a
  // lower bound because the network may split an event further.
  ASSERT_GE(seen.calls.size(), 3u);
  EXPECT_EQ(seen.calls.front(), "status 200");
  EXPECT_EQ(std::count(seen.calls.begin(), seen.calls.end(), "status 200"), 1);

  // An answer without a body tells its status at its end.
  Seen none;
  auto empty = rt::block_on(runtime, stream(make("GET", url("/empty")), none.sink()));
  ASSERT_TRUE(empty.ok()) << empty.error().to_string();
  EXPECT_EQ(empty->status, 204);
  EXPECT_EQ(none.calls, std::vector<std::string>{"status 204"});
}

// A stream with a window reads no further than the window (and the read that crossed it) while its consumer
// holds what it was handed; once the consumer gives that back the rest comes, every byte once and in order.
TEST_F(HttpClient, AWindowHoldsAStreamBackUntilItsConsumerCatchesUp) {
  // Far more than loopback's socket buffers hold: a reader that went on reading would have it all.
  constexpr std::size_t kChunk = 65536, kChunks = 768, kTotal = kChunk * kChunks;
  // A read that starts just below the limit may still deliver a whole buffer, so at most 262144 +
  // 65536 = 327680 bytes are held, out of 50331648 on offer.
  constexpr std::size_t kLimit = 256 * 1024, kRead = 65536;
  // The letter follows from the position: bytes 0 to 65535 are 'a', the next 65536 are 'b', and
  // chunk 26 is 'a' again. A lost or repeated stretch shifts the ones after it and is counted as
  // wrong.
  auto byte_at = [](std::size_t at) { return static_cast<char>('a' + (at / kChunk) % 26); };
  std::atomic<std::size_t> written{0};
  stub.route("GET", "/bulk", [&](const StubRequest&) {
    return StubReply::sse([&](StubStream& out) {
      for (std::size_t i = 0; i < kChunks && out.write(std::string(kChunk, byte_at(i * kChunk))); ++i)
        written += kChunk;
    });
  });
  auto window = std::make_shared<StreamWindow>(kLimit);
  std::mutex m;
  std::vector<std::string> kept;  // handed over, not given back yet
  bool draining = false;
  // `most` is the highest amount held that a callback saw, `checked` is both the bytes compared so
  // far and the position expected next, and `wrong` counts mismatches. The mutex guards them while
  // the stream runs.
  std::size_t most = 0, checked = 0, wrong = 0;
  auto check = [&](const std::string& piece) {
    for (char c : piece) wrong += c != byte_at(checked++);
  };
  StreamSink sink;
  sink.window = window;
  // Until draining begins, pieces are only stored, so the window fills and nothing is given back.
  // Afterwards each piece is compared and returned at once, which keeps the stream moving.
  sink.on_piece = [&](std::string piece) {
    std::lock_guard l(m);
    most = std::max(most, window->held());
    if (!draining) {
      kept.push_back(std::move(piece));
    } else {
      check(piece);
      window->consumed(std::move(piece));
    }
    return true;
  };
  Request r = make("GET", url("/bulk"));
  // Bounds a single read, and with it how far the stream may run past the limit.
  r.receive_buffer = kRead;
  auto streaming = tasks.spawn(runtime.executor(), stream(std::move(r), std::move(sink)));
  ASSERT_TRUE(eventually([&] { return window->held() >= kLimit; }));
  std::this_thread::sleep_for(300ms);  // time enough to read everything, had it gone on
  {
    // The lock is held for the whole hand-back. Giving back pieces can set the stream going again,
    // and a callback that arrives meanwhile waits here, so the stored pieces are compared before
    // newer ones.
    std::lock_guard l(m);
    EXPECT_LE(window->held(), kLimit + kRead);
    // The server's writes have stalled too: with the client not reading, the socket buffers filled
    // up and the pressure reached the sender.
    EXPECT_LT(written.load(), kTotal);
    draining = true;
    for (auto& piece : kept) {
      check(piece);
      window->consumed(std::move(piece));
    }
    kept.clear();
  }
  auto ended = rt::block_on(runtime, streaming.join());
  ASSERT_TRUE(ended.ok()) << ended.error().to_string();
  EXPECT_EQ(ended->status, 200);
  EXPECT_FALSE(ended->stopped);
  std::lock_guard l(m);
  EXPECT_EQ(checked, kTotal);
  EXPECT_EQ(wrong, 0u);
  EXPECT_LE(most, kLimit + kRead);
  // Everything handed over was given back, so the window's count returns to zero.
  EXPECT_EQ(window->held(), 0u);
}

TEST_F(HttpClient, ASinkThatSaysNoEndsTheStreamAsStopped) {
  stub.route("GET", "/forever", [&](const StubRequest&) { return endless(gone); });
  Seen seen;
  auto ended = rt::block_on(runtime, stream(make("GET", url("/forever")), seen.sink(false)));
  ASSERT_TRUE(ended.ok()) << ended.error().to_string();
  // Ending a stream from its sink isn't an error: the result is ok, keeps the status already
  // received and sets `stopped`.
  EXPECT_TRUE(ended->stopped);
  EXPECT_EQ(ended->status, 200);
  // Exactly one: after the sink has said no it isn't called again, even though the server goes on
  // sending.
  EXPECT_EQ(std::count(seen.calls.begin(), seen.calls.end(), "piece"), 1);
  // Polled because the server learns of the closed connection only when one of its later writes
  // fails.
  EXPECT_TRUE(eventually([&] { return gone.load(); }, 30s));
}

TEST_F(HttpClient, CancellingTheAwaitingTaskEndsTheExchangeAndLetsTheSinkGo) {
  stub.route("GET", "/forever", [&](const StubRequest&) { return endless(gone); });
  // The sink carries a copy of this pointer, so the use count tells whether the sink still exists.
  auto held = std::make_shared<int>(0);
  std::atomic<int> pieces{0};
  // The status callback is left null: a sink needn't ask for the status.
  StreamSink sink{nullptr, [held, &pieces](std::string_view) {
                    ++pieces;
                    return true;
                  }};
  auto streaming = tasks.spawn(runtime.executor(), stream(make("GET", url("/forever")), std::move(sink)));
  // Waits for a first piece, so that the abort meets an exchange in full flow and not a task that
  // hasn't started.
  ASSERT_TRUE(eventually([&] { return pieces.load() > 0; }));
  streaming.abort();
  // Joining an aborted task throws operation_aborted instead of returning a result, so reaching
  // the line after the join is the failure.
  try {
    (void)rt::block_on(runtime, streaming.join());
    ADD_FAILURE() << "the stream ended by itself";
  } catch (const boost::system::system_error& e) { EXPECT_EQ(e.code(), boost::asio::error::operation_aborted); }
  EXPECT_EQ(held.use_count(), 1) << "the sink is let go before the await ends";
  EXPECT_TRUE(eventually([&] { return gone.load(); }, 30s));

  // A time limit on the await cancels the same way.
  stub.route("GET", "/silent", [&](const StubRequest&) {
    gate.wait(30s);
    return StubReply::json(200, "{}");
  });
  // Here the await does return: with_timeout turns its expiry into an error of kind timeout, the
  // same kind as the request's own limit gives.
  auto limited = rt::block_on(runtime, rt::with_timeout(100ms, send(make("GET", url("/silent")))));
  ASSERT_FALSE(limited.ok());
  EXPECT_EQ(limited.error().kind(), ErrorKind::timeout);
  gate.open();
}

TEST_F(HttpClient, AStopEndsTheExchangeOnEitherDriver) {
  stub.route("GET", "/forever", [&](const StubRequest&) { return endless(gone); });
  stub.route("GET", "/silent", [&](const StubRequest&) {
    gate.wait(30s);
    return StubReply::json(200, "{}");
  });

  // A stream ends as stopped, and its connection is closed.
  auto streamed = std::make_unique<std::stop_source>();
  Request r = make("GET", url("/forever"));
  r.stop = streamed->get_token();
  Seen seen;
  auto streaming = tasks.spawn(runtime.executor(), stream(r, seen.sink()));
  ASSERT_TRUE(eventually([&] { return seen.has_body("data: x"); }));
  streamed->request_stop();
  // A stopped stream is an ok result with `stopped` set, because its sink may already have used
  // what came. A stopped send has no answer to give and fails as cancelled, as the loop below
  // checks.
  auto ended = rt::block_on(runtime, streaming.join());
  ASSERT_TRUE(ended.ok()) << ended.error().to_string();
  EXPECT_TRUE(ended->stopped);
  EXPECT_TRUE(eventually([&] { return gone.load(); }, 30s));

  // A send stopped on a plain thread, or on the runtime, is an error of kind cancelled.
  for (bool blocking : {true, false}) {
    SCOPED_TRACE(blocking ? "blocking" : "runtime");
    auto stop = std::make_unique<std::stop_source>();
    Request silent = make("GET", url("/silent"));
    silent.stop = stop->get_token();
    const std::size_t before = stub.requests().size();
    // The exchange blocks its caller on either driver, so it runs on another thread and leaves
    // this one free to request the stop.
    auto sending = std::async(std::launch::async, [&] { return exchange(silent, blocking); });
    // Waits until the server has the request. Without this the stop could come before the start,
    // which is the separate case at the end.
    ASSERT_TRUE(stub.wait_requests(before + 1));
    stop->request_stop();
    auto got = sending.get();
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().kind(), ErrorKind::cancelled) << got.error().to_string();
  }

  // Stopped before it starts: nothing is sent.
  auto early = std::make_unique<std::stop_source>();
  early->request_stop();
  Request never = make("GET", url("/silent"));
  never.stop = early->get_token();
  const std::size_t before = stub.requests().size();
  // The count is taken before and compared after, so a request sent and then dropped would be
  // noticed.
  auto got = rt::block_on(runtime, send(never));
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().kind(), ErrorKind::cancelled);
  EXPECT_EQ(stub.requests().size(), before);
  gate.open();
}

TEST_F(HttpClient, AChildStartedMeanwhileInheritsNoSocket) {
  // Both exchanges below are answered by this handler, which sends one event and then keeps the
  // connection open until the gate opens. Their sockets therefore exist while the child runs.
  stub.route("GET", "/held", [&](const StubRequest&) {
    return StubReply::sse([&](StubStream& out) {
      out.write("data: open\n\n");
      gate.wait(30s);
    });
  });
  Seen seen;
  // One exchange on each driver, because each has sockets of its own that a child could inherit.
  auto streaming = tasks.spawn(runtime.executor(), stream(make("GET", url("/held")), seen.sink()));
  auto blocking = std::async(std::launch::async, [&] { return send_blocking(make("GET", url("/held"))); });
  ASSERT_TRUE(eventually([&] { return seen.has_body("open") && stub.requests().size() == 2; }));
  // /proc/self is the ls process itself, so the listing shows what it inherited. On Linux a socket
  // appears there as "socket:[number]", and one without close-on-exec would be among them.
  auto listed = sys::run_captured("ls", {"-l", "/proc/self/fd"});
  // Opened before the checks: if an ASSERT returned early with the gate shut, the future from
  // std::async would wait in its destructor for the blocking exchange.
  gate.open();
  ASSERT_TRUE(listed.ok()) << listed.error().to_string();
  EXPECT_EQ(listed->out.find("socket:"), std::string::npos) << listed->out;
  EXPECT_TRUE(blocking.get().ok());
  EXPECT_TRUE(rt::block_on(runtime, streaming.join()).ok());
}

// Another thread may close a descriptor listed before libcurl opens its own, and libcurl be given the
// same number: that descriptor is new all the same.
TEST(HttpDescriptors, ANumberGivenAgainAfterTheListingIsMarkedCloseOnExec) {
  int held[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, held), 0);
  // The listing is taken while held[1] is still open, so its number is in it. A comparison of
  // numbers alone would later take the new descriptor with that number for an old one and pass
  // over it.
  const auto before = sys::http::detail::open_descriptors();
  ::close(held[1]);
  int fresh[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fresh), 0);  // as libcurl opens its wake-up pair
  // The system gives out the lowest free number, so one of the new pair should take the place of
  // held[1]. If none did, the rest wouldn't test the case at all.
  ASSERT_TRUE(fresh[0] == held[1] || fresh[1] == held[1]);
  sys::http::detail::close_on_exec_since(before);
  for (int fd : fresh) {
    EXPECT_NE(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0) << fd;
    ::close(fd);
  }
  ::close(held[0]);
}

// A runtime that ends while an exchange is open closes its connection and leaves nothing behind.
TEST(HttpClientRuntime, EndsWithAnExchangeOpen) {
  std::atomic<bool> gone{false};  // set by the stub's handler, so made before the stub
  HttpStub stub;
  stub.route("GET", "/forever", [&](const StubRequest&) { return endless(gone); });
  std::atomic<int> pieces{0};
  {
    rt::TaskGroup tasks;  // ends after the runtime, which stops its task
    // Declared after the group and so destroyed before it: leaving the scope ends the runtime with
    // the stream still open and neither joined nor aborted.
    rt::Runtime runtime{rt::RuntimeOptions{.workers = 2}};
    StreamSink sink{nullptr, [&pieces](std::string_view) {
                      ++pieces;
                      return true;
                    }};
    auto streaming = tasks.spawn(runtime.executor(), stream(make("GET", stub.origin() + "/forever"), std::move(sink)));
    ASSERT_TRUE(eventually([&] { return pieces.load() > 0; }));
  }
  // The stub outlives the inner scope and can therefore report that the connection was closed when
  // the runtime ended.
  EXPECT_TRUE(eventually([&] { return gone.load(); }, 30s));
}

// ---- TLS with an authority made for the test

struct Key {
  // Makes a fresh P-256 key for each object and frees it in the destructor, so the struct is the
  // single owner and is passed by reference.
  EVP_PKEY* p = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
  ~Key() { EVP_PKEY_free(p); }
};

// Owns an empty certificate that make_cert fills in. It is passed by reference for the same reason
// as Key.
struct Cert {
  X509* x = X509_new();
  ~Cert() { X509_free(x); }
};

// `value` is in OpenSSL's configuration syntax, and `ctx` supplies the certificates that some
// values are computed from. X509_add_ext stores a copy, so the extension is freed here. The ASSERT
// only leaves this helper: the caller goes on, with the failure recorded.
void add_extension(X509* cert, X509V3_CTX* ctx, int nid, const char* value) {
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, ctx, nid, value);
  ASSERT_NE(ext, nullptr) << value;
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// `issuer` null: self-signed.
void make_cert(Cert& cert, const Key& key, const char* name, const Cert* issuer, const Key* issuer_key, bool ca) {
  X509* x = cert.x;
  // Versions count from zero, so 2 means X.509 v3, the one that allows extensions.
  X509_set_version(x, 2);
  // Authority and server certificate get the serials 1 and 2, since one issuer may not use a
  // serial twice.
  ASN1_INTEGER_set(X509_get_serialNumber(x), ca ? 1 : 2);
  // Valid from an hour ago, so that a small clock difference does no harm, until a day from now.
  X509_gmtime_adj(X509_getm_notBefore(x), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x), 86400);
  X509_set_pubkey(x, key.p);
  X509_NAME_add_entry_by_txt(X509_get_subject_name(x), "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(name),
                             -1, -1, 0);
  // A self-signed certificate takes its own subject as issuer, so the subject has to be set before
  // this line.
  X509_set_issuer_name(x, X509_get_subject_name(issuer ? issuer->x : x));
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer ? issuer->x : x, x, nullptr, nullptr, 0);
  add_extension(x, &ctx, NID_basic_constraints, ca ? "critical,CA:TRUE" : "CA:FALSE");
  // "hash" derives the identifier from the public key, which must be in the certificate by now.
  add_extension(x, &ctx, NID_subject_key_identifier, "hash");
  if (ca) add_extension(x, &ctx, NID_key_usage, "critical,keyCertSign,cRLSign");
  if (!ca) add_extension(x, &ctx, NID_subject_alt_name, "IP:127.0.0.1");
  // Signing comes last because the signature covers all the fields above, and a later change would
  // make it invalid. Without an issuer key the certificate signs itself.
  X509_sign(x, issuer_key ? issuer_key->p : key.p, EVP_sha256());
}

std::string pem(X509* x) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, x);
  char* data = nullptr;
  // The pointer leads into the BIO's own memory, so the text is copied out before the BIO is
  // freed.
  long n = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<std::size_t>(n));
  BIO_free(bio);
  return out;
}

// Answers "ok" over TLS on 127.0.0.1, one connection at a time, with a certificate the test authority signed.
class TlsServer {
 public:
  // The context takes its own references to certificate and key. The socket listens before the
  // thread starts, so a client may connect as soon as the constructor returns: the connection
  // waits in the queue until serve accepts it.
  TlsServer(X509* cert, EVP_PKEY* key) {
    ctx_ = SSL_CTX_new(TLS_server_method());
    SSL_CTX_use_certificate(ctx_, cert);
    SSL_CTX_use_PrivateKey(ctx_, key);
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    ::listen(fd_, 16);
    // The port was left zero, which lets the system choose a free one. Only getsockname can tell
    // which, and origin() needs it.
    socklen_t len = sizeof sa;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len);
    port_ = ntohs(sa.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  // The order matters: the flag is set first, so that serve sees it when shutdown wakes its
  // blocked accept. The socket is closed only after the join, as its number could otherwise be
  // given to another file while serve still uses it.
  ~TlsServer() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
    SSL_CTX_free(ctx_);
  }
  std::string origin() const { return "https://127.0.0.1:" + std::to_string(port_); }
  int answered() const { return answered_; }

 private:
  void serve() {
    while (!stop_) {
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      // Goes back to the loop condition, which is how the failed accept after the shutdown ends
      // the thread.
      if (c < 0) continue;
      SSL* ssl = SSL_new(ctx_);
      SSL_set_fd(ssl, c);
      // A client that rejects the certificate breaks off the handshake, so its connection is
      // closed without an answer and isn't counted.
      if (SSL_accept(ssl) == 1) {
        std::string request;
        char buf[4096];
        // The blank line ends the headers. A GET has no body, so nothing more needs to be read.
        while (request.find("\r\n\r\n") == std::string::npos) {
          int n = SSL_read(ssl, buf, sizeof buf);
          if (n <= 0) break;
          request.append(buf, static_cast<std::size_t>(n));
        }
        // The length is that of "ok". "Connection: close" tells the client not to reuse a
        // connection that serves one request.
        const std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok";
        SSL_write(ssl, answer.data(), static_cast<int>(answer.size()));
        ++answered_;
        SSL_shutdown(ssl);
      }
      SSL_free(ssl);
      ::close(c);
    }
  }

  SSL_CTX* ctx_ = nullptr;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> answered_{0};
  std::thread thread_;
};

TEST_F(HttpClient, TlsTrustsTheGivenAuthorityAndNotAnUnknownOne) {
  Key ca_key, server_key;
  Cert ca, server_cert;
  make_cert(ca, ca_key, "qz test authority", nullptr, nullptr, true);
  // Signed with the authority's key, not its own, so a client that trusts only ca.pem can follow
  // the chain to this certificate.
  make_cert(server_cert, server_key, "127.0.0.1", &ca, &ca_key, false);
  ::qz::testing::TempDir dir;
  ::qz::testing::write_file(dir / "ca.pem", pem(ca.x));
  TlsServer server(server_cert.x, server_key.p);

  for (bool blocking : {false, true}) {
    SCOPED_TRACE(blocking ? "blocking" : "runtime");
    Request trusted = make("GET", server.origin() + "/");
    trusted.ca_file = (dir / "ca.pem").string();
    auto got = exchange(trusted, blocking);
    ASSERT_TRUE(got.ok()) << got.error().to_string();
    EXPECT_EQ(got->status, 200);
    EXPECT_EQ(got->body, "ok");

    // The same request without ca_file. The default authorities don't include the one made a
    // moment ago, so verification fails and the exchange ends as `io`.
    auto unknown = exchange(make("GET", server.origin() + "/"), blocking);
    ASSERT_FALSE(unknown.ok());
    EXPECT_EQ(unknown.error().kind(), ErrorKind::io);
  }
  // One answer for the trusted request of each driver. Connections are handled in turn, so each
  // earlier answer has been counted by the time the handshake of the untrusted request is served.
  EXPECT_EQ(server.answered(), 2);
}

}  // namespace
}  // namespace qz::sys::http

namespace qz::sys::http {
namespace {

// A stream hears the length its answer announces before the body, and may end the exchange there.
TEST_F(HttpClient, AStreamHearsTheAnnouncedLength) {
  stub.route("GET", "/sized", [](const StubRequest&) { return StubReply::json(200, std::string(5000, 'x')); });
  for (bool accept : {true, false}) {
    // The callbacks hold these by shared pointer, so the vector and the string stay valid for as
    // long as either the sink or the test needs them.
    auto lengths = std::make_shared<std::vector<std::uint64_t>>();
    auto body = std::make_shared<std::string>();
    StreamSink sink;
    // Returning false ends the exchange before the body, so the same answer is tested once read
    // through and once declined.
    sink.on_length = [lengths, accept](std::uint64_t n) {
      lengths->push_back(n);
      return accept;
    };
    sink.on_piece = [body](std::string piece) {
      *body += piece;
      return true;
    };
    auto ended = rt::block_on(runtime, stream(make("GET", url("/sized")), std::move(sink)));
    ASSERT_TRUE(ended.ok()) << ended.error().to_string();
    // Called exactly once with the 5000 bytes of the Content-Length, whether or not the body is
    // then wanted.
    EXPECT_EQ(*lengths, std::vector<std::uint64_t>{5000});
    EXPECT_EQ(ended->stopped, !accept);
    // A declined answer hands over no bytes at all, even if some had already arrived together with
    // the headers.
    EXPECT_EQ(body->size(), accept ? 5000u : 0u);
  }
}

}  // namespace
}  // namespace qz::sys::http
