// The tests' stand-in HTTP server, driven by libcurl as a real client: routes, overrides, chunked bodies
// both ways, a streamed answer paced by a gate, and the request log.

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <future>

#include "common/http_stub.hpp"

namespace qz::testing {
namespace {

struct Got {
  long status = 0;
  std::string body;
};

// libcurl hands over the body in pieces that are not null-terminated. Returning a count other than
// size * n would make it abort the transfer.
size_t collect(char* data, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

// Sends a GET, or a POST when a body is given. A transport failure fails the test, while an HTTP
// error such as 404 is an ordinary result in `status`.
Got fetch(const std::string& url, const std::string* post = nullptr, bool chunked_upload = false) {
  Got got;
  CURL* c = curl_easy_init();
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &got.body);
  curl_easy_setopt(c, CURLOPT_TIMEOUT, 30L);
  curl_slist* headers = nullptr;
  if (post) {
    // libcurl keeps this pointer without copying and measures the body with strlen, so the string
    // must outlive the transfer and hold no null bytes.
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, post->c_str());
    if (chunked_upload) {
      // With this header libcurl sends the body in chunks and no Content-Length.
      headers = curl_slist_append(headers, "Transfer-Encoding: chunked");
      curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
    }
  }
  EXPECT_EQ(curl_easy_perform(c), CURLE_OK) << url;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &got.status);
  // The handle only points to the list, so it is freed after the transfer; for a null list this
  // does nothing.
  curl_slist_free_all(headers);
  curl_easy_cleanup(c);
  return got;
}

TEST(HttpStub, RoutesOverridesAndLogsRequests) {
  HttpStub stub;
  stub.route("GET", "/v1/models", [](const StubRequest&) { return StubReply::json(200, R"({"data":[]})"); });
  // The trailing slash makes this a prefix route: "/v1/messages" below is answered here.
  stub.route("POST", "/v1/", [](const StubRequest& r) { return StubReply::json(200, "echo:" + r.body); });
  // Added last, so it wins for its path only.
  stub.route("POST", "/v1/messages/count_tokens",
             [](const StubRequest&) { return StubReply::json(429, R"({"error":"slow"})"); });

  // The query takes no part in the matching but stays in the logged target.
  EXPECT_EQ(fetch(stub.origin() + "/v1/models?limit=5").body, R"({"data":[]})");
  std::string big(5000, 'x');  // large enough for curl to ask for 100-continue
  EXPECT_EQ(fetch(stub.origin() + "/v1/messages", &big).body, "echo:" + big);
  std::string small = R"({"a":1})";
  EXPECT_EQ(fetch(stub.origin() + "/v1/messages", &small, true).body, "echo:" + small);
  Got limited = fetch(stub.origin() + "/v1/messages/count_tokens", &small);
  EXPECT_EQ(limited.status, 429);
  EXPECT_EQ(fetch(stub.origin() + "/nowhere").status, 404);

  auto reqs = stub.requests();
  // One entry per fetch, the unmatched "/nowhere" included.
  ASSERT_EQ(reqs.size(), 5u);
  EXPECT_EQ(reqs[0].path(), "/v1/models");
  EXPECT_EQ(reqs[0].target, "/v1/models?limit=5");
  EXPECT_EQ(reqs[1].body, big);
  EXPECT_EQ(reqs[2].body, small);
  // libcurl adds this type to a POST by itself; the lower-case name shows that header lookup
  // ignores case.
  EXPECT_EQ(reqs[2].header("content-type"), "application/x-www-form-urlencoded");
}

TEST(HttpStub, StreamedAnswerWaitsOnItsGate) {
  HttpStub stub;
  StubGate gate;
  stub.route("POST", "/stream", [&](const StubRequest&) {
    return StubReply::sse([&](StubStream& out) {
      out.event("first", R"({"n":1})");
      // Holds the answer half sent, so the client cannot finish before the gate opens.
      gate.wait();
      out.event("", R"({"n":2})");
    });
  });
  std::string body = "{}";
  auto done = std::async(std::launch::async, [&] { return fetch(stub.origin() + "/stream", &body); });
  ASSERT_TRUE(stub.wait_requests(1));
  // A zero wait only samples the state: the request has arrived, yet the fetch is still running.
  EXPECT_EQ(done.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
  gate.open();
  Got got = done.get();
  // An empty event name writes no "event:" line.
  EXPECT_EQ(got.body, "event: first\ndata: {\"n\":1}\n\ndata: {\"n\":2}\n\n");
}

// A client that connects and never finishes its request does not hold up the stub's destruction.
TEST(HttpStub, StopsWithAHalfSentRequestOpen) {
  auto stub = std::make_unique<HttpStub>();
  int c = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(stub->port()));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(c, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  // These 16 bytes are the request line alone; the blank line that ends the headers is never sent,
  // so the stub is left expecting more.
  ASSERT_GT(::send(c, "GET / HTTP/1.1\r\n", 16, 0), 0);
  // Destroyed while the client socket is still open. Closing it first would end the connection and
  // prove nothing.
  stub.reset();
  ::close(c);
}

}  // namespace
}  // namespace qz::testing
