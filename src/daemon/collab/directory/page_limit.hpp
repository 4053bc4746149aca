#pragma once
// The rows or items of one page of the reading methods: 20 when not given, at least 1, at most 100.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>

namespace qz::collab {

inline std::size_t page_limit(const std::optional<std::uint32_t>& limit) {
  if (!limit) return 20;
  return std::clamp<std::size_t>(*limit, 1, 100);
}

}  // namespace qz::collab
