// Message and thought chunks read straight from their line give the events the general path (classify, then
// the agent output's handler) gives, in the same order, over a streamed turn and over lines of every odd
// shape: the straight read takes the layout agents write and leaves every other line to the general path.

#include <gtest/gtest.h>

#include <regex>

#include "adapters/agents/acp/chunk_line.hpp"
#include "support/json/json.hpp"

namespace qz::adapters::agents::acp::adapter {
namespace {

// One chat in turn "t-1", what it emitted and what it wrote to the agent.
struct Chat {
  Chat() {
    auto [s, stream] = EventSink::create();
    sh = std::make_shared<Shared>(s);
    events.emplace(std::move(stream));
    sh->turns.active = "t-1";
    auto [lines, written] = rt::Unbounded<stdio_rpc::OutLine>::channel();
    sh->writer = std::move(lines);
    wrote.emplace(std::move(written));
  }

  // Every event so far with its raw frame and every written line, one line each; each chat's random item
  // ids read as "<id>".
  std::string drained() {
    static const std::regex kId("i-[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}");
    std::string out;
    while (auto e = events->try_recv()) out += json::to_text(e->payload) + " <- " + e->raw.text + "\n";
    while (auto w = wrote->try_recv()) out += "wrote " + w->text + "\n";
    return std::regex_replace(out, kId, "<id>");
  }

  SharedPtr sh;
  std::optional<EventStream> events;
  std::optional<rt::Receiver<stdio_rpc::OutLine>> wrote;
};

using Ev = stdio_rpc::ReaderEvent<codec::Frame>;

void through_tree(const SharedPtr& sh, const std::string& line) {
  auto frame = codec::classify(line);
  if (!frame.ok()) return;
  on_agent_output(sh, 0, Ev{Ev::Frame{line, std::move(frame).value()}});
}

// As the reader takes a line: the exact layout first, then the tree.
void straight(const SharedPtr& sh, std::string line) {
  if (emit_exact_chunk(*sh, line)) return;
  through_tree(sh, line);
}

std::string chunk(std::string_view kind, std::string_view text, std::string_view message_id = {}) {
  std::string id = message_id.empty() ? "" : R"(,"messageId":")" + std::string(message_id) + "\"";
  return R"({"jsonrpc":"2.0","method":"session/update","params":{"sessionId":"s-1","update":{"sessionUpdate":")" +
         std::string(kind) + "\"" + id + R"(,"content":{"type":"text","text":)" + std::string(text) + "}}}}";
}

// Runs `lines` through both paths on fresh chats (replaying history when `loading`); the events must be the
// same after every line. Each line is read straight or not as its case says.
void expect_same(const std::vector<std::pair<std::string, bool>>& cases, bool loading = false) {
  Chat tree, fast;
  if (loading) tree.sh->loading_request = fast.sh->loading_request = 7;
  std::string from_tree, from_fast;
  for (const auto& [line, exact] : cases) {
    ExactChunk c;
    EXPECT_EQ(read_exact_chunk(line, c), exact) << line;
    through_tree(tree.sh, line);
    straight(fast.sh, line);
    from_tree += tree.drained();
    from_fast += fast.drained();
    ASSERT_EQ(from_fast, from_tree) << "after " << line;
  }
  if (!loading) { EXPECT_FALSE(from_tree.empty()); }
}

TEST(AcpChunkLine, AStreamedTurnGivesTheSameEventsAndItsChunksAreReadStraight) {
  const std::vector<std::string> texts = {R"("plain tokens ")", R"("line\nnext\ttab \"quoted\" back\\slash")",
                                          R"("\u00e9t\u00E9 caf\u00e9 \ud83d\ude00 \/")",
                                          "\"raw UTF-8: \xc3\xa9 \xe2\x82\xac\"", R"("")"};
  std::vector<std::pair<std::string, bool>> cases;
  for (const auto& t : texts) cases.emplace_back(chunk("agent_message_chunk", t), true);
  // A thought closes the open message and a message the open thought.
  for (const auto& t : texts) cases.emplace_back(chunk("agent_thought_chunk", t), true);
  cases.emplace_back(chunk("agent_message_chunk", R"("after the thought")"), true);
  // A new message id closes the open message; a chunk without one adds to it.
  cases.emplace_back(chunk("agent_message_chunk", R"("first")", "m-1"), true);
  cases.emplace_back(chunk("agent_message_chunk", R"("more")", "m-1"), true);
  cases.emplace_back(chunk("agent_message_chunk", R"("second")", "m-2"), true);
  cases.emplace_back(chunk("agent_message_chunk", R"("unnamed")"), true);
  cases.emplace_back(chunk("agent_thought_chunk", R"("named thought")", "m-3"), true);
  // A tool call between closes the text.
  cases.emplace_back(
      R"({"jsonrpc":"2.0","method":"session/update","params":{"sessionId":"s-1","update":{"sessionUpdate":"tool_call","toolCallId":"tc-1","title":"Read","kind":"read","status":"pending"}}})",
      false);
  cases.emplace_back(chunk("agent_message_chunk", R"("after the tool")"), true);
  expect_same(cases);
}

TEST(AcpChunkLine, LinesOfOtherShapesTakeTheGeneralPathToTheSameEvents) {
  expect_same({
      {chunk("agent_message_chunk", R"("opens the message")"), true},
      // Members reordered, added, missing, white space, escapes in ids: the tree reads them.
      {R"({"method":"session/update","jsonrpc":"2.0","params":{"sessionId":"s-1","update":{"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":"reordered"}}}})",
       false},
      {R"({"jsonrpc":"2.0","method":"session/update","params":{"update":{"sessionUpdate":"agent_message_chunk","content":{"text":"inner reordered","type":"text"}},"sessionId":"s-1"}})",
       false},
      {R"({"jsonrpc":"2.0","method":"session/update","params":{"sessionId":"s-1","update":{"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":"annotated","annotations":null}}}})",
       false},
      {R"({"jsonrpc":"2.0","method":"session/update","params":{"sessionId":"s-1","update":{"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":"meta"},"_meta":{}}}})",
       false},
      {R"( {"jsonrpc": "2.0", "method": "session/update", "params": {"sessionId": "s-1", "update": {"sessionUpdate": "agent_message_chunk", "content": {"type": "text", "text": "spaced"}}}})",
       false},
      {chunk("agent_message_chunk", R"("trailing white space")") + "  \t", true},
      {chunk("agent_message_chunk", R"("escaped id")", R"(m\u002d9)"), false},
      {R"({"jsonrpc":"2.0","method":"session/update","params":{"sessionId":"s\u002d1","update":{"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":"escaped session"}}}})",
       false},
      // Not text, not a chunk, or not a notification: the general path decides, sometimes to nothing.
      {R"({"jsonrpc":"2.0","method":"session/update","params":{"sessionId":"s-1","update":{"sessionUpdate":"agent_message_chunk","content":{"type":"image","data":"AAAA","mimeType":"image/png"}}}})",
       false},
      {R"({"jsonrpc":"2.0","method":"session/update","params":{"sessionId":"s-1","update":{"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":7}}}})",
       false},
      {chunk("user_message_chunk", R"("the user's own")"), false},
      {chunk("agent_message_chunkX", R"("unknown kind")"), false},
      {R"({"jsonrpc":"2.0","id":3,"method":"session/update","params":{"sessionId":"s-1","update":{"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":"a request"}}}})",
       false},
      // Bad JSON after the fixed part is refused here and reported by the general path.
      {chunk("agent_message_chunk", R"("bad escape \x")"), false},
      {chunk("agent_message_chunk", R"("two values")") + "{}", false},
      {chunk("agent_message_chunk", R"("cut)"), false},
      {chunk("agent_message_chunk", R"("still the same message")"), true},
  });
}

TEST(AcpChunkLine, ReplayedChunksStayOutOfTheTimelineOnBothPaths) {
  expect_same(
      {{chunk("agent_message_chunk", R"("history")"), true}, {chunk("agent_thought_chunk", R"("old thought")"), true}},
      true);
}

}  // namespace
}  // namespace qz::adapters::agents::acp::adapter
