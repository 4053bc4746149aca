// A file change whose diff the server works out only after it reports the session idle, against a scripted
// stand-in of OpenCode's HTTP API: the real server computes the change list in the background after a step
// ends, which a loaded machine makes later than the idle report. The change gets its diff from the turn's
// message, before the turn's end.

#include <gtest/gtest.h>

#include <atomic>

#include "adapters/agents/opencode/adapter.hpp"
#include "adapters/agents/opencode/shared.hpp"
#include "adapters/opencode_stub_chat.hpp"
#include "adapters/claude_support.hpp"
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

constexpr const char* kUserMessage =
    R"({"type":"message.updated","properties":{"info":{"id":"msg_u","role":"user","sessionID":"ses_1")";
constexpr const char* kPatch =
    R"(Index: /w/a.txt\n===================================================================\n--- /w/a.txt\n+++ /w/a.txt\n@@ -1,1 +1,1 @@\n-old\n+new\n)";

TEST(OpencodeLateDiff, AChangeListWorkedOutAfterTheIdleReportStillReachesTheFileChangeBeforeTheTurnEnds) {
  struct Case {
    const char* name;
    bool summary_comes;  // the server's change list arrives on the turn's message after the idle report
  };
  const Case cases[] = {{"the list arrives late", true}, {"no list ever arrives", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    rt::Runtime runtime{rt::RuntimeOptions{.workers = 2}};
    HttpStub stub;
    StubGate reconciled, idle_asked, finished;
    std::atomic<int> diff_asks{0};
    stub.route("GET", "/event", [&](const StubRequest&) {
      return StubReply::sse([&](StubStream& out) {
        out.event("", R"({"type":"server.connected","properties":{}})");
        reconciled.wait(20s);
        out.event("", std::string(kUserMessage) + "}}}");
        out.event(
            "",
            R"({"type":"message.updated","properties":{"info":{"id":"msg_a","role":"assistant","sessionID":"ses_1"}}})");
        out.event(
            "",
            R"({"type":"message.part.updated","properties":{"part":{"id":"prt_w","messageID":"msg_a","sessionID":"ses_1","type":"tool","tool":"write","callID":"c1","state":{"status":"completed","input":{"filePath":"/w/a.txt","content":"new\n"},"output":"","metadata":{"exists":true},"title":"a.txt","time":{"start":1,"end":2}}}}})");
        out.event("", R"({"type":"session.idle","properties":{"sessionID":"ses_1"}})");
        idle_asked.wait(20s);
        if (c.summary_comes)
          out.event("", std::string(kUserMessage) + R"(,"summary":{"diffs":[{"file":"a.txt","patch":")" + kPatch +
                            R"(","additions":1,"deletions":1,"status":"modified"}]}}}})");
        finished.wait(20s);
      });
    });
    stub.route("GET", "/session/", [](const StubRequest&) { return StubReply::json(200, R"({"id":"ses_1"})"); });
    // The list is still empty whenever it is asked for: at the change's completion and at the idle report.
    stub.route("GET", "/session/ses_1/diff", [&](const StubRequest&) {
      if (++diff_asks == 2) idle_asked.open();
      return StubReply::json(200, "[]");
    });
    stub.route("GET", "/permission", [](const StubRequest&) { return StubReply::json(200, "[]"); });
    stub.route("GET", "/question", [](const StubRequest&) { return StubReply::json(200, "[]"); });
    stub.route("GET", "/session/status", [&](const StubRequest&) {
      reconciled.open();
      return StubReply::json(200, R"({"ses_1":{"type":"busy"}})");
    });

    Options opts;
    opts.diff_limit = c.summary_comes ? 60s : 200ms;  // the turn waits for a list that never comes only this long
    auto [server, s, events] = testing::stubbed_chat(runtime, stub.origin(), opts);
    s->diff_limit = opts.diff_limit;
    s->current_turn = "t-1";
    EventLog log(std::move(events));
    ensure_event_supervisor(server, "/w");

    auto seen = log.until(runtime, "\"turn_completed\"", 60s);
    auto all = EventLog::joined(seen);
    ASSERT_NE(index_of(seen, "\"turn_completed\""), seen.size()) << all;
    EXPECT_EQ(diff_asks.load(), 2) << all;
    auto with_diff = index_of(seen, "+new");
    if (c.summary_comes) {
      EXPECT_EQ(count_with(seen, "+new"), 1u) << all;
      ASSERT_LT(with_diff, index_of(seen, "\"turn_completed\"")) << all;
      EXPECT_NE(seen[with_diff].find(R"("item_completed","item_id":"prt_w")"), std::string::npos) << all;
    } else {
      EXPECT_EQ(with_diff, seen.size()) << all;
    }

    finished.open();
    server->end_streams();
    server.reset();
    runtime.shutdown();
  }
}

}  // namespace
}  // namespace qz::adapters::agents::opencode::adapter
