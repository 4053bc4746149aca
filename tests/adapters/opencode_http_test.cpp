// The OpenCode HTTP client against a scripted loopback server: how answers are read, how ids and folders
// reach the request line, time limits, and the event stream's open, chunks, error status and stop.

#include <gtest/gtest.h>

#include <thread>

#include "adapters/agents/opencode/http.hpp"
#include "adapters/agents/opencode/routes.hpp"
#include "common/http_stub.hpp"
#include "common/proc_helpers.hpp"
#include "support/json/json.hpp"
#include "support/rt/rt.hpp"

namespace qz::adapters::agents::opencode::http {
namespace {

using namespace std::chrono_literals;
using ::qz::testing::HttpStub;
using ::qz::testing::StubReply;
using ::qz::testing::StubRequest;

// The client and the reader split the work: send_blocking succeeds for whatever reply comes back,
// and json_or_err then judges status and body. An empty body with a success status reads as JSON
// null, while an error status keeps the body's text in the message.
TEST(OpencodeHttp, AnswersAreReadByOneRule) {
  HttpStub stub;
  struct Case {
    std::string name;
    StubReply reply;
    std::string result;  // JSON text, or the error's full text
  };
  std::vector<Case> cases = {
      {"json", StubReply::json(200, R"({"id":"x"})"), R"({"id":"x"})"},
      {"no content", StubReply{204, {}, "", {}}, "null"},
      {"empty 200", StubReply{200, {}, "", {}}, "null"},
      {"404 keeps the body", StubReply::json(404, R"({"name":"NotFound"})"),
       R"(GET /session/{id} failed: HTTP 404 Not Found: {"name":"NotFound"})"},
      {"odd status", StubReply::json(599, "x"), "GET /session/{id} failed: HTTP 599 <unknown status code>: x"},
      {"not json", StubReply{200, {}, "<html>", {}}, "parsing GET /session/{id} response: <html>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The same path is routed again for each case, so the newest registration must win. The reply
    // is copied into the handler because the stub is declared before the table and outlives it.
    stub.route("GET", "/session/", [r = c.reply](const StubRequest&) { return r; });
    Client client(stub.origin());
    auto got = client.send_blocking(routes::session("ses_1", "/w"));
    // This holds for the 404 and 599 cases too: an error status is not yet an error here.
    ASSERT_TRUE(got.ok()) << got.error().to_string();
    auto v = json_or_err(got.value(), "GET /session/{id}");
    std::string text = v.ok() ? json::dump(v.value()) : v.error().to_string();
    // Only as many characters as the case gives are compared, so an error may go on after them, as
    // a parse failure may with its own details.
    EXPECT_EQ(text.substr(0, c.result.size()), c.result);
  }
  // A list answer that is not an array is an empty list.
  EXPECT_TRUE(elements(json::Value()).empty());
  EXPECT_EQ(elements(json::parse("[1,2]").value()).size(), 2u);
}

TEST(OpencodeHttp, IdsArePercentEncodedPerSegmentAndFoldersFormEncoded) {
  HttpStub stub;
  stub.route("POST", "/", [](const StubRequest&) { return StubReply::json(200, "{}"); });
  Client client(stub.origin());
  auto sent = client.send_blocking(
      routes::permission_reply("../../session/x?y=1#z", "/w/a b&c=d", json::parse(R"({"reply":"once"})").value()));
  ASSERT_TRUE(sent.ok()) << sent.error().to_string();
  auto req = stub.requests().back();
  // Slashes, "?", "=" and "#" in the id are escaped, so it stays one path segment and cannot reach
  // /session/ or start a query. In the folder a space becomes "+" and "&" becomes %26, which keeps
  // it one parameter.
  EXPECT_EQ(req.target, "/permission/..%2F..%2Fsession%2Fx%3Fy%3D1%23z/reply?directory=%2Fw%2Fa+b%26c%3Dd");
  EXPECT_EQ(req.header("content-type"), "application/json");
  EXPECT_EQ(req.body, R"({"reply":"once"})");
  // A bodiless POST sends nothing, and no JSON type.
  ASSERT_TRUE(client.send_blocking(routes::abort_session("s", "/w")).ok());
  EXPECT_EQ(stub.requests().back().body, "");
  EXPECT_EQ(stub.requests().back().header("content-type").find("json"), std::string::npos);
}

TEST(OpencodeHttp, TimeLimitAndRefusedConnectionCarryTheLabel) {
  HttpStub stub;
  ::qz::testing::StubGate gate;
  // The handler holds its answer far longer than the 200ms limit set below, so the limit is what
  // ends the request.
  stub.route("GET", "/session/", [&](const StubRequest&) {
    gate.wait(5s);
    return StubReply::json(200, "[]");
  });
  Client client(stub.origin());
  auto req = routes::session("s", "/w");
  req.timeout = 200ms;
  auto slow = client.send_blocking(req);
  // Opened before the assertions, since a failed one returns at once and would leave the handler
  // waiting out its 5 seconds.
  gate.open();
  ASSERT_FALSE(slow.ok());
  EXPECT_EQ(slow.error().kind(), ErrorKind::timeout);
  // The label holds the route's {id} placeholder, not the id "s" that was sent.
  EXPECT_EQ(slow.error().contexts().front(), "GET /session/{id}");

  Client nobody("http://127.0.0.1:9");
  auto refused = nobody.send_blocking(routes::config("/w"));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().contexts().front(), "GET /config");
}

TEST(OpencodeHttp, EventStreamOpensStreamsAndStops) {
  HttpStub stub;
  ::qz::testing::StubGate done;
  // One event goes out and then the connection stays open, so the stream cannot end by the server
  // closing it.
  stub.route("GET", "/event", [&](const StubRequest&) {
    return StubReply::sse([&](::qz::testing::StubStream& out) {
      out.event("", R"({"type":"server.connected"})");
      done.wait(10s);
    });
  });
  Client client(stub.origin());
  rt::Runtime runtime{rt::RuntimeOptions{.workers = 2}};
  std::stop_source stop;
  std::atomic<int> opened{0};
  std::string body;
  std::mutex m;
  // The call returns only once the stream is over, so it needs a thread of its own while this one
  // watches and stops it.
  std::thread t([&] {
    auto r = rt::block_on(runtime, client.stream(
                                       {"event"}, {{"directory", "/w"}}, 2s, [&] { ++opened; },
                                       [&](std::string_view chunk) {
                                         // Chunks arrive on another thread than the one that polls
                                         // the text, so both sides take the lock.
                                         std::lock_guard l(m);
                                         body.append(chunk);
                                         return true;
                                       },
                                       stop.get_token()));
    // Being stopped counts as a normal end, not as an error.
    EXPECT_TRUE(r.ok()) << r.error().to_string();
  });
  // Stopping only after the event has arrived proves that the stream was open. The search runs
  // over all the text so far, as an event may be split between chunks.
  ASSERT_TRUE(::qz::testing::eventually([&] {
    std::lock_guard l(m);
    return body.find("server.connected") != std::string::npos;
  }));
  stop.request_stop();
  // The join comes before the gate opens, so the stop request has to end the stream while the
  // server still holds it.
  t.join();
  done.open();
  EXPECT_EQ(opened.load(), 1);
  EXPECT_EQ(stub.requests().front().target, "/event?directory=%2Fw");

  // An error status fails without opening.
  stub.route("GET", "/event", [](const StubRequest&) { return StubReply::json(500, "down"); });
  // The counter is shared with the first stream, so it goes back to zero before the failing one.
  opened = 0;
  auto failed = rt::block_on(
      runtime, client.stream(
                   {"event"}, {}, 2s, [&] { ++opened; }, [](std::string_view) { return true; }, std::stop_token()));
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().to_string(),
            "opencode GET /event returned an error status: GET /event failed: HTTP 500 Internal Server Error: down");
  EXPECT_EQ(opened.load(), 0);
}

}  // namespace
}  // namespace qz::adapters::agents::opencode::http
