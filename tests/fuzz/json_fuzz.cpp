// libFuzzer target for the JSON reader: any input either reads or fails cleanly, whatever parses dumps to
// text that parses back to the same text, and the reader compiled for the text source reads as the one
// that sees it through the source interface.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "support/json/json.hpp"
#include "support/json_records.hpp"

template <class T>
void same_both_ways(std::string_view text, const qz::Result<T>& direct) {
  auto other = jt::through_interface<T>(text);
  if (direct.ok() != other.ok()) std::abort();
  if (direct.ok() ? !(*direct == *other) : direct.error().message() != other.error().message()) std::abort();
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto v = qz::json::parse(text);
  if (v.ok()) {
    std::string once = qz::json::dump(*v);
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
