/*
 * Asks realpath for the folder's canonical path, frees the buffer that call allocates, and uses
 * the folder's own text on failure.
 */
#include "daemon/engine/worktrees/block_key.hpp"

#include <climits>
#include <cstdlib>

#include "support/text.hpp"

namespace qz::worktrees {

std::string block_key(const std::filesystem::path& folder) {
  if (char* resolved = ::realpath(folder.c_str(), nullptr)) {
    std::string out = text::lossy_utf8(resolved);
    std::free(resolved);
    return out;
  }
  return text::lossy_utf8(folder.native());
}

}  // namespace qz::worktrees
