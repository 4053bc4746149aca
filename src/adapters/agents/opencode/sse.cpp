#include "adapters/agents/opencode/sse.hpp"

#include "support/text.hpp"

namespace qz::adapters::agents::opencode::sse {

std::vector<std::string> Splitter::data_lines(std::string_view raw) {
  std::vector<std::string> out;
  std::string decoded;
  std::string_view frame = raw;
  if (!text::is_valid_utf8(raw)) {
    decoded = text::lossy_utf8(raw);
    frame = decoded;
  }
  while (!frame.empty()) {
    auto nl = frame.find('\n');
    std::string_view line = frame.substr(0, nl);
    frame = nl == std::string_view::npos ? std::string_view() : frame.substr(nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.size() >= 5 && line.substr(0, 5) == "data:") out.emplace_back(text::trim(line.substr(5)));
  }
  return out;
}

std::vector<std::string> Splitter::feed(std::string_view chunk) {
  std::vector<std::string> out;
  feed(chunk, [&](std::string s) {
    out.push_back(std::move(s));
    return true;
  });
  return out;
}

}  // namespace qz::adapters::agents::opencode::sse
