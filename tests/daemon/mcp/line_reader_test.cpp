// The lines of `qz mcp`'s input under a small cap and small reads, so that lines and the cap fall across
// reads: where a line ends, what counts against the cap, and that the line after an over-long one is intact.

#include "daemon/mcp/line_reader.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace qz::mcp {
namespace {

// What a reader makes of `input` (written whole, then the pipe closed): each line as "=text", each over-long
// one as "!", or with `head` as "!" and the start it kept, the end as "end".
std::vector<std::string> read_all(const std::string& input, std::size_t cap, std::size_t chunk,
                                  std::optional<std::size_t> head = std::nullopt) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return {"pipe"};
  std::thread writer([&] {
    std::string_view rest = input;
    while (!rest.empty()) {
      ssize_t n = ::write(fds[1], rest.data(), rest.size());
      if (n <= 0) break;
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
    ::close(fds[1]);
  });
  std::vector<std::string> out;
  LineReader reader(fds[0], cap, chunk, head.value_or(LineReader::kHeadKept));
  for (;;) {
    auto next = reader.next();
    if (!next.ok()) {
      out.push_back("error: " + next.error().message());
      break;
    }
    if (*next == LineReader::Kind::end) {
      out.push_back("end");
      break;
    }
    if (*next == LineReader::Kind::too_long) out.push_back("!" + std::string(head ? reader.text() : ""));
    else out.push_back("=" + std::string(reader.text()));
  }
  writer.join();
  ::close(fds[0]);
  return out;
}

TEST(McpLineReader, LinesAndTheCap) {
  const std::string eight = "12345678";
  const std::string nine = "123456789";
  const struct {
    std::string input;
    std::vector<std::string> lines;
  } cases[] = {
      {"", {"end"}},
      {"a\nb\r\n\n \r\nlast", {"=a", "=b", "=", "= ", "=last", "end"}},
      {"a\rb\n", {"=a\rb", "end"}},
      // Exactly the cap; with a carriage return the line is one byte over, as the daemon counts it.
      {eight + "\n" + eight + "\r\n" + "x\n", {"=" + eight, "!", "=x", "end"}},
      {nine + "\nx\n", {"!", "=x", "end"}},
      {std::string(100, 'y') + "\nx\n" + std::string(20, 'z') + "\n", {"!", "=x", "!", "end"}},
      // The end of input ends the last line, too long or not.
      {"x\n" + std::string(30, 'y'), {"=x", "!", "end"}},
      {"x\n" + eight, {"=x", "=" + eight, "end"}},
  };
  for (const auto& c : cases)
    for (std::size_t chunk : {1, 3, 8, 64})
      EXPECT_EQ(read_all(c.input, 8, chunk), c.lines) << c.input << " by " << chunk;
}

// An over-long line keeps its first bytes, however the reads cut it and wherever it ends.
TEST(McpLineReader, AnOverlongLineKeepsItsStart) {
  const std::string input = "abcdefghij\nx\n" + std::string(20, 'y') + "\nkl\n" + "0123456789";
  for (std::size_t chunk : {1, 3, 8, 64})
    EXPECT_EQ(read_all(input, 8, chunk, 4), (std::vector<std::string>{"!abcd", "=x", "!yyyy", "=kl", "!0123", "end"}))
        << "by " << chunk;
}

TEST(McpLineReader, ReadErrorIsReported) {
  LineReader reader(-1, 8);
  auto next = reader.next();
  ASSERT_FALSE(next.ok());
  EXPECT_EQ(next.error().message(), "reading standard input: Bad file descriptor");
}

}  // namespace
}  // namespace qz::mcp
