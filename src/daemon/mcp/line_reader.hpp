#pragma once
// The lines of `qz mcp`'s standard input, each at most a frame's cap. A line ends at a line feed (a carriage
// return before it is dropped); the last one may end at the end of input. A line longer than the cap is
// reported and skipped as it streams past, never held whole (only its first `head` bytes are kept, where a
// request names its id), and the line after it is read as usual. Every byte is looked at once for its line
// feed, however many reads a line takes.
//
// next() blocks on read(2); a caller that waits for the input itself takes what is read with take() and
// reads once more with read_more() when it is readable. One thread (or task) at a time calls them.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "support/error.hpp"

namespace qz::mcp {

class LineReader {
 public:
  enum class Kind {
    line,      // text() is the line
    too_long,  // a line longer than the cap went by: text() is its start
    end,       // the input ended
  };

  static constexpr std::size_t kHeadKept = 64 * 1024;

  LineReader(int fd, std::size_t cap, std::size_t chunk = 8192, std::size_t head = kHeadKept)
      : fd_(fd), cap_(cap), chunk_(chunk), head_cap_(head) {}

  // The next line, or the read error.
  Result<Kind> next();
  // The next line of what has been read, or nothing when read_more() must read first.
  std::optional<Kind> take();
  // Reads once, blocking until the input has bytes: false when it had none yet (a descriptor without
  // blocking), true when it read some or reached the end.
  Result<bool> read_more();
  // The line next() or take() gave (of a line too long, its first bytes); valid until the next call.
  std::string_view text() const { return text_; }

 private:
  const int fd_;
  const std::size_t cap_;
  const std::size_t chunk_;
  const std::size_t head_cap_;
  std::string buf_;
  std::string head_;          // the first bytes of the line being skipped
  std::size_t start_ = 0;     // the unread line's first byte in buf_
  std::size_t searched_ = 0;  // bytes of buf_ already known to hold no line feed past start_
  bool skipping_ = false;     // inside a line already reported too long
  bool ended_ = false;
  std::string_view text_;
};

}  // namespace qz::mcp
