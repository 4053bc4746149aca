// libFuzzer target for OpenCode's event-stream splitter: any body, cut anywhere, splits without failing,
// yields valid UTF-8 events, and gives the same events whether fed whole or in two pieces.
#include <cstdint>
#include <cstdlib>
#include <string_view>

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
  return 0;
}
