/*
 * Splits the whole log into lines, then copies out just the tail.
 */
#include "protocol/gateway.hpp"

#include "support/text.hpp"

namespace qz::protocol::gateway {

std::vector<std::string> update_log_tail(std::string_view bytes) {
  const std::string text = text::lossy_utf8(bytes);
  // Views into `text`, copied into owned strings only at the return.
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    std::string_view line(text.data() + start, (end == std::string::npos ? text.size() : end) - start);
    // An unterminated last line keeps its carriage return.
    if (end != std::string::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string::npos) break;
    start = end + 1;
  }
  // With 25 lines `from` is 5; with 20 or fewer it is 0.
  const std::size_t from = lines.size() > kUpdateLogTailLines ? lines.size() - kUpdateLogTailLines : 0;
  return {lines.begin() + static_cast<std::ptrdiff_t>(from), lines.end()};
}

}  // namespace qz::protocol::gateway
