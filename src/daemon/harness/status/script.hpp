#pragma once
// The detection script of one agent-table row: run under a login shell, it finds the program the way the
// user's own terminal would (PATH, then the row's home-relative install paths), asks it for its version and
// runs the row's sign-in check, and prints one tab-separated row:
//   id, "1"/"0" found, version, auth ("yes"/"no"/"unknown"), detail, the program's full path.

#include <string>
#include <string_view>

namespace qz::adapters {
struct HarnessDef;
}

namespace qz::harness_status {

// The fragment for a row of the agent table, built once for the whole table and kept.
std::string_view detect_script(const adapters::HarnessDef& def);

// The fragment built from the row's fields (what detect_script keeps).
std::string build_script(const adapters::HarnessDef& def);

}  // namespace qz::harness_status
