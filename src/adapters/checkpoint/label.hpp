#pragma once
// Labels, the refs made from them, and the coverage test of an uncovered record.

#include <set>
#include <string>
#include <string_view>

#include "support/error.hpp"

namespace qz::adapters::checkpoint {

inline constexpr std::string_view kCheckpointRefs = "refs/qz/checkpoints/";
inline constexpr std::string_view kUncoveredRefs = "refs/qz/uncovered/";
inline constexpr std::string_view kPreRestoreRefs = "refs/qz/pre-restore/";

// "refs/qz/checkpoints/{label}" for a label of 1 to 200 bytes of [A-Za-z0-9._-] that does not begin with
// "-" or ".", end with "." or ".lock", or hold ".."; else "invalid checkpoint label {} (expected
// [A-Za-z0-9._-], e.g. t-<uuid>)" (kind invalid_params).
Result<std::string> checkpoint_ref(std::string_view label);

// Whether the set holds the path or one of its ancestor directories (written without a trailing "/").
bool is_recorded(const std::set<std::string>& uncovered, std::string_view path);

}  // namespace qz::adapters::checkpoint
