/*
 * Gathers the splitter's lines into results that outlive the call, as copies in a vector or as
 * offsets kept with the read; feeding changes the buffered frame, so chunks must come in stream
 * order.
 */
#include "adapters/agents/opencode/sse.hpp"

#include "support/text.hpp"

namespace qz::adapters::agents::opencode::sse {

std::vector<std::string> Splitter::data_lines(std::string_view frame) {
  std::vector<std::string> out;
  each_data_line(frame, [&](std::string_view s) {
    out.emplace_back(s);
    return true;
  });
  return out;
}

Read Splitter::split(std::string bytes) {
  Read out;
  out.lines_.reserve(bytes.size() / 128);  // a streamed delta is some 200 bytes
  const char* begin = bytes.data();
  const char* end = begin + bytes.size();
  feed_unchecked(bytes, [&](std::string_view line) {
    const auto size = static_cast<std::uint32_t>(line.size());
    if (line.data() >= begin && line.data() + line.size() <= end) {
      out.lines_.push_back({static_cast<std::uint32_t>(line.data() - begin), size});
    } else {
      // The line comes from the frame buffered before this read, and its view ends with the
      // callback, so its bytes are copied.
      out.lines_.push_back({static_cast<std::uint32_t>(out.carried_.size()) | Read::kCarried, size});
      out.carried_.append(line);
    }
    return true;
  });
  // Offsets, unlike pointers, still hold after this move, even for a string stored inline.
  out.bytes_ = std::move(bytes);
  return out;
}

std::vector<std::string> Splitter::feed(std::string_view chunk) {
  std::vector<std::string> out;
  feed(chunk, [&](std::string_view s) {
    out.emplace_back(s);
    return true;
  });
  return out;
}

}  // namespace qz::adapters::agents::opencode::sse
