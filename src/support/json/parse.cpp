/*
 * Parses one whole text into a Value; anything left after that value is a failure.
 */
#include "support/json/json.hpp"

namespace qz::json {

Result<Value> parse(std::string_view text, int max_depth) {
  return detail::run_read<Value>([&](Value& out) {
    TextSource s(text, 0, max_depth);
    out = s.take_value();
    if (!s.at_end()) s.fail("trailing characters");
  });
}

}  // namespace qz::json
