#pragma once
// The version numbers in a program's `--version` text, for checking the lowest version an agent needs: the
// first dotted run of numbers ("codex-cli 0.46.0" gives 0.46.0), and whether a "-tag" after it makes it a
// pre-release (1.0.0-beta.2) or only a build mark (a hex hash, or a build number after a date version).

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace qz::harness_status {

struct VersionKey {
  std::vector<std::uint64_t> parts;
  bool is_release = true;
};

std::optional<VersionKey> version_key(std::string_view text);

// Negative, zero or positive as `a` sorts before, with or after `b` (missing parts count as 0; a
// pre-release sorts before the release of the same numbers).
int compare(const VersionKey& a, const VersionKey& b);

}  // namespace qz::harness_status
