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

// The same body cut anywhere, in two or byte by byte, gives the same events; so do lines taken unchecked
// and made valid afterwards, and lines found in each read and taken from it afterwards (a frame that
// spans reads is carried with the read that ends it).
TEST(OpencodeSse, EveryCutOfTheBodyGivesTheSameEvents) {
  const std::string body =
      ": ping\n\ndata: {\"a\":1}\n\ndata: a\ndata: b\n\n\n\ndata:\n\ndata: x\r\n\r\ndata: y\n\ndata: \xff\n\n"
      "data: \xe2\x80\xa8x \xf0\x9f\n\ndata: \xc2\xa0\xff\ndata: \xc3\xa9 \xe2\x80\xa8\n\ndata: tail";
  enum class Way { checked, unchecked, reads };
  auto split = [](const std::vector<std::string_view>& chunks, Way way) {
    Splitter s;
    std::vector<std::string> got;
    std::vector<Read> reads;
    for (auto chunk : chunks) {
      switch (way) {
        case Way::checked:
          for (auto& e : s.feed(chunk)) got.push_back(std::move(e));
          break;
        case Way::unchecked:
          s.feed_unchecked(chunk, [&](std::string_view line) {
            std::string scratch;
            got.emplace_back(Splitter::valid_line(line, scratch));
            return true;
          });
          break;
        case Way::reads:
          reads.push_back(s.split(std::string(chunk)));  // lines taken only once every read is in
          break;
      }
    }
    for (const auto& r : reads)
      for (std::size_t k = 0; k < r.lines(); ++k) {
        std::string scratch;
        got.emplace_back(Splitter::valid_line(r.line(k), scratch));
      }
    return std::pair(got, s.buffered());
  };
  const auto whole = split({body}, Way::checked);
  EXPECT_EQ(whole.first, (std::vector<std::string>{"{\"a\":1}", "a", "b", "", "x", "y", "\xEF\xBF\xBD",
                                                   "x \xEF\xBF\xBD", "\xEF\xBF\xBD", "\xc3\xa9"}));
  EXPECT_EQ(whole.second, 10u);
  for (Way way : {Way::checked, Way::unchecked, Way::reads}) {
    SCOPED_TRACE(static_cast<int>(way));
    for (std::size_t cut = 0; cut <= body.size(); ++cut) {
      const std::string_view b = body;
      EXPECT_EQ(split({b.substr(0, cut), b.substr(cut)}, way), whole) << "cut at " << cut;
    }
    std::vector<std::string_view> bytes;
    for (std::size_t k = 0; k < body.size(); ++k) bytes.push_back(std::string_view(body).substr(k, 1));
    EXPECT_EQ(split(bytes, way), whole);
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
  EXPECT_FALSE(s.feed("data: 1\n\ndata: 2\n\n", [&](std::string_view) { return ++n < 1; }));
  EXPECT_EQ(n, 1);
  // Also when the frame that stops it began in an earlier chunk.
  Splitter t;
  n = 0;
  EXPECT_TRUE(t.feed("data: 1", [&](std::string_view) { return ++n < 1; }));
  EXPECT_FALSE(t.feed("\n\ndata: 2\n\n", [&](std::string_view) { return ++n < 1; }));
  EXPECT_EQ(n, 1);
}

}  // namespace
}  // namespace qz::adapters::agents::opencode::sse
