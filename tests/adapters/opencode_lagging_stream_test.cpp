// A folder's event stream that lags behind the turn's `POST /session/{id}/message`, against a scripted
// stand-in of OpenCode's HTTP API: on a loaded machine the real server answers the POST with the whole
// message before its stream has told any of it. The turn that the answer ends still holds the reply, and the
// stream's late events for the same parts announce nothing again.

#include <gtest/gtest.h>

#include "adapters/agents/opencode/adapter.hpp"
#include "adapters/agents/opencode/shared.hpp"
#include "adapters/claude_support.hpp"
#include "adapters/opencode_stub_chat.hpp"
#include "common/http_stub.hpp"
#include "support/rt/rt.hpp"

namespace qz::adapters::agents::opencode::adapter {
namespace {

using namespace std::chrono_literals;
using claude::testing::count_with;
using claude::testing::EventLog;
using ::qz::testing::HttpStub;
using ::qz::testing::StubGate;
using ::qz::testing::StubReply;
using ::qz::testing::StubRequest;
using ::qz::testing::StubStream;
using testing::index_of;

constexpr const char* kTextPart =
    R"({"id":"prt_t","messageID":"msg_a","sessionID":"ses_1","type":"text","text":"the reply","time":{"start":1,"end":2}})";
constexpr const char* kToolPart =
    R"({"id":"prt_r","messageID":"msg_a","sessionID":"ses_1","type":"tool","tool":"read","callID":"c1","state":{"status":"completed","input":{"filePath":"/w/a.txt"},"output":"old","title":"a.txt","time":{"start":1,"end":2}}})";

TEST(OpencodeLaggingStream, ATurnEndedByItsAnswerHoldsTheAnswersPartsOnce) {
  rt::Runtime runtime{rt::RuntimeOptions{.workers = 2}};
  HttpStub stub;
  StubGate reconciled, ended, finished;
  stub.route("GET", "/event", [&](const StubRequest&) {
    return StubReply::sse([&](StubStream& out) {
      out.event("", R"({"type":"server.connected","properties":{}})");
      // Nothing of the turn until the daemon has ended it.
      ended.wait(20s);
      out.event("", std::string(R"({"type":"message.part.updated","properties":{"part":)") + kTextPart + "}}");
      out.event("", std::string(R"({"type":"message.part.updated","properties":{"part":)") + kToolPart + "}}");
      out.event("", R"({"type":"session.idle","properties":{"sessionID":"ses_1"}})");
      finished.wait(20s);
    });
  });
  stub.route("GET", "/session/", [](const StubRequest&) { return StubReply::json(200, R"({"id":"ses_1"})"); });
  stub.route("GET", "/permission", [](const StubRequest&) { return StubReply::json(200, "[]"); });
  stub.route("GET", "/question", [&](const StubRequest&) {
    reconciled.open();  // the stream's reconciliation asks nothing more of an idle chat
    return StubReply::json(200, "[]");
  });
  stub.route("POST", "/session/ses_1/message", [&](const StubRequest&) {
    return StubReply::json(
        200,
        std::string(
            R"({"info":{"id":"msg_a","role":"assistant","sessionID":"ses_1","tokens":{"input":10,"output":5,"reasoning":0,"cache":{"read":0,"write":0}}},"parts":[)") +
            R"({"id":"prt_s","messageID":"msg_a","sessionID":"ses_1","type":"step-start"},)" + kTextPart + "," +
            kToolPart + "]}");
  });

  Options opts;
  opts.idle_grace = 50ms;  // how long the answer waits for the stream's idle report
  auto [server, s, events] = testing::stubbed_chat(runtime, stub.origin(), opts);
  EventLog log(std::move(events));
  auto h = std::make_shared<OpencodeHandle>();
  h->session = s;
  h->server = server;
  OpencodeAdapter adapter(server);
  ensure_event_supervisor(server, "/w");
  ASSERT_TRUE(reconciled.wait(20s));

  auto prompted =
      rt::block_on(runtime, adapter.prompt(h, {protocol::items::ContentBlock{protocol::items::TextBlock{"hi"}}}));
  ASSERT_TRUE(prompted.ok()) << prompted.error().to_string();
  auto seen = log.until(runtime, "\"turn_completed\"", 20s);
  ended.open();
  auto later = log.drain(runtime, 300ms);
  seen.insert(seen.end(), later.begin(), later.end());
  const auto all = EventLog::joined(seen);
  const auto completed = index_of(seen, "\"turn_completed\"");
  ASSERT_NE(completed, seen.size()) << all;
  EXPECT_LT(index_of(seen, R"("item_completed","item_id":"prt_t")"), completed) << all;
  EXPECT_LT(index_of(seen, R"("item_completed","item_id":"prt_r")"), completed) << all;
  EXPECT_NE(seen[index_of(seen, R"("item_completed","item_id":"prt_t")")].find("the reply"), std::string::npos) << all;
  EXPECT_NE(seen[completed].find(R"("input":10)"), std::string::npos) << all;
  for (const char* id : {"prt_t", "prt_r"}) {
    EXPECT_EQ(count_with(seen, std::string(R"("item_started","item_id":")") + id + "\""), 1u) << id << all;
    EXPECT_EQ(count_with(seen, std::string(R"("item_completed","item_id":")") + id + "\""), 1u) << id << all;
  }
  EXPECT_EQ(count_with(seen, "\"turn_completed\""), 1u) << all;

  finished.open();
  server->end_streams();
  h.reset();
  server.reset();
  runtime.shutdown();
}

// The folder's first stream opens only after the turn is done on the server and long after it began (a
// loaded machine): the stream's catch-up finds the chat idle, but the turn's POST, still unanswered, holds
// its reply. The answer ends the turn, with its parts.
TEST(OpencodeLaggingStream, AStreamOpenedLateLeavesTheTurnToItsUnansweredPost) {
  rt::Runtime runtime{rt::RuntimeOptions{.workers = 2}};
  HttpStub stub;
  StubGate questions_asked, answer, finished;
  stub.route("GET", "/event", [&](const StubRequest&) {
    return StubReply::sse([&](StubStream& out) {
      out.event("", R"({"type":"server.connected","properties":{}})");
      finished.wait(20s);
    });
  });
  stub.route("GET", "/session/", [](const StubRequest&) { return StubReply::json(200, R"({"id":"ses_1"})"); });
  stub.route("GET", "/permission", [](const StubRequest&) { return StubReply::json(200, "[]"); });
  stub.route("GET", "/question", [&](const StubRequest&) {
    questions_asked.open();  // the catch-up's last step before the turn's end
    return StubReply::json(200, "[]");
  });
  stub.route("GET", "/session/status", [](const StubRequest&) {
    return StubReply::json(200, "{}");  // idle: the turn is done on the server
  });
  stub.route("POST", "/session/ses_1/message", [&](const StubRequest&) {
    answer.wait(20s);
    return StubReply::json(
        200,
        std::string(R"({"info":{"id":"msg_a","role":"assistant","sessionID":"ses_1"},"parts":[)") + kTextPart + "]}");
  });

  Options opts;
  opts.idle_grace = 50ms;
  auto [server, s, events] = testing::stubbed_chat(runtime, stub.origin(), opts);
  EventLog log(std::move(events));
  auto h = std::make_shared<OpencodeHandle>();
  h->session = s;
  h->server = server;
  OpencodeAdapter adapter(server);
  auto prompted =
      rt::block_on(runtime, adapter.prompt(h, {protocol::items::ContentBlock{protocol::items::TextBlock{"hi"}}}));
  ASSERT_TRUE(prompted.ok()) << prompted.error().to_string();
  {
    std::lock_guard l(s->m);
    s->turn_started_at = rt::Clock::now() - std::chrono::minutes(1);  // long begun
  }
  ensure_event_supervisor(server, "/w");
  ASSERT_TRUE(questions_asked.wait(20s));
  auto before = log.drain(runtime, 300ms);  // the catch-up's own steps are through
  answer.open();
  auto seen = log.until(runtime, "\"turn_completed\"", 20s);
  seen.insert(seen.begin(), before.begin(), before.end());
  const auto all = EventLog::joined(seen);
  const auto completed = index_of(seen, "\"turn_completed\"");
  ASSERT_NE(completed, seen.size()) << all;
  EXPECT_LT(index_of(seen, R"("item_completed","item_id":"prt_t")"), completed) << all;
  EXPECT_EQ(count_with(seen, "\"turn_completed\""), 1u) << all;

  finished.open();
  server->end_streams();
  h.reset();
  server.reset();
  runtime.shutdown();
}

}  // namespace
}  // namespace qz::adapters::agents::opencode::adapter
