// The splitter of OpenCode's event stream: frames at blank lines, one event per data line, however the
// body is cut into chunks.

#include <gtest/gtest.h>

#include "adapters/agents/opencode/sse.hpp"

namespace qz::adapters::agents::opencode::sse {
namespace {

struct Case {
  std::string name;
  std::vector<std::string> chunks;
  std::vector<std::string> events;
};

TEST(OpencodeSse, SplitsDataLinesWhateverTheChunks) {
  std::vector<Case> cases = {
      {"one frame", {"data: {\"a\":1}\n\n"}, {"{\"a\":1}"}},
      {"no space after the colon", {"data:{\"a\":1}\n\n"}, {"{\"a\":1}"}},
      {"blanks and a carriage return trimmed", {"data:   {\"a\":1}  \r\n\n"}, {"{\"a\":1}"}},
      {"frame end split between chunks", {"data: x\n", "\ndata: y\n\n"}, {"x", "y"}},
      {"frame split mid line", {"da", "ta: x", "\n", "\n"}, {"x"}},
      {"two data lines are two events", {"data: a\ndata: b\n\n"}, {"a", "b"}},
      {"other fields and comments skipped", {": ping\nevent: e\nid: 7\nretry: 10\ndata: z\n\n"}, {"z"}},
      {"empty data is an empty event", {"data:\n\n"}, {""}},
      {"too short to be data", {"data\n\ndat\n\n"}, {}},
      {"unfinished frame waits", {"data: x\n"}, {}},
      {"CRLF frame end is not a frame end", {"data: x\r\n\r\n"}, {}},
      {"invalid UTF-8 replaced", {"data: \xff\n\n"}, {"\xEF\xBF\xBD"}},
      {"many frames in one chunk", {"data: 1\n\ndata: 2\n\n\n\ndata: 3\n\n"}, {"1", "2", "3"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Splitter s;
    std::vector<std::string> got;
    for (const auto& chunk : c.chunks)
      for (auto& e : s.feed(chunk)) got.push_back(std::move(e));
    EXPECT_EQ(got, c.events);
  }
}

TEST(OpencodeSse, KeepsOnlyTheUnfinishedFrame) {
  Splitter s;
  std::string big(100000, 'x');
  for (int i = 0; i < 50; ++i) EXPECT_EQ(s.feed("data: " + big + "\n\n").size(), 1u);
  EXPECT_EQ(s.buffered(), 0u);
  s.feed("data: partial");
  EXPECT_EQ(s.buffered(), 13u);
}

TEST(OpencodeSse, StopsWhenTheReceiverIsGone) {
  Splitter s;
  int n = 0;
  EXPECT_FALSE(s.feed("data: 1\n\ndata: 2\n\n", [&](std::string) { return ++n < 1; }));
  EXPECT_EQ(n, 1);
}

}  // namespace
}  // namespace qz::adapters::agents::opencode::sse
