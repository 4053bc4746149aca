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

std::vector<std::string> Splitter::feed(std::string_view chunk) {
  std::vector<std::string> out;
  feed(chunk, [&](std::string_view s) {
    out.emplace_back(s);
    return true;
  });
  return out;
}

}  // namespace qz::adapters::agents::opencode::sse
