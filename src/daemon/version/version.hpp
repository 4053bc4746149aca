#pragma once
// version/: the program's version and the one version ordering.
//
// The program's version and the one ordering every version comparison uses. The readers are lenient:
// text they cannot read gives no value, never an error.

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace qz::version {

// "<release>+b<build>.<revision>", made from the git checkout at build time (the release alone outside one).
extern const std::string_view program;
// The release part alone ("0.1.1"): where a plain semantic version of the program is needed.
extern const std::string_view package;

using Release = std::array<std::uint64_t, 3>;

// The major, minor and patch numbers before the first "-" or "+" (missing minor/patch read as 0).
std::optional<Release> release(std::string_view text);
// The number of the first "b<digits>" identifier after the first "+".
std::optional<std::uint64_t> build_number(std::string_view text);
// True when `candidate` names a newer release, or the same release with a newer build.
bool is_newer(std::string_view candidate, std::string_view current);

}  // namespace qz::version
