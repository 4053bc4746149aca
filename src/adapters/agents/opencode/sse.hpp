#pragma once
// The splitter of OpenCode's `GET /event` body: server-sent events whose only field of interest is `data:`.
// Frames end at a blank line ("\n\n"); inside a frame every data line is an event of its own (OpenCode
// sends one JSON object per line), trimmed of white space. Other fields, comments and blank lines are
// skipped. Bytes that are not UTF-8 are replaced, so a broken stream never stops the reader.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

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
      std::vector<std::string> lines = data_lines(frame);
      consumed_ = end + 2;
      scan_ = consumed_;
      for (auto& l : lines)
        if (!out(std::move(l))) return false;
    }
  }

  // Convenience for tests and the benchmark: every data line of `chunk`.
  std::vector<std::string> feed(std::string_view chunk);

  std::size_t buffered() const { return buf_.size() - consumed_; }

  // The data lines of one frame, in order.
  static std::vector<std::string> data_lines(std::string_view frame);

 private:
  std::string buf_;
  std::size_t consumed_ = 0;  // bytes of buf_ already handed out
  std::size_t scan_ = 0;      // where the next search for a frame end starts
};

}  // namespace qz::adapters::agents::opencode::sse
