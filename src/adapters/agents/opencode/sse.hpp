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
  // Hands each complete data line of the body so far to `out` (string -> bool), this chunk's frames read in
  // place; stops early, answering false, once `out` answers false. Only the frame still being received is
  // kept (copied once per chunk), so a frame is never copied or moved once per event.
  template <class Out>
  bool feed(std::string_view chunk, Out&& out) {
    if (stopped_) {
      // What an early stop left may hold whole frames: read it again in front of this chunk.
      stopped_ = false;
      std::string left = std::move(buf_);
      buf_.clear();
      left.append(chunk);
      return feed(std::string_view(left), out);
    }
    std::size_t at = 0;  // where the chunk's own frames begin
    if (!buf_.empty()) {
      // The buffer holds no frame end, so the frame it began ends across the cut or inside this chunk.
      if (buf_.back() == '\n' && !chunk.empty() && chunk.front() == '\n') {
        buf_.pop_back();
        at = 1;
      } else {
        auto end = chunk.find("\n\n");
        if (end == std::string_view::npos) {
          buf_.append(chunk);
          return true;
        }
        buf_.append(chunk.substr(0, end));
        at = end + 2;
      }
      // `out` never touches the buffer, so the frame's view stays valid while its lines are handed out.
      bool go = each_data_line(buf_, out);
      buf_.clear();
      if (!go) return keep_after_stop(chunk.substr(at));
    }
    for (;;) {
      auto end = chunk.find("\n\n", at);
      if (end == std::string_view::npos) break;
      std::string_view frame = chunk.substr(at, end - at);
      at = end + 2;
      if (!each_data_line(frame, out)) return keep_after_stop(chunk.substr(at));
    }
    buf_.assign(chunk.substr(at));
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
  bool keep_after_stop(std::string_view rest) {
    buf_.assign(rest);
    stopped_ = true;
    return false;
  }

  std::string buf_;       // the frame being received; no frame end in it unless stopped_
  bool stopped_ = false;  // an early stop left the rest of a chunk in buf_
};

}  // namespace qz::adapters::agents::opencode::sse
