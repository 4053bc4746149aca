#pragma once
// The splitter of OpenCode's `GET /event` body: server-sent events whose only field of interest is `data:`.
// Frames end at a blank line ("\n\n"); inside a frame every data line is an event of its own (OpenCode
// sends one JSON object per line), trimmed of white space. Other fields, comments and blank lines are
// skipped. Bytes that are not UTF-8 are replaced, so a broken stream never stops the reader.

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/text.hpp"

namespace qz::adapters::agents::opencode::sse {

class Splitter {
 public:
  // Takes a chunk of the body and hands each complete data line to `out` (string -> bool); stops early,
  // answering false, once `out` answers false. Frames that lie wholly inside the chunk are read where they
  // lie; the buffer keeps only the frame still being received.
  template <class Out>
  bool feed(std::string_view chunk, Out&& out) {
    if (!buf_.empty()) {
      // The buffered frame ends in this chunk, at a "\n\n" inside it or split across the two.
      std::size_t rest;
      if (buf_.back() == '\n' && !chunk.empty() && chunk.front() == '\n') {
        buf_.pop_back();
        rest = 1;
      } else {
        const auto end = chunk.find("\n\n");
        if (end == std::string_view::npos) {
          buf_.append(chunk);
          return true;
        }
        buf_.append(chunk.substr(0, end));
        rest = end + 2;
      }
      chunk.remove_prefix(rest);
      const std::string frame = std::exchange(buf_, std::string());
      if (!each_data_line(frame, out)) {
        buf_.assign(chunk);
        return false;
      }
    }
    for (;;) {
      const auto end = chunk.find("\n\n");
      if (end == std::string_view::npos) break;
      const std::string_view frame = chunk.substr(0, end);
      chunk.remove_prefix(end + 2);
      if (!each_data_line(frame, out)) {
        buf_.assign(chunk);
        return false;
      }
    }
    buf_.assign(chunk);
    return true;
  }

  // Convenience for tests and the benchmark: every data line of `chunk`.
  std::vector<std::string> feed(std::string_view chunk);

  std::size_t buffered() const { return buf_.size(); }

  // The data lines of one frame, in order.
  static std::vector<std::string> data_lines(std::string_view frame);

  // Hands each data line of one frame to `out` (string -> bool), in order; false once `out` answers false.
  template <class Out>
  static bool each_data_line(std::string_view frame, Out&& out) {
    std::string decoded;
    if (!text::is_valid_utf8(frame)) {
      decoded = text::lossy_utf8(frame);
      frame = decoded;
    }
    while (!frame.empty()) {
      auto nl = frame.find('\n');
      std::string_view line = frame.substr(0, nl);
      frame = nl == std::string_view::npos ? std::string_view() : frame.substr(nl + 1);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      if (line.size() >= 5 && line.substr(0, 5) == "data:" && !out(std::string(text::trim(line.substr(5)))))
        return false;
    }
    return true;
  }

 private:
  std::string buf_;  // the start of a frame whose end has not come yet
};

}  // namespace qz::adapters::agents::opencode::sse
