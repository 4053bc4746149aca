#pragma once
// This machine's identity within collaboration: its id, kept in machine.id, and its name.
//
// Blocking: reads and writes machine.id.

#include <filesystem>
#include <string>
#include <string_view>

namespace qz::collab {

// The trimmed content of machine.id when it holds a word; otherwise a new "m-" + 32 hex digits written
// there. A missing file is created exclusively, so two starts racing on one data dir agree on one id. The
// file is left owner-only (0600), a wider one found at start included. A failed write is logged; the new id
// then lasts until the daemon stops.
std::string load_or_mint_machine_id(const std::filesystem::path& data_dir);

// The node name, lossily UTF-8, with every trailing ".local" cut off.
std::string machine_name_from(std::string_view node);
std::string machine_name();

}  // namespace qz::collab
