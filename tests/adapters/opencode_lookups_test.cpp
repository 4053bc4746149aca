// The adapter's own requests for what OpenCode's events leave out, against a scripted stand-in of its HTTP
// API: the ordering rules of tying task calls to child sessions, and the turn-end diff flush (what it
// asks, and when it asks nothing).

#include <gtest/gtest.h>

#include <atomic>

#include "adapters/agents/opencode/shared.hpp"
#include "adapters/claude_support.hpp"
#include "adapters/opencode_stub_chat.hpp"
#include "common/http_stub.hpp"
#include "support/json/json.hpp"
#include "support/rt/rt.hpp"

namespace qz::adapters::agents::opencode::adapter {
namespace {

using namespace std::chrono_literals;
using ::qz::testing::HttpStub;
using ::qz::testing::requests_to;
using ::qz::testing::StubReply;
using ::qz::testing::StubRequest;
namespace it = protocol::items;

// The empty presentation matters: it is what resolve_task_identity fills in, and a call without
// one comes back unchanged.
it::ItemPayload task_call() {
  return it::ToolCall{"task", json::Value::object(), "", it::ToolKind::task, it::ToolPresentation{}};
}

// The three lookups share one session context, which remembers the children already claimed.
// Children are taken by creation time, 1000 before 2000, and the undated one comes last.
TEST(OpencodeLookups, TaskCallsClaimTheOldestUnclaimedChildInTurn) {
  rt::Runtime runtime{rt::RuntimeOptions{.workers = 2}};
  HttpStub stub;
  // Listed youngest first; one child without a creation time, one of another chat, one without an id.
  stub.route("GET", "/session", [](const StubRequest&) {
    // The entry of the other chat and the one without an id have the earliest times, 1 and 2, so
    // either would be claimed first if it were not left out.
    return StubReply::json(200, R"j([
      {"id":"ses_young","parentID":"ses_1","title":"Second (@explore subagent)","agent":"explore","time":{"created":2000}},
      {"id":"ses_undated","parentID":"ses_1","title":"Third","agent":"general"},
      {"id":"ses_theirs","parentID":"ses_2","title":"Not ours","time":{"created":1}},
      {"parentID":"ses_1","title":"No id","time":{"created":2}},
      {"id":"ses_old","parentID":"ses_1","title":"First (@general subagent)","agent":"general","time":{"created":1000}}])j");
  });
  auto s = std::make_shared<SessionCtx>("s-1", "ses_1", "/w");
  http::Client client(stub.origin());
  std::vector<std::pair<std::string, std::string>> want = {
      {"First", "general"}, {"Second", "explore"}, {"Third", "general"}};
  // The label is the title without its "(@... subagent)" ending: "First (@general subagent)" gives
  // "First". "Third" has no such ending and stays whole, with its agent taken from the agent
  // field.
  for (const auto& [label, agent] : want) {
    auto got = rt::block_on(runtime, resolve_task_identity(client, s, task_call()));
    const auto& p = *std::get<it::ToolCall>(got).presentation;
    EXPECT_EQ(p.task_label, label);
    EXPECT_EQ(p.agent_type, agent);
  }
  // Each lookup fetches the list afresh, so three calls make three requests.
  EXPECT_EQ(requests_to(stub, "/session"), 3u);
  runtime.shutdown();
}

// Through the folder's event stream: a task call updated twice before it runs is looked up once, so the
// next call gets the next child; its events wait for the lookup and keep their order.
TEST(OpencodeLookups, EachTaskCallOnTheStreamClaimsOneChild) {
  rt::Runtime runtime{rt::RuntimeOptions{.workers = 2}};
  HttpStub stub;
  ::qz::testing::StubGate finished;
  // Both updates of prt_1 are built from this same text, so only the part's id can tell a repeat
  // from a new call.
  auto pending = [](std::string id) {
    return R"({"type":"message.part.updated","properties":{"part":{"id":")" + id +
           R"(","messageID":"msg_1","sessionID":"ses_1","type":"tool","tool":"task","state":{"status":"pending","input":{}}}}})";
  };
  stub.route("GET", "/event", [&](const StubRequest&) {
    return StubReply::sse([&](::qz::testing::StubStream& out) {
      out.event("", R"({"type":"server.connected","properties":{}})");
      out.event("", pending("prt_1"));
      out.event("", pending("prt_1"));
      out.event("", pending("prt_2"));
      // A plain text part needs no lookup, so it would overtake the task calls if events did not
      // wait their turn.
      out.event(
          "",
          R"({"type":"message.part.updated","properties":{"part":{"id":"prt_3","messageID":"msg_1","sessionID":"ses_1","type":"text","text":"after","time":{"start":1,"end":2}}}})");
      // Keeps the connection open while the log is read, so that the stream's end plays no part in
      // what is seen.
      finished.wait(20s);
    });
  });
  stub.route("GET", "/session", [](const StubRequest&) {
    return StubReply::json(200, R"j([
      {"id":"ses_b","parentID":"ses_1","title":"Second (@explore subagent)","agent":"explore","time":{"created":2000}},
      {"id":"ses_a","parentID":"ses_1","title":"First (@general subagent)","agent":"general","time":{"created":1000}}])j");
  });
  auto [server, s, events] = testing::stubbed_chat(runtime, stub.origin());
  claude::testing::EventLog log(std::move(events));
  ensure_event_supervisor(server, "/w");
  auto seen = log.until(runtime, "\"after\"", 20s);
  auto all = claude::testing::EventLog::joined(seen);
  finished.open();
  // The two updates of prt_1 give one event, prt_2 gives one, and the first event with "after" is
  // the third. A second lookup for prt_1 would also have taken the child meant for prt_2.
  ASSERT_EQ(seen.size(), 3u) << all;  // then prt_3 starts
  EXPECT_NE(seen[0].find(R"("item_id":"prt_1")"), std::string::npos) << all;
  EXPECT_NE(seen[0].find(R"("task_label":"First","agent_type":"general")"), std::string::npos) << all;
  EXPECT_NE(seen[1].find(R"("item_id":"prt_2")"), std::string::npos) << all;
  EXPECT_NE(seen[1].find(R"("task_label":"Second","agent_type":"explore")"), std::string::npos) << all;
  server->end_streams();
  runtime.shutdown();
}

// A single lookup asks repeatedly: neither a failed request nor a list without a fitting child
// ends it.
TEST(OpencodeLookups, AChildThatAppearsLateIsTiedByTheFirstListThatHasIt) {
  rt::Runtime runtime{rt::RuntimeOptions{.workers = 2}};
  HttpStub stub;
  std::atomic<int> asked{0};
  stub.route("GET", "/session", [&](const StubRequest&) {
    // The first request gets a 500, the second an empty list, and the third the child, which is
    // why the count ends at 3.
    if (++asked < 3) return StubReply::json(asked == 1 ? 500 : 200, asked == 1 ? R"({"error":"busy"})" : "[]");
    return StubReply::json(200, R"([{"id":"ses_c","parentID":"ses_1","title":"Late","agent":"general"}])");
  });
  auto s = std::make_shared<SessionCtx>("s-1", "ses_1", "/w");
  auto got = rt::block_on(runtime, resolve_task_identity(http::Client(stub.origin()), s, task_call()));
  EXPECT_EQ(std::get<it::ToolCall>(got).presentation->task_label, "Late");
  EXPECT_EQ(asked.load(), 3);
  // Not a task call with a presentation: nothing is asked.
  it::ItemPayload plain = it::ToolCall{"bash", json::Value::object(), "", it::ToolKind::other, std::nullopt};
  // The payload must come back equal to what went in, and the unchanged count below shows that the
  // server was left alone.
  EXPECT_EQ(rt::block_on(runtime, resolve_task_identity(http::Client(stub.origin()), s, plain)), plain);
  EXPECT_EQ(asked.load(), 3);
  runtime.shutdown();
}

// Both flushes empty the waiting list, whether or not a diff was found, so nothing is carried over
// into a later turn.
TEST(OpencodeLookups, TheTurnEndFlushAsksOnceAndCompletesOnlyWhatItFills) {
  rt::Runtime runtime{rt::RuntimeOptions{.workers = 2}};
  HttpStub stub;
  stub.route("GET", "/session/ses_1/diff", [](const StubRequest&) {
    // The server names the file relative to the folder, while the waiting change has the full
    // path. With the session in /w, "src/a.rs" must match "/w/src/a.rs".
    return StubReply::json(200, R"([{"file":"src/a.rs","patch":"--- src/a.rs\n+++ src/a.rs\n@@ -1 +1 @@\n-x\n+y\n"}])");
  });
  // A change that is applied but has an empty diff, which is the gap the flush fills.
  auto change = [](std::string path) {
    return it::ItemPayload{it::FileChange{path, {path}, it::UnifiedDiff{"", false}, true}};
  };
  auto s = std::make_shared<SessionCtx>("s-1", "ses_1", "/w");
  // The log takes over the reading end of the session's events, and the reset clears the
  // moved-from holder left in the session.
  claude::testing::EventLog log(std::move(*s->receiver));
  s->receiver.reset();
  http::Client client(stub.origin());

  // Without the turn's first message nothing is asked, and what waited is dropped.
  s->pending_diffs.emplace("prt_a", change("/w/src/a.rs"));
  rt::block_on(runtime, flush_pending_diffs(s, client));
  EXPECT_TRUE(s->pending_diffs.empty());
  EXPECT_EQ(requests_to(stub, "/session/ses_1/diff"), 0u);

  // This id is what lets the flush ask at all, and it goes into the request as messageID.
  s->turn_message_id = "msg_u";
  s->pending_diffs.emplace("prt_a", change("/w/src/a.rs"));
  // The server's list has no entry for b.rs, so this change stays without a diff.
  s->pending_diffs.emplace("prt_b", change("/w/b.rs"));
  rt::block_on(runtime, flush_pending_diffs(s, client));
  EXPECT_TRUE(s->pending_diffs.empty());
  // One request serves both waiting changes, and the earlier flush added none.
  ASSERT_EQ(requests_to(stub, "/session/ses_1/diff"), 1u);
  EXPECT_NE(stub.requests().back().target.find("messageID=msg_u"), std::string::npos) << stub.requests().back().target;
  // Closed before reading, so no later event can change the count below.
  s->events.close();
  auto seen = log.drain(runtime);
  // Two changes waited but one event came out: prt_b is dropped from the list without being
  // completed again.
  ASSERT_EQ(seen.size(), 1u) << claude::testing::EventLog::joined(seen);
  EXPECT_NE(seen[0].find(R"("item_id":"prt_a")"), std::string::npos) << seen[0];
  // The bare paths of the server's patch have gained a/ and b/. The newlines are matched as
  // backslash and n because the events are compared as JSON text.
  EXPECT_NE(seen[0].find(R"(--- a/src/a.rs\n+++ b/src/a.rs)"), std::string::npos) << seen[0];
  runtime.shutdown();
}

}  // namespace
}  // namespace qz::adapters::agents::opencode::adapter
