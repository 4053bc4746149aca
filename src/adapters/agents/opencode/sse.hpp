#pragma once
// The splitter of OpenCode's `GET /event` body: server-sent events whose only field of interest is `data:`.
// Frames end at a blank line ("\n\n"); inside a frame every data line is an event of its own (OpenCode
// sends one JSON object per line), trimmed of white space. Other fields, comments and blank lines are
// skipped. Bytes that are not UTF-8 are replaced, so a broken stream never stops the reader.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "support/text.hpp"

namespace qz::adapters::agents::opencode::sse {

class Splitter {
 public:
  // Appends a chunk of the body and hands each complete data line to `out` (string -> bool); stops early,
  // answering false, once `out` answers false. The buffer keeps only the frame still being received.
  template <class Out>
  bool feed(std::string_view chunk, Out&& out) {
    buf_.append(chunk);
    for (;;) {
      auto end = buf_.find("\n\n", scan_);
      if (end == std::string::npos) {
        buf_.erase(0, consumed_);
        consumed_ = 0;
        // A frame end split across two chunks is found from one byte back.
        scan_ = buf_.empty() ? 0 : buf_.size() - 1;
        return true;
      }
      std::string_view frame(buf_.data() + consumed_, end - consumed_);
      consumed_ = end + 2;
      scan_ = consumed_;
      // `out` never touches the buffer, so the frame's view stays valid while its lines are handed out.
      if (!each_data_line(frame, out)) return false;
    }
  }

  // Convenience for tests and the benchmark: every data line of `chunk`.
  std::vector<std::string> feed(std::string_view chunk);

  std::size_t buffered() const { return buf_.size() - consumed_; }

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
  std::string buf_;
  std::size_t consumed_ = 0;  // bytes of buf_ already handed out
  std::size_t scan_ = 0;      // where the next search for a frame end starts
};

}  // namespace qz::adapters::agents::opencode::sse
