// libFuzzer target for the JSON reader: any input either reads or fails cleanly, whatever parses dumps to
// text that parses back to the same text, the reader compiled for the text source reads as the one
// that sees it through the source interface, and a text taken as in the writer's own form is exactly what
// the writer writes (and the writer's text is always taken so).
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "support/json/json.hpp"
#include "support/json/written.hpp"
#include "support/json_records.hpp"

template <class T>
void same_both_ways(std::string_view text, const qz::Result<T>& direct) {
  auto other = jt::through_interface<T>(text);
  if (direct.ok() != other.ok()) std::abort();
  if (direct.ok() ? !(*direct == *other) : direct.error().message() != other.error().message()) std::abort();
}

// The most keys one object of `v` has.
std::size_t most_keys(const qz::json::Value& v) {
  std::size_t n = v.is_object() ? v.size() : 0;
  if (v.is_structured())
    for (const auto& e : v) n = std::max(n, most_keys(e));
  return n;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto v = qz::json::parse(text);
  if (auto w = qz::json::written_value(text, 0, qz::json::kMaxDepth); w && w->end == text.size())
    if (!v.ok() || qz::json::dump(*v) != text) std::abort();
  if (v.ok()) {
    std::string once = qz::json::dump(*v);
    // Only a text with an object of more keys than the check compares is left to the parser.
    if (auto w = qz::json::written_value(once, 0, qz::json::kMaxDepth);
        (!w || w->end != once.size()) && most_keys(*v) <= 64)
      std::abort();
    auto again = qz::json::parse(once);
    if (!again.ok() || qz::json::dump(*again) != once) std::abort();
    if (qz::json::dump(*v, qz::json::Layout::pretty) != qz::json::dump(*again, qz::json::Layout::pretty)) std::abort();
    (void)qz::json::from_tree<jt::Probe>(*v);
    (void)qz::json::from_tree<jt::Envelope>(*v);
  }
  same_both_ways(text, qz::json::from_text<jt::Probe>(text));
  auto e = qz::json::from_text<jt::Envelope>(text);
  same_both_ways(text, e);
  if (e.ok()) {
    auto back = qz::json::from_text<jt::Envelope>(qz::json::to_text(*e));
    if (!back.ok() || !(*back == *e)) std::abort();
  }
  qz::json::TextStream s(text);
  for (int k = 0; k < 64 && s.more(); ++k) (void)s.next<qz::json::Value>();
  return 0;
}
