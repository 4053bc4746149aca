/*
 * Names where a rejected frame stops being UTF-8, stepping over whole sequences until
 * utf8_sequence_at gives 0.
 */
#include "daemon/wire/frame_io.hpp"

#include <fmt/format.h>

namespace qz::wire::detail {

std::string utf8_failure(std::string_view bytes) {
  std::size_t i = 0;
  while (i < bytes.size()) {
    std::size_t n = text::utf8_sequence_at(bytes, i);
    if (n == 0) break;
    i += n;
  }
  return fmt::format("invalid utf-8 sequence of 1 bytes from index {}", i);
}

}  // namespace qz::wire::detail
