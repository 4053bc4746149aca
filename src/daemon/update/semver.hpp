#pragma once
// Semantic versions (major.minor.patch, optional pre-release and build parts) as releases are named.

#include <compare>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "support/error.hpp"

namespace qz::update {

struct SemVer {
  std::uint64_t major = 0, minor = 0, patch = 0;
  std::vector<std::string> pre;    // pre-release identifiers
  std::vector<std::string> build;  // build identifiers
  std::string to_string() const;
  bool operator==(const SemVer&) const = default;
};

// The failure names what is wrong.
Result<SemVer> parse_semver(std::string_view text);
// Release numbers, then pre-release (a release sorts after its pre-releases), then build as the last
// tie-break (none sorts first).
std::strong_ordering compare(const SemVer& a, const SemVer& b);

}  // namespace qz::update
