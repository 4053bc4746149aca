#include "support/json/json.hpp"

namespace qz::json {

Result<Value> parse(std::string_view text) {
  return detail::run_read<Value>([&](Value& out) {
    TextSource s(text);
    out = s.take_value();
    if (!s.at_end()) s.fail("trailing characters");
  });
}

}  // namespace qz::json
