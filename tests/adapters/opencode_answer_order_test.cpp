// A question answered while the reply to our answer is slow to come back, against a scripted stand-in of
// OpenCode's HTTP API (the real server's reply is too quick to hold): the stream's event for the answer
// resolves the approval in the stream's order, before what the turn goes on to, once, with whose answer it
// was.

#include <gtest/gtest.h>

#include <future>

#include "adapters/agents/opencode/adapter.hpp"
#include "adapters/agents/opencode/shared.hpp"
#include "adapters/opencode_stub_chat.hpp"
#include "adapters/claude_support.hpp"
#include "common/http_stub.hpp"
#include "support/json/json.hpp"
#include "support/rt/rt.hpp"

namespace qz::adapters::agents::opencode::adapter {
namespace {

using namespace std::chrono_literals;
namespace ap = protocol::approvals;
using claude::testing::count_with;
using claude::testing::EventLog;
using ::qz::testing::HttpStub;
using ::qz::testing::StubGate;
using ::qz::testing::StubReply;
using ::qz::testing::StubRequest;
using ::qz::testing::StubStream;
using testing::index_of;

TEST(OpencodeAnswerOrder, TheStreamsEventResolvesTheQuestionBeforeTheTurnGoesOn) {
  struct Case {
    const char* name;
    const char* replied_answers;  // what the stream says was answered
    int reply_status;             // the server's reply to our answer
    const char* summary;
  };
  const Case cases[] = {
      {"the server's echo of ours", R"([["B"]])", 200, "allow-once"},
      {"another front end's answer first", R"([["A"]])", 404, "external:answered"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    rt::Runtime runtime{rt::RuntimeOptions{.workers = 2}};
    HttpStub stub;
    StubGate reconciled, posted, release, finished;
    stub.route("GET", "/event", [&](const StubRequest&) {
      return StubReply::sse([&](StubStream& out) {
        out.event("", R"({"type":"server.connected","properties":{}})");
        reconciled.wait(20s);
        out.event(
            "",
            R"({"type":"question.asked","properties":{"id":"que_1","sessionID":"ses_1","questions":[{"question":"Which one?","header":"Pick","options":[{"label":"A","description":"first"},{"label":"B","description":"second"}]}]}})");
        posted.wait(20s);
        out.event(
            "", std::string(
                    R"({"type":"question.replied","properties":{"sessionID":"ses_1","requestID":"que_1","answers":)") +
                    c.replied_answers + "}}");
        out.event(
            "",
            R"({"type":"message.updated","properties":{"info":{"id":"msg_1","role":"assistant","sessionID":"ses_1"}}})");
        out.event(
            "",
            R"({"type":"message.part.updated","properties":{"part":{"id":"prt_1","messageID":"msg_1","sessionID":"ses_1","type":"text","text":"you chose","time":{"start":1,"end":2}}}})");
        out.event("", R"({"type":"session.idle","properties":{"sessionID":"ses_1"}})");
        finished.wait(20s);
      });
    });
    stub.route("GET", "/session/", [](const StubRequest&) { return StubReply::json(200, R"({"id":"ses_1"})"); });
    stub.route("GET", "/permission", [](const StubRequest&) { return StubReply::json(200, "[]"); });
    stub.route("GET", "/question", [](const StubRequest&) { return StubReply::json(200, "[]"); });
    stub.route("GET", "/session/status", [&](const StubRequest&) {
      reconciled.open();  // the last step of the stream's reconciliation
      return StubReply::json(200, R"({"ses_1":{"type":"busy"}})");
    });
    stub.route("POST", "/question/que_1/reply", [&](const StubRequest&) {
      posted.open();
      release.wait(20s);
      return c.reply_status == 200 ? StubReply::json(200, "true")
                                   : StubReply::json(404, R"({"name":"NotFoundError","data":{}})");
    });

    auto [server, s, events] = testing::stubbed_chat(runtime, stub.origin());
    s->current_turn = "t-1";
    EventLog log(std::move(events));
    auto h = std::make_shared<OpencodeHandle>();
    h->session = s;
    h->server = server;
    OpencodeAdapter adapter(server);
    ensure_event_supervisor(server, "/w");

    auto asked = log.until(runtime, "\"approval_requested\"", 20s);
    ASSERT_FALSE(asked.empty());
    const auto& req = asked.back();
    auto at = req.find("\"id\":\"a-");
    ASSERT_NE(at, std::string::npos) << req;
    std::string id = req.substr(at + 6, req.find('"', at + 6) - at - 6);
    ap::ApprovalDecision choice =
        ap::Allow{ap::OnceScope{}, json::parse(R"({"answers":{"0":{"selected":["B"]}}})").value()};
    auto answering =
        std::async(std::launch::async, [&] { return rt::block_on(runtime, adapter.respond(h, id, choice)); });

    // The turn ends while our answer's reply is still held.
    auto rest = log.until(runtime, "\"turn_completed\"", 20s);
    release.open();
    auto r = answering.get();
    EXPECT_TRUE(r.ok()) << r.error().to_string();
    auto later = log.drain(runtime, 300ms);
    rest.insert(rest.end(), later.begin(), later.end());
    auto all = EventLog::joined(rest);
    EXPECT_EQ(count_with(rest, "\"approval_resolved\""), 1u) << all;
    EXPECT_EQ(count_with(rest, R"("decision_summary":")" + std::string(c.summary) + "\""), 1u) << all;
    auto resolved = index_of(rest, "\"approval_resolved\"");
    auto running = index_of(rest, R"({"type":"state_changed","state":"running"})");
    EXPECT_LT(resolved, running) << all;
    EXPECT_LT(running, index_of(rest, R"("item_completed","item_id":"prt_1")")) << all;
    EXPECT_LT(running, index_of(rest, "\"turn_completed\"")) << all;

    finished.open();
    server->end_streams();
    h.reset();
    server.reset();
    runtime.shutdown();
  }
}

}  // namespace
}  // namespace qz::adapters::agents::opencode::adapter
