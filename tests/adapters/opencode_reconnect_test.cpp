// A folder's event stream lost and opened again, against a scripted stand-in of OpenCode's HTTP API (the
// real server cannot be made to drop its stream): what the stream carried is announced once, what was
// missed while it was down is caught up by reconciliation, and nothing is announced twice.

#include <gtest/gtest.h>

#include <atomic>

#include "adapters/agents/opencode/adapter.hpp"
#include "adapters/agents/opencode/shared.hpp"
#include "adapters/claude_support.hpp"
#include "adapters/opencode_stub_chat.hpp"
#include "common/http_stub.hpp"
#include "common/proc_helpers.hpp"
#include "support/rt/rt.hpp"

namespace qz::adapters::agents::opencode::adapter {
namespace {

using namespace std::chrono_literals;
using claude::testing::count_with;
using claude::testing::EventLog;
using ::qz::testing::HttpStub;
using ::qz::testing::StubReply;
using ::qz::testing::StubRequest;
using ::qz::testing::StubStream;

// Both tests let a scripted server drop its first event stream, then check what the chat announces
// once a second one opens. Route handlers count the streams and answer the requests made around
// them, while an EventLog gathers the chat's events for count_with to tally. Gates keep the two
// sides in step: the second stream stays open on `finished` until the events are in. At the end
// the streams are ended before the server pointer is dropped and the runtime shut down.
const std::string kP1 =
    R"({"id":"prt_1","messageID":"msg_1","sessionID":"ses_1","type":"text","text":"seen live","time":{"start":1,"end":2}})";
// Sent on no stream and found in the message list alone, so an announcement of prt_2 can come from
// reconciliation only. prt_1 is in both places and would show a duplicate.
const std::string kP2 =
    R"({"id":"prt_2","messageID":"msg_1","sessionID":"ses_1","type":"text","text":"missed","time":{"start":3,"end":4}})";

TEST(OpencodeReconnect, NothingMissedNothingTwice) {
  rt::Runtime runtime{rt::RuntimeOptions{.workers = 2}};
  HttpStub stub;
  std::atomic<int> streams{0};
  std::atomic<int> statuses{0};
  ::qz::testing::StubGate finished;
  stub.route("GET", "/event", [&](const StubRequest&) {
    int n = ++streams;
    // `n` is copied because the body runs after the handler has returned, and a later request
    // raises the counter: the first body must go on seeing 1.
    return StubReply::sse([&, n](StubStream& out) {
      out.event("", R"({"type":"server.connected","properties":{}})");
      if (n == 1) {
        out.event(
            "",
            R"({"type":"message.updated","properties":{"info":{"id":"msg_1","role":"assistant","sessionID":"ses_1"}}})");
        out.event("", R"({"type":"message.part.updated","properties":{"part":)" + kP1 + "}}");
        out.event("", R"({"type":"session.status","properties":{"sessionID":"ses_1","status":{"type":"busy"}}})");
        out.event("", R"({"type":"server.heartbeat","properties":{}})");
        return;  // the stream is lost here
      }
      finished.wait(20s);
    });
  });
  stub.route("GET", "/session/", [&](const StubRequest&) {
    return StubReply::json(200, R"({"id":"ses_1","title":"Fixed things","time":{"updated":5}})");
  });
  // An answer without ses_1 stands for an idle session. Neither stream sends an idle status, so
  // the end of the turn has to be concluded from this reply.
  stub.route("GET", "/session/status", [&](const StubRequest&) {
    // Busy while the first stream was open; idle by the time it comes back.
    return StubReply::json(200, ++statuses == 1 ? R"({"ses_1":{"type":"busy"}})" : "{}");
  });
  // Repeats prt_1 under the same ids as on the stream and adds prt_2. The tokens 3 and 2 come back
  // as `input` and `output` in the usage of the expected turn_completed.
  stub.route("GET", "/session/ses_1/message", [&](const StubRequest&) {
    return StubReply::json(
        200, R"([{"info":{"id":"msg_1","role":"assistant","tokens":{"input":3,"output":2}},"parts":[)" + kP1 + "," +
                 kP2 + "]}]");
  });
  // per_x belongs to a session this chat does not hold and must not be announced: with the
  // question below, the expected count is 2, not 3.
  stub.route("GET", "/permission", [](const StubRequest&) {
    return StubReply::json(
        200,
        R"([{"id":"per_9","sessionID":"ses_1","permission":"bash","metadata":{"command":"ls"}},{"id":"per_x","sessionID":"ses_other"}])");
  });
  stub.route("GET", "/question", [](const StubRequest&) {
    return StubReply::json(200, R"([{"id":"que_1","sessionID":"ses_1","questions":[{"question":"?"}]}])");
  });

  Options opts;
  // Keeps the pause before the second stream short against the 20 s limits of the waits.
  opts.backoff_initial = 50ms;
  auto [server, s, events] = testing::stubbed_chat(runtime, stub.origin(), opts);
  // The chat must already have a turn under way: its id is the one the expected turn_completed
  // carries.
  s->current_turn = "t-1";
  EventLog log(std::move(events));
  ensure_event_supervisor(server, "/w");
  ensure_event_supervisor(server, "/w");  // one stream per folder

  // The end of the turn is awaited before `finished` opens; otherwise the second stream would
  // return and be lost as well while events are still being collected.
  auto seen = log.until(runtime, "\"turn_completed\"", 20s);
  finished.open();
  auto all = EventLog::joined(seen);
  // Shows that the stream really was opened again, without which the counts below would say
  // nothing about reconnecting.
  EXPECT_GE(streams.load(), 2);
  EXPECT_EQ(count_with(seen, R"({"type":"item_completed","item_id":"prt_1")"), 1u) << all;
  EXPECT_EQ(count_with(seen, R"({"type":"item_started","item_id":"prt_1")"), 1u) << all;
  EXPECT_EQ(count_with(seen, R"({"type":"item_completed","item_id":"prt_2")"), 1u) << all;
  EXPECT_EQ(count_with(seen, R"("approval_requested")"), 2u) << all;  // per_9 and que_1, once each
  EXPECT_EQ(count_with(seen, R"({"type":"session_title","title":"Fixed things"})"), 1u) << all;
  EXPECT_EQ(
      count_with(
          seen,
          R"({"type":"turn_completed","turn":"t-1","usage":{"input":3,"output":2,"cached_input":0,"model":null}})"),
      1u)
      << all;
  // Every stream asked for its folder.
  for (const auto& r : stub.requests()) EXPECT_NE(r.target.find("directory=%2Fw"), std::string::npos) << r.target;
  server->end_streams();
  server.reset();
  runtime.shutdown();
}

// A forked chat's history is the daemon's copy of the source chat's, so opening the fork announces none
// of it; a lost stream's catch-up must not announce it either, as if it were new.
TEST(OpencodeReconnect, AForksHistoryIsNotAnnouncedByTheCatchUp) {
  rt::Runtime runtime{rt::RuntimeOptions{.workers = 2}};
  HttpStub stub;
  std::atomic<int> streams{0};
  ::qz::testing::StubGate caught_up, finished;
  // From the second stream on, the body holds until the checks have what they need, so the test
  // sees one loss and one catch-up.
  stub.route("GET", "/event", [&](const StubRequest&) {
    int n = ++streams;
    return StubReply::sse([&, n](StubStream& out) {
      out.event("", R"({"type":"server.connected","properties":{}})");
      if (n > 1) finished.wait(20s);  // the first is lost at once
    });
  });
  stub.route("GET", "/config", [](const StubRequest&) { return StubReply::json(200, "{}"); });
  stub.route("GET", "/config/providers",
             [](const StubRequest&) { return StubReply::json(200, R"({"providers":[],"default":{}})"); });
  stub.route("GET", "/agent", [](const StubRequest&) { return StubReply::json(200, "[]"); });
  stub.route("POST", "/session/ses_1/fork",
             [](const StubRequest&) { return StubReply::json(200, R"({"id":"ses_f"})"); });
  stub.route("GET", "/session/", [](const StubRequest&) { return StubReply::json(200, R"({"id":"ses_f"})"); });
  // prt_h is a finished text part just like prt_2 in the test above, which has to be announced.
  // Here it must stay silent, because it was already in the fork when the chat was opened.
  stub.route("GET", "/session/ses_f/message", [&](const StubRequest&) {
    // A read of the history while the first stream is the latest does not count as the catch-up,
    // hence the check for a second one.
    if (streams.load() > 1) caught_up.open();
    return StubReply::json(
        200,
        R"([{"info":{"id":"msg_h","role":"assistant","sessionID":"ses_f"},"parts":[{"id":"prt_h","messageID":"msg_h","sessionID":"ses_f","type":"text","text":"history","time":{"start":1,"end":2}}]}])");
  });
  stub.route("GET", "/session/status", [](const StubRequest&) { return StubReply::json(200, "{}"); });
  stub.route("GET", "/permission", [](const StubRequest&) { return StubReply::json(200, "[]"); });
  stub.route("GET", "/question", [](const StubRequest&) { return StubReply::json(200, "[]"); });

  Options opts;
  opts.backoff_initial = 50ms;
  auto server = testing::stubbed_server(runtime, stub.origin(), opts);
  OpencodeAdapter adapter(server);
  SessionSpec spec;
  spec.session_id = "s-f";
  spec.cwd = "/w";
  auto forked = rt::block_on(runtime, adapter.fork(spec, "ses_1"));
  ASSERT_TRUE(forked.ok()) << forked.error().to_string();
  EventLog log(adapter.events(*forked.value()));
  // Proves that the history was fetched again after the loss; without this, a count of zero could
  // just mean that no catch-up took place.
  ASSERT_TRUE(caught_up.wait(20s));
  // The gate opens before the reply is even built, so the daemon gets another 500 ms to handle the
  // history and announce it wrongly.
  auto seen = log.drain(runtime, 500ms);
  finished.open();
  EXPECT_GE(streams.load(), 2);
  EXPECT_EQ(count_with(seen, "prt_h"), 0u) << EventLog::joined(seen);

  ASSERT_TRUE(rt::block_on(runtime, adapter.shutdown(forked.value())).ok());
  server->end_streams();
  server.reset();
  runtime.shutdown();
}

}  // namespace
}  // namespace qz::adapters::agents::opencode::adapter
