// A folder's event stream whose dispatcher waits on the server (a follow-up request of one event), against a
// scripted stand-in of OpenCode's HTTP API: the reader stops taking the stream meanwhile, so the server is
// held back instead of the daemon queueing all it sends, and once the follow-up is answered every event
// after it comes, once and in order.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <thread>

#include "adapters/agents/opencode/shared.hpp"
#include "adapters/opencode_stub_chat.hpp"
#include "common/http_stub.hpp"
#include "common/proc_helpers.hpp"
#include "support/rt/rt.hpp"

namespace qz::adapters::agents::opencode::adapter {
namespace {

using namespace std::chrono_literals;
using ::qz::testing::HttpStub;
using ::qz::testing::requests_to;
using ::qz::testing::StubGate;
using ::qz::testing::StubReply;
using ::qz::testing::StubRequest;
using ::qz::testing::StubStream;

// The text of delta `i`: its number, then enough to make the stream far larger than loopback's buffers.
std::string delta_text(int i) {
  char n[16];
  std::snprintf(n, sizeof n, "%06d ", i);
  return n + std::string(16384, 'x');
}

// The line of delta `i` as the server sends it; each read of the stream ends inside some of them.
std::string delta_line(int i) {
  return R"({"id":"evt_)" + std::to_string(i) +
         R"(","type":"message.part.delta","properties":{"sessionID":"ses_1","messageID":"msg_1","partID":"prt_1","field":"text","delta":")" +
         delta_text(i) + R"("}})";
}

TEST(OpencodeStream, AFollowUpHoldsTheServerBackAndLosesNothing) {
  constexpr int kDeltas = 4096;  // some 64 MiB
  rt::Runtime runtime{rt::RuntimeOptions{.workers = 2}};
  HttpStub stub;
  StubGate answered;
  StubGate finished;
  std::atomic<std::size_t> written{0};
  std::atomic<bool> all_written{false};
  stub.route("GET", "/event", [&](const StubRequest&) {
    return StubReply::sse([&](StubStream& out) {
      out.event("", R"({"type":"server.connected","properties":{}})");
      // A task call: mapping it waits for the chat's child sessions.
      out.event(
          "",
          R"({"type":"message.part.updated","properties":{"part":{"id":"prt_t","messageID":"msg_1","sessionID":"ses_1","type":"tool","tool":"task","state":{"status":"pending","input":{}}}}})");
      for (int i = 0; i < kDeltas; ++i) {
        std::string line = delta_line(i);
        if (!out.event("", line)) return;
        written += line.size();
      }
      all_written = true;
      finished.wait(20s);
    });
  });
  stub.route("GET", "/session", [&](const StubRequest&) {
    answered.wait(20s);
    return StubReply::json(
        200,
        R"j([{"id":"ses_a","parentID":"ses_1","title":"First (@general subagent)","agent":"general","time":{"created":1000}}])j");
  });
  auto [server, s, rx] = testing::stubbed_chat(runtime, stub.origin());
  ensure_event_supervisor(server, "/w");

  ASSERT_TRUE(::qz::testing::eventually([&] { return requests_to(stub, "/session") == 1; }));
  std::this_thread::sleep_for(300ms);  // time enough to read the whole stream, had the reader gone on
  EXPECT_FALSE(all_written.load()) << written.load() << " bytes taken while the dispatcher waited";
  answered.open();

  int next = 0;
  bool started = false;
  bool in_order = true;
  bool raw_as_sent = true;
  while (next < kDeltas) {
    auto got = rt::block_on(runtime, [&]() -> rt::awaitable<Result<std::optional<EventPair>>> {
      co_return co_await rt::with_timeout(20s, rx.recv());
    });
    ASSERT_TRUE(got.ok() && got.value()) << "the stream stopped after " << next << " deltas";
    const auto& payload = got.value()->payload;
    if (const auto* item = std::get_if<protocol::events::ItemStarted>(&payload)) {
      EXPECT_EQ(item->item_id, "prt_t");
      EXPECT_EQ(next, 0) << "the task call is announced before the deltas behind it";
      started = true;
      continue;
    }
    const auto* d = std::get_if<protocol::events::ItemDelta>(&payload);
    ASSERT_NE(d, nullptr);
    const auto* text = std::get_if<protocol::items::TextDelta>(&d->delta);
    ASSERT_NE(text, nullptr);
    if (text->text != delta_text(next)) in_order = false;
    if (got.value()->raw.text != delta_line(next)) raw_as_sent = false;
    ++next;
  }
  EXPECT_TRUE(started);
  EXPECT_TRUE(in_order);
  EXPECT_TRUE(raw_as_sent);
  EXPECT_TRUE(all_written.load());
  finished.open();
  server->end_streams();
  server.reset();
  runtime.shutdown();
}

}  // namespace
}  // namespace qz::adapters::agents::opencode::adapter
