#pragma once
// Where a program named without a "/" is started from. posix_spawnp searches PATH in the child at every
// start: one failing exec per PATH entry in front of the one holding the program (four for /usr/bin/git on
// a usual PATH), on every git run. Instead the file is found once along the daemon's PATH and kept; it is
// found again when PATH changes, and when a start from the kept file fails because it went away. A file
// put into an earlier PATH folder later is seen only then.
//
// Any thread may call these; a search blocks for a few stat calls.

#include <optional>
#include <string>

namespace qz::sys {

// The absolute file `name` would be started from, kept from an earlier call while PATH is the same. None
// (leave the search to posix_spawnp): `name` is empty or holds a "/", PATH is unset, no PATH folder holds
// an executable regular file of that name, or a relative folder (an empty entry too) comes before the one
// that does (what it names depends on the child's working directory).
std::optional<std::string> program_on_path(const std::string& name);

// Drops what program_on_path keeps for `name`.
void forget_program(const std::string& name);

}  // namespace qz::sys
