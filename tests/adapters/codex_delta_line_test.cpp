// The delta notifications read straight from their line give the events the general path (classify, then
// handle_frame) gives, in the same order, over recorded streams and over lines of every odd shape: the
// straight read takes what it can and leaves the rest to the general path.

#include <gtest/gtest.h>

#include <regex>

#include "adapters/agents/codex/delta_line.hpp"
#include "support/json/json.hpp"
#include "support/rt/runtime.hpp"

namespace qz::adapters::agents::codex::adapter {
namespace {

// One chat's state with its thread "th" and turn "t-1", a side thread "side" routed away, and what it
// emitted, routed and wrote to the child.
struct Chat {
  // Keeps the receiving end of each channel here and gives the sending end to the shared state, so
  // whatever a line causes can be read back without a child process.
  explicit Chat(const rt::Executor& ex) {
    auto [sink, stream] = EventSink::create();
    sh = std::make_shared<Shared>(sink, ex);
    events.emplace(std::move(stream));
    sh->thread_id = "th";
    // Token usage is priced by model, so the dollar amounts expected further down depend on this
    // name.
    sh->model = "gpt-5.5";
    // The two maps hold the same pair in opposite directions and must agree: the server's
    // "019b-turn-1" is the chat's "t-1".
    sh->turn_ids["019b-turn-1"] = "t-1";
    sh->native_turn_ids["t-1"] = "019b-turn-1";
    // Notes for the thread "side" go into this channel instead of the chat's own events. No route
    // exists for "sub-1", which the cases use as a thread that is neither the chat's own nor
    // routed.
    auto [tx, rx] = rt::Unbounded<SideNote>::channel();
    sh->side_routes.emplace("side", std::move(tx));
    side.emplace(std::move(rx));
    auto [lines, written] = rt::Unbounded<stdio_rpc::OutLine>::channel();
    sh->writer = std::move(lines);
    wrote.emplace(std::move(written));
  }

  // Every event, side note and written line so far, one line each; each chat's random ids (the usage's cost
  // epoch) read as "<uuid>".
  std::string drained() {
    // Static, so the pattern is compiled once although this runs twice for every line compared.
    static const std::regex kUuid("[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}");
    // Takes only what is already queued and never waits. Events come first, then side notes, then
    // written lines, so order is compared within each channel but not between them.
    std::string out;
    while (auto e = events->try_recv()) out += json::to_text(e->payload) + " <- " + e->raw.text + "\n";
    while (auto n = side->try_recv()) out += "side " + n->method + " " + json::dump(n->params) + "\n";
    while (auto w = wrote->try_recv()) out += "wrote " + w->text + "\n";
    // Without this, two chats fed the same line would differ by their random ids alone.
    return std::regex_replace(out, kUuid, "<uuid>");
  }

  SharedPtr sh;
  // The receivers are optional because they come out of the channel pairs made in the
  // constructor's body, after the members have been initialised.
  std::optional<EventStream> events;
  std::optional<rt::Receiver<SideNote>> side;
  std::optional<rt::Receiver<stdio_rpc::OutLine>> wrote;
};

// The reference path. A line that classify rejects is dropped without a trace, so for malformed
// input the other path must stay silent as well.
void through_tree(const SharedPtr& sh, const std::string& line) {
  auto frame = codec::classify(line);
  if (frame.ok()) handle_frame(sh, line, std::move(frame).value());
}

// As the reader takes a line: the exact layout first, then the straight read, then the tree.
void straight(const SharedPtr& sh, std::string line) {
  // A true result means the line has been dealt with, so going on would emit its events a second
  // time. The line is a copy, which leaves the caller's text untouched for the other path and for
  // failure messages.
  if (emit_exact_line(*sh, line)) return;
  // A line that fails to decode produces nothing, matching what through_tree does when classify
  // fails.
  auto decoded = decode_output_line(line);
  if (decoded.ok()) handle_output_line(sh, line, std::move(decoded).value());
}

// GoogleTest builds a new fixture for each test, so every test gets its own runtime, and its chats
// share only that runtime's executor.
class CodexDeltaLine : public ::testing::Test {
 protected:
  // Runs after the test body has returned, when the chats declared there are already destroyed and
  // no longer need the executor.
  void TearDown() override { runtime.shutdown(); }

  // Runs `lines` through both paths on fresh chats; the events and routed notes must be the same.
  void expect_same(const std::vector<std::string>& lines) {
    // Both chats live through the whole list, so state carries over from line to line: a turn
    // started by one line is known to the next, and reordering the lines can change what they
    // test.
    Chat tree(runtime.executor());
    Chat fast(runtime.executor());
    std::string from_tree, from_fast;
    for (const auto& l : lines) {
      through_tree(tree.sh, l);
      straight(fast.sh, l);
      from_tree += tree.drained();
      from_fast += fast.drained();
      // Comparing after each line makes the failure name the first line where the paths part. The
      // assertion leaves only this helper, not the calling test, but everything after the first
      // difference would be noise.
      ASSERT_EQ(from_fast, from_tree) << "after " << l;
    }
  }

  // Each case's line is read at its exact layout by `taken` or not, as the case says; all of them give what
  // the general path gives.
  template <class Taken>
  void expect_taken(const std::vector<std::pair<std::string, bool>>& cases, Taken taken) {
    // Works in two passes. First `taken` judges each line by itself, without the effects of
    // earlier lines; then all the lines are replayed in order as one conversation. A line that is
    // not taken still has to give equal events in the second pass.
    std::vector<std::string> lines;
    for (const auto& [line, exact] : cases) {
      // An expectation rather than an assertion, so one wrong case does not hide the others or
      // skip the replay.
      EXPECT_EQ(taken(line), exact) << line;
      lines.push_back(line);
    }
    expect_same(lines);
  }

  // Whether the reader takes `line` at its exact layout, on a chat of its own.
  bool taken_exact(std::string line) {
    // emit_exact_line acts on the chat as well as answering, so a shared chat would let one case's
    // events and state leak into the next.
    Chat chat(runtime.executor());
    return emit_exact_line(*chat.sh, line);
  }

  rt::Runtime runtime{rt::RuntimeOptions{.workers = 1}};
};

// `text` is pasted in as raw JSON and must bring its own quotes: passing "d" with its quotes gives
// "delta":"d". `thread` and `item` go between quotes that are already there, also unescaped, so a
// case can place an escape sequence inside an id. The turn is always the one each Chat knows as
// "t-1".
std::string delta_line(std::string_view method, std::string_view thread, std::string_view item, std::string_view text) {
  return R"({"method":")" + std::string(method) + R"(","params":{"threadId":")" + std::string(thread) +
         R"(","turnId":"019b-turn-1","itemId":")" + std::string(item) + R"(","delta":)" + std::string(text) +
         R"(},"emittedAtMs":1797377753586})";
}

// Replays a whole turn: status, turn start, item start, six delta methods with five texts each,
// item end, usage and turn end. That makes 3 + 30 + 3 = 36 lines on one pair of chats, with the
// deltas arriving while their turn and item are open.
TEST_F(CodexDeltaLine, ARecordedTurnGivesTheSameEventsAndItsDeltasAreReadStraight) {
  const std::vector<std::string> methods = {"item/agentMessage/delta",           "item/plan/delta",
                                            "item/reasoning/textDelta",          "item/reasoning/summaryTextDelta",
                                            "item/commandExecution/outputDelta", "item/fileChange/outputDelta"};
  const std::vector<std::string> texts = {R"("plain tokens ")", R"("line\nnext\ttab \"quoted\" back\\slash")",
                                          R"("\u00e9t\u00E9 caf\u00e9 \ud83d\ude00 \/")",
                                          "\"raw UTF-8: \xc3\xa9 \xe2\x82\xac\"", R"("")"};
  std::vector<std::string> lines = {
      R"({"method":"thread/status/changed","params":{"threadId":"th","status":{"type":"active","activeFlags":[]}},"emittedAtMs":1797377753315})",
      R"({"method":"turn/started","params":{"threadId":"th","turn":{"id":"019b-turn-1","items":[],"status":"inProgress","error":null}},"emittedAtMs":1797377753315})",
      R"({"method":"item/started","params":{"item":{"type":"agentMessage","id":"msg_1","text":""},"threadId":"th","turnId":"019b-turn-1"},"emittedAtMs":1797377753586})"};
  for (const auto& m : methods)
    for (const auto& t : texts) {
      lines.push_back(delta_line(m, "th", "msg_1", t));
      // Both fast readers must accept the line. Comparing events alone would not show a reader
      // that had quietly stopped taking deltas, because the fallback gives the same result.
      EXPECT_TRUE(read_delta_note(lines.back()).has_value()) << lines.back();
      EXPECT_TRUE(taken_exact(lines.back())) << lines.back();
    }
  // The final text "whole" is not what the deltas add up to, so the paths must also agree when the
  // completed item differs from the streamed pieces.
  lines.push_back(
      R"({"method":"item/completed","params":{"item":{"type":"agentMessage","id":"msg_1","text":"whole"},"threadId":"th","turnId":"019b-turn-1"},"emittedAtMs":1797377753601})");
  lines.push_back(
      R"({"method":"thread/tokenUsage/updated","params":{"threadId":"th","turnId":"019b-turn-1","tokenUsage":{"total":{"totalTokens":110,"inputTokens":100,"cachedInputTokens":20,"cacheWriteInputTokens":0,"outputTokens":10,"reasoningOutputTokens":3},"last":{"totalTokens":110,"inputTokens":100,"cachedInputTokens":20,"cacheWriteInputTokens":0,"outputTokens":10,"reasoningOutputTokens":3},"modelContextWindow":258400}},"emittedAtMs":1797377753662})");
  // Keep this line last and the status and turn start first: the check below picks them by
  // position, as entries 0, 1 and size - 1.
  lines.push_back(
      R"({"method":"turn/completed","params":{"threadId":"th","turn":{"id":"019b-turn-1","items":[],"status":"completed","error":null}},"emittedAtMs":1797377753755})");
  // The turn and status notifications are read straight too.
  for (std::size_t k : {std::size_t{0}, std::size_t{1}, lines.size() - 1})
    EXPECT_TRUE(read_turn_note(lines[k]).has_value()) << lines[k];
  expect_same(lines);
}

// The app-server's own layout of a delta is taken whole only for the chat's own thread and a text the
// general reader accepts; everything else goes on to the other paths, with the same events.
TEST_F(CodexDeltaLine, TheExactLayoutIsTakenOnlyForTheChatsOwnThread) {
  const std::string agent = "item/agentMessage/delta";
  const std::vector<std::pair<std::string, bool>> cases = {
      {delta_line(agent, "th", "msg_1", R"("own thread")"), true},
      {delta_line("item/commandExecution/outputDelta", "th", "call_1", R"("$ ls\n")"), true},
      {delta_line(agent, "side", "msg_1", R"("a side thread's")"), false},
      {delta_line(agent, "sub-1", "msg_1", R"("a sub-agent's")"), false},
      {delta_line("item/other/delta", "th", "msg_1", R"("not a delta we map")"), false},
      {delta_line(agent, "th", "msg_1", R"("lone \ud800 surrogate")"), false},
      {delta_line(agent, "th", R"(m\u0073g_1)", R"("escaped item id")"), false},
      {R"({"method":"item/agentMessage/delta","params":{"threadId":"th","turnId":"019b-turn-1","itemId":"msg_1","delta":"float time"},"emittedAtMs":1.5})",
       false},
      {delta_line(agent, "th", "msg_1", R"("then more")") + R"({"method":"x"})", false},
      {R"({"method":"item/agentMessage/delta","params":{"threadId":"th","turnId":"019b-turn-1","itemId":"msg_1","delta":"a time past any number"},"emittedAtMs":)" +
           std::string(400, '9') + "}",
       false},
  };
  expect_taken(cases, [&](const std::string& line) { return taken_exact(line); });
}

// An agent message's start and end as the app-server lays them out are taken whole, whatever the members
// the chat does not use hold; any other layout or thread goes on to the general path, with the same events.
TEST_F(CodexDeltaLine, AMessagesStartAndEndAtTheServersLayoutGiveWhatTheGeneralPathGives) {
  // Builds an item line with the server's full member list. `text` and `phase` are raw JSON, so a
  // case can put in a number, an object or broken syntax. A non-empty `params_tail` replaces the
  // members that follow turnId.
  auto item = [](const std::string& method, const std::string& thread, const std::string& turn, const std::string& text,
                 const std::string& phase = "null", const std::string& params_tail = "") {
    // Decides two places at once: the item's own completedAtMs, which is null for a start, and the
    // default tail, which is startedAtMs for a start but contentTokenCount and completedAtMs for
    // an end.
    const bool done = method == "item/completed";
    return R"({"method":")" + method +
           R"(","params":{"item":{"type":"agentMessage","moderation":null,"id":"msg_1","text":)" + text +
           R"(,"phase":)" + phase +
           R"(,"memoryCitation":null,"delivery":null,"questions":null,"startedAtMs":1797477496925,"completedAtMs":)" +
           (done ? "1797477496926" : "null") + R"(},"threadId":")" + thread + R"(","turnId":")" + turn + R"(",)" +
           (params_tail.empty() ? (done ? R"("contentTokenCount":null,"completedAtMs":1797477496926)"
                                        : R"("startedAtMs":1797477496925)")
                                : params_tail) +
           R"(},"emittedAtMs":1797477496926})";
  };
  // The turn start is not for this reader, but it opens the turn for the replay. An unknown turn
  // id does not stop a line from being taken, and phase may hold any valid value, even an object.
  // Refused are another thread, an extra member, a text that is not a string, the broken literal
  // nul, and 130 nested arrays, although their brackets balance.
  const std::vector<std::pair<std::string, bool>> cases = {
      {R"({"method":"turn/started","params":{"threadId":"th","turn":{"id":"019b-turn-1","items":[],"status":"inProgress","error":null}},"emittedAtMs":1797377753315})",
       false},
      {item("item/started", "th", "019b-turn-1", R"("")"), true},
      {delta_line("item/agentMessage/delta", "th", "msg_1", R"("Hello ")"), true},
      {item("item/completed", "th", "019b-turn-1", R"("Hello \"there\"\n\u00e9")"), true},
      {item("item/started", "th", "unknown-turn", R"("")", R"("final_answer")"), true},
      {item("item/completed", "th", "unknown-turn", R"("done")", R"({"kind":["any",1,{"x":null}]})"), true},
      {item("item/started", "side", "019b-turn-1", R"("")"), false},
      {item("item/completed", "sub-1", "019b-turn-1", R"("a sub-agent's")"), false},
      {item("item/completed", "th", "019b-turn-1", R"("t")", "null",
            R"("contentTokenCount":null,"completedAtMs":1,"more":1)"),
       false},
      {item("item/completed", "th", "019b-turn-1", R"(7)"), false},
      {item("item/completed", "th", "019b-turn-1", R"("t")", "nul"), false},
      {item("item/completed", "th", "019b-turn-1", R"("t")", std::string(130, '[') + std::string(130, ']')), false},
  };
  expect_taken(cases, [&](const std::string& line) { return taken_exact(line); });
}

// Turn and status notes as the app-server lays them out are read in one pass; a turn error, a status flag or
// any other layout is left to the record read, with the same events.
TEST_F(CodexDeltaLine, TurnAndStatusNotesAtTheServersLayoutGiveWhatTheGeneralPathGives) {
  // `body` is the whole status object as raw JSON, so each case controls its members and their
  // order.
  auto status = [](const std::string& body) {
    return R"({"method":"thread/status/changed","params":{"threadId":"th","status":)" + body +
           R"(},"emittedAtMs":1797477496813})";
  };
  // `id` fills both id and rootTurnId. `error` and `items` are raw JSON, so a case can supply an
  // object, a filled array or a broken one.
  auto turn = [](const std::string& method, const std::string& id, const std::string& state,
                 const std::string& error = "null", const std::string& items = "[]") {
    return R"({"method":")" + method + R"(","params":{"threadId":"th","turn":{"id":")" + id + R"(","rootTurnId":")" +
           id + R"(","items":)" + items + R"(,"itemsView":"notLoaded","status":")" + state + R"(","error":)" + error +
           R"(,"startedAt":1797477496,"completedAt":null,"durationMs":null}},"emittedAtMs":1797477496813})";
  };
  // A filled items array with an escaped quote inside: the reader has to find where the array ends
  // without being misled by the quotes in the text.
  const std::string message =
      R"([{"type":"agentMessage","moderation":null,"id":"msg_1","text":"done \"quoted\"","phase":null}])";
  // The layout depends on the type: idle is taken without activeFlags, while active is refused
  // without them or with a flag in them. A turn end is taken with items present and for
  // "019b-turn-9", which was never started, but not with an error object or with the invalid
  // [tru]. The second turn starts before the first has ended, so the replay covers overlapping
  // turns as well.
  const std::vector<std::pair<std::string, bool>> cases = {
      {status(R"({"type":"active","activeFlags":[]})"), true},
      {turn("turn/started", "019b-turn-1", "inProgress"), true},
      {turn("turn/started", "019b-turn-2", "inProgress"), true},
      {status(R"({"type":"active","activeFlags":["waitingOnApproval"]})"), false},
      {turn("turn/completed", "019b-turn-1", "completed", "null", message), true},
      {status(R"({"type":"idle"})"), true},
      {status(R"({"type":"active"})"), false},
      {turn("turn/completed", "019b-turn-2", "failed", R"({"message":"boom","codexErrorInfo":"usageLimitExceeded"})"),
       false},
      {turn("turn/completed", "019b-turn-9", "interrupted"), true},
      {turn("turn/completed", "019b-turn-1", "completed", "null", "[tru]"), false},
      {status(R"({"type":"idle","extra":1})"), false},
  };
  // read_exact_turn_note gets only the line, so unlike taken_exact it needs no chat of its own.
  expect_taken(cases, [](const std::string& line) { return read_exact_turn_note(line).has_value(); });
}

// Token usage as the app-server lays it out is read in one pass, counts and all; any other layout, number
// form or thread is left to the general path, with the same events, costs and turn usage.
TEST_F(CodexDeltaLine, TokenUsageAtTheServersLayoutGivesWhatTheGeneralPathGives) {
  // Takes the counts as text, because forms such as -1, 200000.0 and 0200000 could not be written
  // through an integer. totalTokens stays at 110 whatever is passed, so the accepted cases also
  // show that the sum is not a condition for taking a line.
  auto counts = [](const std::string& input, const std::string& output) {
    return R"({"totalTokens":110,"inputTokens":)" + input +
           R"(,"cachedInputTokens":20,"cacheWriteInputTokens":0,"outputTokens":)" + output +
           R"(,"reasoningOutputTokens":3})";
  };
  // An empty `last` stands for the usual 100 input and 10 output tokens; anything else is inserted
  // as raw JSON.
  auto usage = [&](const std::string& thread, const std::string& total, const std::string& window = "258400",
                   const std::string& last = "") {
    return R"({"method":"thread/tokenUsage/updated","params":{"threadId":")" + thread +
           R"(","turnId":"019b-turn-1","tokenUsage":{"total":)" + total + R"(,"last":)" +
           (last.empty() ? counts("100", "10") : last) + R"(,"modelContextWindow":)" + window +
           R"(}},"emittedAtMs":1797477496942})";
  };
  // The totals are cumulative, so order matters in the replay: the same report comes twice,
  // growing by nothing, then input grows by 2,000,000 and output by 100,000, and near the end the
  // totals fall back to 100 and 10. On number size, 9999999999999999999 is beyond a signed 64-bit
  // integer and is still taken, while 18446744073709551615, the unsigned maximum, is left to the
  // general path.
  const std::vector<std::pair<std::string, bool>> cases = {
      {usage("th", counts("1000000", "100000")), true},
      {usage("th", counts("1000000", "100000")), true},
      {usage("th", counts("3000000", "200000")), true},
      {usage("side", counts("4000000", "200000")), false},
      {usage("sub-1", counts("5000000", "200000")), false},
      {usage("th", counts("3500000", "200000"), "null"), false},
      {usage("th", counts("3600000", "-1")), false},
      {usage("th", counts("3700000", "200000.0")), false},
      {usage("th", counts("3800000", "0200000")), false},
      {usage("th", counts("9999999999999999999", "200000")), true},
      {usage("th", counts("18446744073709551615", "200000")), false},
      {usage("th", counts("4000000", "300000"), "258400", R"({"inputTokens":7})"), false},
      {usage(
           "th",
           R"({"totalTokens":1,"inputTokens":2,"cachedInputTokens":0,"cacheWriteInputTokens":0,"outputTokens":3,"reasoningOutputTokens":0,"more":1})"),
       false},
      {usage("th", counts("100", "10")), true},
      {R"({"method":"turn/completed","params":{"threadId":"th","turn":{"id":"019b-turn-1","items":[],"status":"completed","error":null}},"emittedAtMs":1797377753755})",
       false},
  };
  expect_taken(cases, [&](const std::string& line) { return taken_exact(line); });
}

// Tests the more tolerant reader, read_turn_note, which accepts members in any order, extra
// members and missing ones. It has to refuse whatever it might read differently from the general
// path.
TEST_F(CodexDeltaLine, TurnAndStatusNotesOfEveryShapeGiveWhatTheGeneralPathGives) {
  struct Case {
    std::string line;
    bool straight;  // read without a tree
  };
  // The three builders take the whole params value, so a case can pass null, an array or an object
  // followed by stray text. They add no emittedAtMs, unlike the server's layout in the tests
  // above.
  auto status = [](std::string_view params) {
    return R"({"method":"thread/status/changed","params":)" + std::string(params) + "}";
  };
  auto started = [](std::string_view params) {
    return R"({"method":"turn/started","params":)" + std::string(params) + "}";
  };
  auto completed = [](std::string_view params) {
    return R"({"method":"turn/completed","params":)" + std::string(params) + "}";
  };
  // Not a turn note, so the reader must refuse it. It is in the list to give the open turn some
  // usage before the line that completes it.
  const std::string usage =
      R"({"method":"thread/tokenUsage/updated","params":{"threadId":"th","turnId":"019b-turn-1","tokenUsage":{"total":{"totalTokens":110,"inputTokens":100,"cachedInputTokens":20,"cacheWriteInputTokens":0,"outputTokens":10,"reasoningOutputTokens":3},"last":{"totalTokens":110,"inputTokens":100,"cachedInputTokens":20,"cacheWriteInputTokens":0,"outputTokens":10,"reasoningOutputTokens":3},"modelContextWindow":258400}}})";
  // Null and absent members are both accepted, but a member of the wrong type, such as a numeric
  // id or status, is refused. Repeating a member the reader uses is refused too, while a repeated
  // key deep inside the error's extra data does no harm. An error that is plain text is still
  // read. The turn cases form a sequence: turn 1 starts, gets usage, completes, starts again and
  // then fails, so moving one changes the state the later ones meet.
  const std::vector<Case> cases = {
      // Status: active, waiting on the user, idle, and fields the general path reads as missing.
      {status(R"({"threadId":"th","status":{"type":"active","activeFlags":[]}})"), true},
      {status(R"({"threadId":"th","status":{"activeFlags":["waitingOnApproval"],"type":"active"}})"), true},
      {status(R"({"status":{"type":"active","activeFlags":["other","waitingOnUserInput"]}})"), true},
      {status(R"({"threadId":"th","status":{"type":"idle","activeFlags":["waitingOnApproval"]}})"), true},
      {status(R"({"threadId":null,"status":{"type":null,"activeFlags":null}})"), true},
      {status(R"({"threadId":"th","status":{"type":"active","activeFlags":null,"extra":{"a":[1]}}})"), true},
      {status(R"({"threadId":"th","status":null})"), true},
      {status(R"({"threadId":"th"})"), true},
      {status(R"({})"), true},
      // Read straight, then left to the general path by the thread they name.
      {status(R"({"threadId":"side","status":{"type":"active","activeFlags":[]}})"), true},
      {status(R"({"threadId":"sub-1","status":{"type":"active","activeFlags":[]}})"), true},
      // Status shapes left to the general path.
      {status(R"({"threadId":"th","status":"idle"})"), false},
      {status(R"({"threadId":"th","status":["active",["waitingOnApproval"]]})"), false},
      {status(R"({"threadId":"th","status":{"type":"active","activeFlags":[1,"waitingOnApproval"]}})"), false},
      {status(R"({"threadId":"th","status":{"type":"active","activeFlags":{"a":"waitingOnApproval"}}})"), false},
      {status(R"({"threadId":"th","status":{"type":"active","type":"idle"}})"), false},
      {status(R"({"threadId":"th","status":{"type":"idle"},"status":{"type":"active"}})"), false},
      {status(R"({"threadId":5,"status":{"type":"active"}})"), false},
      {status(R"({"threadId":"th","status":{"type":7}})"), false},
      {status("null"), false},
      {status(R"(["th",{"type":"active"}])"), false},
      {R"({"id":3,"method":"thread/status/changed","params":{"status":{"type":"active"}}})", false},
      // Turns: a known one, one the server started, and turns without what the general path looks for.
      {started(R"({"threadId":"th","turn":{"id":"019b-turn-1","items":[],"status":"inProgress","error":null}})"), true},
      {started(R"({"threadId":"th","turn":{"id":"019b-turn-2","items":[{"x":1}],"status":"inProgress"}})"), true},
      {started(R"({"threadId":"th","turn":null})"), true},
      {started(R"({"threadId":"th","turn":{"status":"inProgress"}})"), true},
      {started(R"({"turn":{"id":null}})"), true},
      {started(R"({"threadId":"th","turn":{"id":7}})"), false},
      {started(R"({"threadId":"th","turn":["019b-turn-1"]})"), false},
      {started(R"({"threadId":"th","turn":"019b-turn-1"})"), false},
      {started(R"({"threadId":"side","turn":{"id":"019b-turn-1"}})"), true},
      {usage, false},
      {completed(R"({"threadId":"th","turn":{"id":"019b-turn-1","items":[],"status":"completed","error":null}})"),
       true},
      {completed(R"({"turn":{"id":"019b-turn-2","status":"completed"}})"), true},
      {started(R"({"threadId":"th","turn":{"id":"019b-turn-1"}})"), true},
      {completed(
           R"({"threadId":"th","turn":{"id":"019b-turn-1","status":"failed","error":{"message":"boom","codexErrorInfo":"usageLimitExceeded","more":[1,{"a":"b","a":"c"}]}}})"),
       true},
      {completed(R"({"threadId":"th","turn":{"id":"019b-turn-1","status":"failed","error":null}})"), true},
      {completed(R"({"threadId":"th","turn":{"id":"019b-turn-1","status":"failed"}})"), true},
      {completed(R"({"threadId":"th","turn":{"id":"019b-turn-1","status":"failed","error":"a text"}})"), true},
      {completed(R"({"threadId":"th","turn":{"id":"019b-turn-1","status":"interrupted"}})"), true},
      {completed(R"({"threadId":"th","turn":{"id":"019b-turn-1","status":"sideways"}})"), true},
      {completed(R"({"threadId":"th","turn":{"id":"019b-turn-1","status":null}})"), true},
      {completed(R"({"threadId":"th","turn":{"id":"019b-turn-9","status":"completed"}})"), true},
      {completed(R"({"threadId":"th","turn":null})"), true},
      {completed(R"({"threadId":"th"})"), true},
      {completed(R"({"threadId":"sub-1","turn":{"id":"019b-turn-1","status":"completed"}})"), true},
      {completed(R"({"threadId":"th","turn":["019b-turn-1","completed"]})"), false},
      {completed(R"({"threadId":"th","turn":{"id":"019b-turn-1","status":3}})"), false},
      {completed(R"({"threadId":"th","turn":{"id":"019b-turn-1","id":"019b-turn-2","status":"completed"}})"), false},
      {completed(R"({"threadId":"th","turn":{"id":"019b-turn-1","status":"completed"}} trailing)"), false},
      {R"({"method":"turn/completed"})", false},
  };
  std::vector<std::string> lines;
  for (const auto& c : cases) {
    // Tells whether the reader accepted the line, not whether the chat will use it: notes for
    // "side" and "sub-1" are read here and turned away later by their thread.
    EXPECT_EQ(read_turn_note(c.line).has_value(), c.straight) << c.line;
    // The two readers must not overlap, so no line in this list may pass for a delta.
    EXPECT_FALSE(read_delta_note(c.line).has_value()) << c.line;
    lines.push_back(c.line);
  }
  expect_same(lines);
}

// The counterpart for read_delta_note: spacing, member order and unknown members may vary, but
// anything ambiguous or malformed has to be refused.
TEST_F(CodexDeltaLine, LinesOfOtherShapesGiveWhatTheGeneralPathGives) {
  struct Case {
    std::string line;
    bool straight;  // read without a tree
  };
  // 130 arrays inside one another, correctly closed, so depth is the only thing that sets this
  // line apart from an accepted one.
  const std::string deep = std::string(130, '[') + std::string(130, ']');
  const std::vector<Case> cases = {
      // Shapes the straight read takes.
      {R"(  { "params" : { "delta" : "d" , "itemId" : "i" } , "method" : "item/plan/delta" }  )", true},
      {R"({"method":"item\/agentMessage\/delta","params":{"itemId":"i","del\u0074a":"escaped key"}})", true},
      {R"({"id":null,"method":"item/agentMessage/delta","params":{"threadId":null,"itemId":"i","delta":"d"}})", true},
      {R"({"method":"item/agentMessage/delta","params":{"itemId":"i","delta":"d","extra":{"a":[1,-2,3.5e3,true,null,{"b":"c"}]}},"x":[]})",
       true},
      // Read straight, then left to the general path by the thread they name.
      {R"({"method":"item/agentMessage/delta","params":{"threadId":"side","itemId":"i","delta":"to the side thread"}})",
       true},
      {R"({"method":"item/agentMessage/delta","params":{"threadId":"sub-1","itemId":"i","delta":"a sub-agent's"}})",
       true},
      // Shapes left to the general path.
      {R"({"id":7,"method":"item/agentMessage/delta","params":{"itemId":"i","delta":"a request"}})", false},
      {R"({"id":"7","method":"item/agentMessage/delta","params":{"itemId":"i","delta":"a request"}})", false},
      {R"({"id":1.5,"method":"item/agentMessage/delta","params":{"itemId":"i","delta":"float id: a notification"}})",
       false},
      {R"({"method":"item/agentMessage/delta","params":{"itemId":"i","delta":"first","delta":"last wins"}})", false},
      {R"({"method":"item/agentMessage/delta","params":{"itemId":"i","delta":"d"},"params":{"itemId":"j","delta":"e"}})",
       false},
      {R"({"method":"item/plan/delta","method":"item/agentMessage/delta","params":{"itemId":"i","delta":"d"}})", false},
      {R"({"method":"item/agentMessage/delta","params":["th","i","d"]})", false},
      {R"(["item/agentMessage/delta",{"itemId":"i","delta":"d"}])", false},
      {R"({"method":"item/agentMessage/delta","params":null})", false},
      {R"({"method":"item/agentMessage/delta"})", false},
      {R"({"method":"item/agentMessage/delta","params":{"itemId":"i"}})", false},
      {R"({"method":"item/agentMessage/delta","params":{"itemId":3,"delta":"d"}})", false},
      {R"({"method":"item/agentMessage/delta","params":{"threadId":5,"itemId":"i","delta":"d"}})", false},
      {R"({"method":"item/agentMessage/delta","params":{"itemId":"i","delta":["d"]}})", false},
      {R"({"method":7,"params":{"itemId":"i","delta":"d"}})", false},
      {R"({"method":"item/agentMessage/delta","params":{"itemId":"i","delta":"d"}} trailing)", false},
      {R"({"method":"item/agentMessage/delta","params":{"itemId":"i","delta":"d"}}{"method":"x"})", false},
      {R"({"method":"item/agentMessage/delta","params":{"itemId":"i","delta":"lone \ud800 surrogate"}})", false},
      {R"({"method":"item/agentMessage/delta","params":{"itemId":"i","delta":"bad \q escape"}})", false},
      {R"({"method":"item/agentMessage/delta","params":{"itemId":"i","delta":"d"},"n":01})", false},
      {R"({"method":"item/agentMessage/delta","params":{"itemId":"i","delta":"d"},"n":1e999})", false},
      {R"({"method":"item/agentMessage/delta","params":{"itemId":"i","delta":"d"},"deep":)" + deep + "}", false},
      {R"({"method":"item/agentMessage/delta","params":{"itemId":"i","delta":"unterminated)", false},
      {R"({"method":"item/completed","params":{"item":{"type":"agentMessage","id":"i","text":"t"},"threadId":"th"}})",
       false},
  };
  std::vector<std::string> lines;
  for (const auto& c : cases) {
    EXPECT_EQ(read_delta_note(c.line).has_value(), c.straight) << c.line;
    lines.push_back(c.line);
  }
  // Several of these lines are not valid JSON at all. For those the comparison demands that
  // neither path emits, routes or writes anything.
  expect_same(lines);
}

// The line's own params are handed over to the chat's tables, not copied: what the chat keeps must still be
// the whole item and the whole usage report, and the growth between two reports is what gets priced.
TEST_F(CodexDeltaLine, TheChatKeepsTheStartedItemAndTheLastUsageReportWhole) {
  Chat chat(runtime.executor());
  // Kept apart from the line so that the stored item can be compared with a parse of exactly this
  // text, including members such as cwd.
  const std::string item =
      R"({"type":"commandExecution","id":"cmd_1","command":"ls -la","cwd":"/w","status":"inProgress"})";
  straight(chat.sh, R"({"method":"item/started","params":{"item":)" + item +
                        R"(,"threadId":"th","turnId":"019b-turn-1"},"emittedAtMs":1797377753586})");
  // Builds only the params, because the same text is used twice: inside the notification and as
  // the expected value. Total and last carry the same input and output counts, so `last` is not
  // the growth since the previous report.
  auto usage = [](int input, int output) {
    return R"({"threadId":"th","turnId":"019b-turn-1","tokenUsage":{"total":{"totalTokens":)" +
           std::to_string(input + output) + R"(,"inputTokens":)" + std::to_string(input) +
           R"(,"cachedInputTokens":0,"cacheWriteInputTokens":0,"outputTokens":)" + std::to_string(output) +
           R"(},"last":{"inputTokens":)" + std::to_string(input) + R"(,"outputTokens":)" + std::to_string(output) +
           R"(,"cachedInputTokens":0},"modelContextWindow":258400}})";
  };
  // Each report gives running totals. The first prices 1,000,000 input tokens, which is 5 dollars.
  // The second adds 2,000,000 input and 100,000 output tokens, which is 10 and 3 dollars, 18 in
  // all. Pricing the second report's totals in full would give 23.
  for (auto [in, out] : {std::pair{1'000'000, 0}, std::pair{3'000'000, 100'000}})
    straight(chat.sh, R"({"method":"thread/tokenUsage/updated","params":)" + usage(in, out) + "}");
  // The tables are read under the chat's mutex, which stays locked to the end of the body, so feed
  // every line before this point. Being declared after the chat, the lock is released before the
  // chat is destroyed.
  std::lock_guard l(chat.sh->m);
  // Asserted first because at() throws when the key is missing; the token_usage check likewise
  // guards the dereference after it.
  ASSERT_TRUE(chat.sh->items.contains("cmd_1"));
  // Compares parsed values rather than text, so a member lost while the params were handed over
  // shows up as a difference.
  EXPECT_EQ(chat.sh->items.at("cmd_1"), json::parse(item).value());
  ASSERT_TRUE(chat.sh->token_usage);
  // The second report must have replaced the first. The expected value goes through the same map
  // function, so this checks what was kept, not how the function reads it.
  EXPECT_EQ(*chat.sh->token_usage, map::read_token_usage(json::parse(usage(3'000'000, 100'000)).value()));
  // gpt-5.5: 5 dollars per million input tokens, 30 per million output tokens.
  EXPECT_EQ(chat.sh->usage.cost_usd, 5.0 + 10.0 + 3.0);
  // The latest running total, 3,000,000 + 100,000, and not the sum of both reports, which would be
  // 4,100,000.
  EXPECT_EQ(chat.sh->usage.total_tokens, 3'100'000u);
}

}  // namespace
}  // namespace qz::adapters::agents::codex::adapter
