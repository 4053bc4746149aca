// libFuzzer target for OpenCode's event-stream splitter: any body, cut anywhere, splits without failing,
// yields valid UTF-8 events, and gives the same events whether fed whole or in two pieces, checked as it
// splits or afterwards, or found in each read and taken from it afterwards.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "adapters/agents/opencode/sse.hpp"
#include "support/text.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view body(reinterpret_cast<const char*>(data), size);
  qz::adapters::agents::opencode::sse::Splitter whole;
  auto once = whole.feed(body);
  for (const auto& e : once)
    if (!qz::text::is_valid_utf8(e)) std::abort();
  std::size_t cut = size == 0 ? 0 : data[0] % (size + 1);
  qz::adapters::agents::opencode::sse::Splitter pieces;
  auto split = pieces.feed(body.substr(0, cut));
  auto rest = pieces.feed(body.substr(cut));
  split.insert(split.end(), rest.begin(), rest.end());
  if (split != once) std::abort();
  if (whole.buffered() != pieces.buffered()) std::abort();
  // Lines taken unchecked and made valid afterwards are the same events.
  qz::adapters::agents::opencode::sse::Splitter unchecked;
  std::vector<std::string> later;
  auto keep = [&](std::string_view line) {
    std::string scratch;
    later.emplace_back(qz::adapters::agents::opencode::sse::Splitter::valid_line(line, scratch));
    return true;
  };
  unchecked.feed_unchecked(body.substr(0, cut), keep);
  unchecked.feed_unchecked(body.substr(cut), keep);
  if (later != once) std::abort();
  // Lines found in each read and taken once both reads are in.
  qz::adapters::agents::opencode::sse::Splitter reader;
  auto first = reader.split(std::string(body.substr(0, cut)));
  auto second = reader.split(std::string(body.substr(cut)));
  std::vector<std::string> read_lines;
  for (const auto* read : {&first, &second})
    for (std::size_t k = 0; k < read->lines(); ++k) {
      std::string scratch;
      read_lines.emplace_back(qz::adapters::agents::opencode::sse::Splitter::valid_line(read->line(k), scratch));
    }
  if (read_lines != once) std::abort();
  if (reader.buffered() != whole.buffered()) std::abort();
  return 0;
}
