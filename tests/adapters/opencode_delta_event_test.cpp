// Part deltas read straight from the event's text give the events the general path (a tree, routing and
// mapping) gives, in the same order, over a recorded stream and over events of every odd shape.

#include <gtest/gtest.h>

#include <thread>

#include "adapters/agents/opencode/delta_event.hpp"
#include "support/json/json.hpp"
#include "support/rt/runtime.hpp"
#include "support/text.hpp"

namespace qz::adapters::agents::opencode::adapter {
namespace {

// A server that knows the chats "ses_1" and "ses_2", and what each emitted.
struct Chats {
  explicit Chats(const rt::Executor& ex) : server(Options{}, ex) {
    for (const char* id : {"ses_1", "ses_2"}) {
      auto s = std::make_shared<SessionCtx>(std::string("s-") + id, id, "/w");
      s->current_turn = "t-1";
      streams.push_back(std::move(*s->receiver));
      s->receiver.reset();
      server.sessions[id] = s;
    }
  }

  std::string drained() {
    std::string out;
    for (std::size_t k = 0; k < streams.size(); ++k)
      while (auto e = streams[k].try_recv())
        out += std::to_string(k) + " " + json::to_text(e->payload) + " <- " + e->raw.text + "\n";
    return out;
  }

  OpencodeServer server;
  std::vector<EventStream> streams;
};

class OpencodeDeltaEvent : public ::testing::Test {
 protected:
  void TearDown() override { runtime.shutdown(); }

  void expect_same(const std::vector<std::string>& events) {
    Chats tree(runtime.executor());
    Chats fast(runtime.executor());
    std::string from_tree, from_fast;
    for (const auto& e : events) {
      {
        EventRun a(&tree.server), b(&fast.server);
        handle_event_tree(a, e);
        handle_raw_event(b, e);
        a.release();
        b.release();
      }
      from_tree += tree.drained();
      from_fast += fast.drained();
      ASSERT_EQ(from_fast, from_tree) << "after " << e;
    }
  }

  rt::Runtime runtime{rt::RuntimeOptions{.workers = 1}};
};

std::string delta_event(std::string_view session, std::string_view field, std::string_view text) {
  return R"({"id":"evt_1","type":"message.part.delta","properties":{"sessionID":")" + std::string(session) +
         R"(","messageID":"msg_1","partID":"prt_1","field":")" + std::string(field) + R"(","delta":)" +
         std::string(text) + "}}";
}

TEST_F(OpencodeDeltaEvent, ARecordedStreamGivesTheSameEventsAndItsDeltasAreReadStraight) {
  std::vector<std::string> events = {
      R"({"type":"server.connected","properties":{}})",
      R"({"type":"session.status","properties":{"sessionID":"ses_1","status":{"type":"busy"}}})",
      R"({"type":"message.updated","properties":{"info":{"id":"msg_1","sessionID":"ses_1","role":"assistant"}}})",
      R"({"type":"message.part.updated","properties":{"part":{"id":"prt_1","sessionID":"ses_1","messageID":"msg_1","type":"text","text":""}}})"};
  for (const char* field : {"text", "output", "reasoning"})
    for (const char* text : {R"("tokens ")", R"("line\nnext \"q\" \u00e9 \ud83d\ude00")", "\"raw \xc3\xa9\"", R"("")"})
      for (const char* session : {"ses_1", "ses_2", "ses_unknown"}) {
        events.push_back(delta_event(session, field, text));
        EXPECT_TRUE(read_part_delta(events.back()).has_value()) << events.back();
      }
  events.push_back(R"({"type":"session.idle","properties":{"sessionID":"ses_1"}})");
  expect_same(events);
}

TEST_F(OpencodeDeltaEvent, EventsOfOtherShapesGiveWhatTheGeneralPathGives) {
  struct Case {
    std::string event;
    bool straight;
  };
  const std::vector<Case> cases = {
      {R"( { "properties" : { "delta" : "d", "field" : "text", "partID" : "p", "sessionID" : "ses_1" }, "type" : "message.part.delta" } )",
       true},
      {R"({"type":"message.part.delta","properties":{"sessionID":"ses_1","partID":"p","field":"text","delta":"d","extra":[{"a":null}]},"more":1})",
       true},
      {R"({"type":"message.part.delta","properties":{"sessionID":"ses_1","partID":"p","field":"text","delta":"first","delta":"last"}})",
       false},
      {R"({"type":"message.part.delta","type":"session.idle","properties":{"sessionID":"ses_1","partID":"p","field":"text","delta":"d"}})",
       false},
      {R"({"type":"message.part.delta","properties":{"sessionID":"ses_1","partID":"p","field":"text"}})", false},
      {R"({"type":"message.part.delta","properties":{"sessionID":"ses_1","partID":"p","field":null,"delta":"d"}})",
       false},
      {R"({"type":"message.part.delta","properties":{"sessionID":"ses_1","partID":7,"field":"text","delta":"d"}})",
       false},
      {R"({"type":"message.part.delta","properties":["ses_1","p","text","d"]})", false},
      {R"({"type":"message.part.delta","properties":null})", false},
      {R"(["message.part.delta",{"sessionID":"ses_1","partID":"p","field":"text","delta":"d"}])", false},
      {R"({"type":"message.part.delta","properties":{"sessionID":"ses_1","partID":"p","field":"text","delta":"d"}} x)",
       false},
      {R"({"type":"message.part.delta","properties":{"sessionID":"ses_1","partID":"p","field":"text","delta":"\ud800"}})",
       false},
      {R"({"type":"message.part.updated","properties":{"part":{"id":"prt_9","sessionID":"ses_1","messageID":"msg_1","type":"text","text":"t"}}})",
       false},
      // The server's own layout with a byte of its fixed text changed, or with ids that need decoding.
      {R"({"id":"evt_1","type":"message.part.deltb","properties":{"sessionID":"ses_1","messageID":"msg_1","partID":"p","field":"text","delta":"d"}})",
       false},
      {R"({"id":"evt_1","type":"message.part.delta","properties":{"sessionId":"ses_1","messageID":"msg_1","partID":"p","field":"text","delta":"d"}})",
       false},
      {R"({"id":"evt_1","type":"message.part.delta","properties":{"sessionID":"ses_1","messageID":"msg_1","partID":"p","field":"text","delta":"d"}]})",
       false},
      {R"({"id":"evt\u005f1","type":"message.part.delta","properties":{"sessionID":"ses_1","messageID":"msg_1","partID":"p","field":"text","delta":"d"}})",
       true},
      {R"({"id":"evt_1","type":"message.part.delta","properties":{"sessionID":"ses\u005f1","messageID":"msg_1","partID":"p\u00e9","field":"te\u0078t","delta":"d"}})",
       true},
      {R"({"id":"evt_1","type":"message.part.delta","properties":{"sessionID":"ses_1","messageID":"msg_1","partID":"p","field":"text","delta":"d"}}  )",
       true},
  };
  std::vector<std::string> events;
  for (const auto& c : cases) {
    EXPECT_EQ(read_part_delta(c.event).has_value(), c.straight) << c.event;
    events.push_back(c.event);
  }
  expect_same(events);
}

// A run keeps the chat's lock across its deltas: what another thread emits under that lock comes after the
// deltas the run handled before, never between them.
TEST_F(OpencodeDeltaEvent, WhatAnotherThreadEmitsUnderTheChatsLockComesAfterTheRunsDeltas) {
  Chats chats(runtime.executor());
  std::shared_ptr<SessionCtx> s = chats.server.sessions["ses_1"];
  std::thread other;
  {
    EventRun run(&chats.server);
    handle_raw_event(run, delta_event("ses_1", "text", R"("one ")"));
    other = std::thread([s] {
      std::lock_guard l(s->m);
      s->emit(protocol::events::Notice{"warn", "from another thread"}, "");
    });
    handle_raw_event(run, delta_event("ses_1", "text", R"("two")"));
  }
  other.join();
  const std::string got = chats.drained();
  const auto one = got.find("one "), two = got.find("two"), notice = got.find("from another thread");
  ASSERT_NE(notice, std::string::npos) << got;
  EXPECT_LT(one, two) << got;
  EXPECT_LT(two, notice) << got;
}

// A line as received, with bytes that are not UTF-8, gives what the same line made valid gives.
TEST_F(OpencodeDeltaEvent, LinesThatAreNotUtf8GiveWhatTheirValidFormGives) {
  struct Case {
    std::string line;
    bool emits;
  };
  const std::vector<Case> cases = {
      {delta_event("ses_1", "text", "\"bad \xff byte\""), true},
      {delta_event("ses_2", "output", "\"cut \xe2\x82\""), true},
      {"{\"type\":\"message.part.delta\",\"properties\":{\"sessionID\":\"ses_1\",\"partID\":\"p\",\"field\":\"text\","
       "\"delta\":\"other shape \xc3\"}}",
       true},
      {delta_event("ses_\xff", "text", "\"t\""), false},
  };
  for (const auto& c : cases) {
    Chats raw(runtime.executor()), valid(runtime.executor());
    {
      EventRun a(&raw.server), b(&valid.server);
      handle_raw_event(a, c.line);
      handle_raw_event(b, text::lossy_utf8(c.line));
    }
    const std::string got = raw.drained();
    EXPECT_EQ(got, valid.drained()) << c.line;
    EXPECT_EQ(!got.empty(), c.emits) << c.line;
    EXPECT_TRUE(text::is_valid_utf8(got)) << got;
  }
}

}  // namespace
}  // namespace qz::adapters::agents::opencode::adapter
