#pragma once
// The splitter of OpenCode's `GET /event` body: server-sent events whose only field of interest is `data:`.
// Frames end at a blank line ("\n\n"); inside a frame every data line is an event of its own (OpenCode
// sends one JSON object per line), trimmed of white space. Other fields, comments and blank lines are
// skipped. Bytes that are not UTF-8 are replaced, so a broken stream never stops the reader.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/text.hpp"

namespace qz::adapters::agents::opencode::sse {

// One read of the body with its data lines, found where they lie: in the read's own bytes, or, for the
// frame an earlier read began, in `carried`. The reading thread finds them; whoever handles them copies
// nothing to do so.
class Read {
 public:
  std::size_t lines() const { return lines_.size(); }
  // Line `k`, as feed_unchecked() hands it over; the view lasts as long as this read.
  std::string_view line(std::size_t k) const {
    const Line l = lines_[k];
    const std::string& in = (l.at & kCarried) != 0 ? carried_ : bytes_;
    return std::string_view(in.data() + (l.at & ~kCarried), l.size);
  }
  // The read's bytes, to give their memory back once the lines are handled.
  std::string& bytes() { return bytes_; }

 private:
  friend class Splitter;
  // Reads are at most a stream's receive buffer, far below 2 GiB: the top bit of `at` is free.
  static constexpr std::uint32_t kCarried = 0x80000000u;
  struct Line {
    std::uint32_t at;  // kCarried: in carried_
    std::uint32_t size;
  };
  std::string bytes_;
  std::string carried_;
  std::vector<Line> lines_;
};

class Splitter {
 public:
  // Takes a chunk of the body and hands each complete data line to `out` (string_view -> bool; the view
  // lasts for the call); stops early, answering false, once `out` answers false. Frames that lie wholly
  // inside the chunk are read where they lie; the buffer keeps only the frame still being received.
  template <class Out>
  bool feed(std::string_view chunk, Out&& out) {
    return feed_lines<true>(chunk, out);
  }

  // feed() for a caller that checks the bytes itself (valid_line): lines are handed over as received, not
  // yet made valid UTF-8.
  template <class Out>
  bool feed_unchecked(std::string_view chunk, Out&& out) {
    return feed_lines<false>(chunk, out);
  }

  // The data lines of `bytes`, the next read of the body, as feed_unchecked() would hand them over, kept
  // with the bytes.
  Read split(std::string bytes);

  // `line` as feed() hands it over: made valid UTF-8, in `scratch` when it was not.
  static std::string_view valid_line(std::string_view line, std::string& scratch) {
    if (text::is_valid_utf8(line)) return line;
    scratch = text::lossy_utf8(line);
    return scratch;
  }

  // Convenience for tests and the benchmark: every data line of `chunk`.
  std::vector<std::string> feed(std::string_view chunk);

  std::size_t buffered() const { return buf_.size(); }

  // The data lines of one frame, in order.
  static std::vector<std::string> data_lines(std::string_view frame);

  // Hands each data line of one frame to `out` (string_view -> bool), in order; false once `out` answers false.
  template <class Out>
  static bool each_data_line(std::string_view frame, Out&& out) {
    return frame_lines<true>(frame, out, false);
  }

 private:
  template <bool kValid, class Out>
  bool feed_lines(std::string_view chunk, Out& out) {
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
      if (!frame_lines<kValid>(frame, out, false)) {
        buf_.assign(chunk);
        return false;
      }
    }
    for (;;) {
      // The frame ends at the first "\n\n"; it is one line when no other '\n' comes before it.
      auto end = chunk.find('\n');
      bool one_line = true;
      while (end != std::string_view::npos && (end + 1 == chunk.size() || chunk[end + 1] != '\n')) {
        end = chunk.find('\n', end + 1);
        one_line = false;
      }
      if (end == std::string_view::npos) break;
      const std::string_view frame = chunk.substr(0, end);
      chunk.remove_prefix(end + 2);
      if (!frame_lines<kValid>(frame, out, one_line)) {
        buf_.assign(chunk);
        return false;
      }
    }
    buf_.assign(chunk);
    return true;
  }

  // The data lines of one frame to `out`, made valid UTF-8 when `kValid`; `one_line`: the frame is known to
  // hold no '\n'.
  template <bool kValid, class Out>
  static bool frame_lines(std::string_view frame, Out& out, bool one_line) {
    if constexpr (kValid) {
      std::string decoded;
      frame = valid_line(frame, decoded);
      return frame_lines<false>(frame, out, one_line);
    }
    if (one_line) return data_line(frame, out);
    while (!frame.empty()) {
      auto nl = frame.find('\n');
      std::string_view line = frame.substr(0, nl);
      frame = nl == std::string_view::npos ? std::string_view() : frame.substr(nl + 1);
      if (!data_line(line, out)) return false;
    }
    return true;
  }

  // One line of a frame: to `out` when it is a data line.
  template <class Out>
  static bool data_line(std::string_view line, Out& out) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.size() < 5 || std::char_traits<char>::compare(line.data(), "data:", 5) != 0) return true;
    return out(trimmed(std::string_view(line.data() + 5, line.size() - 5)));
  }

  // text::trim, without its calls for the usual value: one space before it, nothing to trim after it.
  static std::string_view trimmed(std::string_view v) {
    if (!v.empty() && v.front() == ' ') v.remove_prefix(1);
    const auto kept = [](char c) { return c > 0x20 && c < 0x7f; };
    if (!v.empty() && kept(v.front()) && kept(v.back())) return v;
    return text::trim(v);
  }

  std::string buf_;  // the start of a frame whose end has not come yet
};

}  // namespace qz::adapters::agents::opencode::sse
