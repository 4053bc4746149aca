#pragma once
// The tokens this machine minted for its linked machines, as `qz serve` loads them at start-up for the
// connection layer's token look-up (link_tokens.hpp).

#include <filesystem>
#include <vector>

#include "daemon/engine/link_tokens.hpp"

namespace qz::engine {

// From `collab_tokens.json` in the data dir (a JSON array of {"machine", "machine_name", "token"} objects).
// A missing file gives none silently; one that does not read gives none and a warning. Blocks (reads the
// file).
std::vector<Link> read_issued_links(const std::filesystem::path& data_dir);

}  // namespace qz::engine
