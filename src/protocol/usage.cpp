/*
 * Parses stored wait text through the JSON codec, dropping the error on failure.
 */
#include "protocol/usage.hpp"

namespace qz::protocol::usage {

std::optional<LimitWait> read_stored_limit_wait(std::string_view text) {
  auto r = json::from_text<LimitWait>(text);
  if (!r) return std::nullopt;
  return std::move(r).value();
}

}  // namespace qz::protocol::usage
