// A folder's event stream that lags behind the turn's `POST /session/{id}/message`, against a scripted
// stand-in of OpenCode's HTTP API: on a loaded machine the real server answers the POST with the whole
// message before its stream has told any of it. The turn that the answer ends still holds the reply, and the
// stream's late events for the same parts announce nothing again; a stream that opens only after the turn is
// done leaves the turn to its answer.

#include <gtest/gtest.h>

#include <optional>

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

// The chat "ses_1" on the stand-in with nothing waiting on the user: `caught_up` opens at its stream's
// catch-up's last step before the turn's end. Each test routes the stream and the turn's POST itself.
class OpencodeLaggingStream : public ::testing::Test {
 protected:
  OpencodeLaggingStream() {
    stub.route("GET", "/session/", [](const StubRequest&) { return StubReply::json(200, R"({"id":"ses_1"})"); });
    stub.route("GET", "/permission", [](const StubRequest&) { return StubReply::json(200, "[]"); });
    stub.route("GET", "/question", [this](const StubRequest&) {
      caught_up.open();
      return StubReply::json(200, "[]");
    });
  }

  void open_chat() {
    Options opts;
    opts.idle_grace = 50ms;  // how long an answered POST waits for the stream's idle report
    auto made = testing::stubbed_chat(runtime, stub.origin(), opts);
    server = made.server;
    session = made.session;
    log.emplace(std::move(made.events));
    handle = std::make_shared<OpencodeHandle>();
    handle->session = session;
    handle->server = server;
    adapter.emplace(server);
  }

  Result<std::string> prompt() {
    return rt::block_on(runtime,
                        adapter->prompt(handle, {protocol::items::ContentBlock{protocol::items::TextBlock{"hi"}}}));
  }

  void TearDown() override {
    finished.open();
    if (server) server->end_streams();
    adapter.reset();
    handle.reset();
    session.reset();
    server.reset();
    runtime.shutdown();
  }

  rt::Runtime runtime{rt::RuntimeOptions{.workers = 2}};
  HttpStub stub;
  StubGate caught_up, finished;
  std::shared_ptr<OpencodeServer> server;
  std::shared_ptr<SessionCtx> session;
  std::optional<EventLog> log;
  std::shared_ptr<OpencodeHandle> handle;
  std::optional<OpencodeAdapter> adapter;
};

TEST_F(OpencodeLaggingStream, ATurnEndedByItsAnswerHoldsTheAnswersPartsOnce) {
  StubGate ended;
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
  stub.route("POST", "/session/ses_1/message", [&](const StubRequest&) {
    return StubReply::json(
        200,
        std::string(
            R"({"info":{"id":"msg_a","role":"assistant","sessionID":"ses_1","tokens":{"input":10,"output":5,"reasoning":0,"cache":{"read":0,"write":0}}},"parts":[)") +
            R"({"id":"prt_s","messageID":"msg_a","sessionID":"ses_1","type":"step-start"},)" + kTextPart + "," +
            kToolPart + "]}");
  });
  open_chat();
  ensure_event_supervisor(server, "/w");
  ASSERT_TRUE(caught_up.wait(20s));

  auto prompted = prompt();
  ASSERT_TRUE(prompted.ok()) << prompted.error().to_string();
  auto seen = log->until(runtime, "\"turn_completed\"", 20s);
  ended.open();
  auto later = log->drain(runtime, 300ms);
  seen.insert(seen.end(), later.begin(), later.end());
  const auto all = EventLog::joined(seen);
  const auto completed = index_of(seen, "\"turn_completed\"");
  ASSERT_NE(completed, seen.size()) << all;
  const auto text = index_of(seen, R"("item_completed","item_id":"prt_t")");
  ASSERT_LT(text, completed) << all;
  EXPECT_LT(index_of(seen, R"("item_completed","item_id":"prt_r")"), completed) << all;
  EXPECT_NE(seen[text].find("the reply"), std::string::npos) << all;
  EXPECT_NE(seen[completed].find(R"("input":10)"), std::string::npos) << all;
  for (const char* id : {"prt_t", "prt_r"}) {
    EXPECT_EQ(count_with(seen, std::string(R"("item_started","item_id":")") + id + "\""), 1u) << id << all;
    EXPECT_EQ(count_with(seen, std::string(R"("item_completed","item_id":")") + id + "\""), 1u) << id << all;
  }
  EXPECT_EQ(count_with(seen, "\"turn_completed\""), 1u) << all;
}

// The folder's first stream opens only after the turn is done on the server and long after it began (a
// loaded machine): the stream's catch-up finds the chat idle, but the turn's POST, still unanswered, holds
// its reply. The answer ends the turn, with its parts.
TEST_F(OpencodeLaggingStream, AStreamOpenedLateLeavesTheTurnToItsUnansweredPost) {
  StubGate answer;
  stub.route("GET", "/event", [&](const StubRequest&) {
    return StubReply::sse([&](StubStream& out) {
      out.event("", R"({"type":"server.connected","properties":{}})");
      finished.wait(20s);
    });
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
  open_chat();
  auto prompted = prompt();
  ASSERT_TRUE(prompted.ok()) << prompted.error().to_string();
  {
    std::lock_guard l(session->m);
    session->turn_started_at = rt::Clock::now() - std::chrono::minutes(1);  // long begun
  }
  ensure_event_supervisor(server, "/w");
  ASSERT_TRUE(caught_up.wait(20s));
  auto seen = log->drain(runtime, 300ms);  // the catch-up's own steps are through
  answer.open();
  auto rest = log->until(runtime, "\"turn_completed\"", 20s);
  seen.insert(seen.end(), rest.begin(), rest.end());
  const auto all = EventLog::joined(seen);
  const auto completed = index_of(seen, "\"turn_completed\"");
  ASSERT_NE(completed, seen.size()) << all;
  EXPECT_LT(index_of(seen, R"("item_completed","item_id":"prt_t")"), completed) << all;
  EXPECT_EQ(count_with(seen, "\"turn_completed\""), 1u) << all;
}

}  // namespace
}  // namespace qz::adapters::agents::opencode::adapter
