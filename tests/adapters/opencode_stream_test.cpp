// One folder's event stream against a scripted stand-in of OpenCode's HTTP API: events keep stream order
// when some of them wait for a request to the server while more arrive, and a server dropped mid-stream
// stops its reader.

#include <gtest/gtest.h>

#include <atomic>

#include "adapters/agents/opencode/shared.hpp"
#include "adapters/claude_support.hpp"
#include "common/http_stub.hpp"
#include "support/rt/rt.hpp"

namespace qz::adapters::agents::opencode::adapter {
namespace {

using namespace std::chrono_literals;
using ::qz::testing::HttpStub;
using ::qz::testing::StubGate;
using ::qz::testing::StubReply;
using ::qz::testing::StubRequest;
using ::qz::testing::StubStream;
using claude::testing::EventLog;

std::string delta(const std::string& session, int n) {
  return R"(data: {"type":"message.part.delta","properties":{"sessionID":")" + session +
         R"(","messageID":"msg_1","partID":"prt_x","field":"text","delta":"d)" + std::to_string(n) + "\"}}\n\n";
}

std::string task_call(const std::string& part) {
  return R"(data: {"type":"message.part.updated","properties":{"part":{"id":")" + part +
         R"(","messageID":"msg_1","sessionID":"ses_1","type":"tool","tool":"task","state":{"status":"pending","input":{}}}}})"
         "\n\n";
}

// What a chat's events say, one short line each: a delta's text or the started item's id and label.
std::string gist(const std::string& event) {
  auto at = event.find(R"("text":")");
  if (event.find("\"item_delta\"") != std::string::npos && at != std::string::npos)
    return event.substr(at + 8, event.find('"', at + 8) - at - 8);
  if (event.find("\"item_started\"") != std::string::npos) {
    auto id = event.find(R"("item_id":")");
    auto label = event.find(R"("task_label":")");
    return event.substr(id + 11, event.find('"', id + 11) - id - 11) + "/" +
           (label == std::string::npos ? "?" : event.substr(label + 14, event.find('"', label + 14) - label - 14));
  }
  return event;
}

TEST(OpencodeStream, EventsKeepStreamOrderWhileLookupsWait) {
  rt::Runtime runtime{rt::RuntimeOptions{.workers = 2}};
  HttpStub stub;
  StubGate written;  // everything up to the last part is on the wire
  StubGate more;     // the test saw the second lookup's answer
  StubGate finished;
  stub.route("GET", "/event", [&](const StubRequest&) {
    return StubReply::sse([&](StubStream& out) {
      out.write("data: {\"type\":\"server.connected\",\"properties\":{}}\n\n");
      // A lookup in the middle of one chunk, events for both chats and an unknown one around it; then more
      // chunks while it waits; then a second lookup.
      std::string first;
      for (int n = 0; n < 40; ++n) first += delta(n % 2 == 0 ? "ses_1" : "ses_2", n);
      first += task_call("prt_t1") + delta("ses_9", -1);
      for (int n = 40; n < 80; ++n) first += delta(n % 2 == 0 ? "ses_1" : "ses_2", n);
      out.write(first);
      for (int n = 80; n < 120; ++n) out.write(delta(n % 2 == 0 ? "ses_1" : "ses_2", n));
      out.write(task_call("prt_t2") + delta("ses_1", 120) + delta("ses_2", 121));
      written.open();
      more.wait(20s);
      // After both lookups: handled by whichever side has the stream by then, still in order.
      std::string last;
      for (int n = 122; n < 160; ++n) last += delta(n % 2 == 0 ? "ses_1" : "ses_2", n);
      out.write(last + delta("ses_1", 999));
      finished.wait(20s);
    });
  });
  std::atomic<int> lookups{0};
  stub.route("GET", "/session", [&](const StubRequest& r) {
    if (r.path() != "/session") return StubReply::json(404, "{}");  // reconciliation's, not a lookup
    // The first answer waits until the rest is on the wire, so those events queue behind it.
    if (++lookups == 1) written.wait(20s);
    return StubReply::json(200, R"j([
      {"id":"ses_b","parentID":"ses_1","title":"Second (@explore subagent)","agent":"explore","time":{"created":2000}},
      {"id":"ses_a","parentID":"ses_1","title":"First (@general subagent)","agent":"general","time":{"created":1000}}])j");
  });
  auto server = std::make_shared<OpencodeServer>(Options{}, runtime.executor());
  server->client = http::Client(stub.origin());
  std::vector<std::unique_ptr<EventLog>> logs;
  for (const char* id : {"ses_1", "ses_2"}) {
    auto s = std::make_shared<SessionCtx>(std::string("s-") + id, id, "/w");
    logs.push_back(std::make_unique<EventLog>(std::move(*s->receiver)));
    s->receiver.reset();
    server->sessions[id] = s;
  }
  ensure_event_supervisor(server, "/w");

  auto one = logs[0]->until(runtime, "\"prt_t2\"", 20s);
  more.open();
  auto rest = logs[0]->until(runtime, "\"d999\"", 20s);
  one.insert(one.end(), rest.begin(), rest.end());
  auto two = logs[1]->until(runtime, "\"d159\"", 20s);
  finished.open();

  std::vector<std::string> want_one, want_two;
  for (int n = 0; n < 160; ++n) {
    if (n == 40) want_one.push_back("prt_t1/First");
    if (n == 120) want_one.push_back("prt_t2/Second");
    (n % 2 == 0 ? want_one : want_two).push_back("d" + std::to_string(n));
  }
  want_one.push_back("d999");
  std::vector<std::string> got_one, got_two;
  for (const auto& e : one) got_one.push_back(gist(e));
  for (const auto& e : two) got_two.push_back(gist(e));
  EXPECT_EQ(got_one, want_one);
  EXPECT_EQ(got_two, want_two);
  EXPECT_EQ(lookups.load(), 2);
  server->end_streams();
  server.reset();
  runtime.shutdown();
}

TEST(OpencodeStream, AServerDroppedMidStreamStopsItsReader) {
  rt::Runtime runtime{rt::RuntimeOptions{.workers = 2}};
  HttpStub stub;
  std::atomic<bool> client_gone{false};
  StubGate writer_done;
  stub.route("GET", "/event", [&](const StubRequest&) {
    return StubReply::sse([&](StubStream& out) {
      // Events until the reader hangs up.
      for (int n = 0; out.write(delta("ses_1", n)); ++n) {
      }
      client_gone = true;
      writer_done.open();
    });
  });
  auto server = std::make_shared<OpencodeServer>(Options{}, runtime.executor());
  server->client = http::Client(stub.origin());
  auto s = std::make_shared<SessionCtx>("s-1", "ses_1", "/w");
  EventLog log(std::move(*s->receiver));
  s->receiver.reset();
  server->sessions["ses_1"] = s;
  ensure_event_supervisor(server, "/w");
  log.until(runtime, "\"d100\"", 20s);
  // The last reference goes while the reader is busy with its chunks: it must stop without using the
  // server again, and the teardown must not wait for it.
  auto before = std::chrono::steady_clock::now();
  server.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - before, 2s);
  EXPECT_TRUE(writer_done.wait(20s));
  EXPECT_TRUE(client_gone.load());
  runtime.shutdown();
}

}  // namespace
}  // namespace qz::adapters::agents::opencode::adapter
