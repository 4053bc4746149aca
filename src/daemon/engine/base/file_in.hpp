#pragma once
// An entry of a folder by name, joined as text. `dir / name` copies the folder's path and splits it again
// into its parts at each step; a start-up does that for every file of thousands of chat folders.

#include <filesystem>
#include <string>
#include <string_view>

namespace qz::engine {

// The same path as `dir / name`: a separator goes between them only after a file name part.
inline std::filesystem::path file_in(const std::filesystem::path& dir, std::string_view name) {
  // An absolute name replaces the folder.
  if (!name.empty() && name.front() == '/') return dir / name;
  std::string joined;
  joined.reserve(dir.native().size() + 1 + name.size());
  joined = dir.native();
  if (!joined.empty() && joined.back() != '/') joined += '/';
  joined += name;
  return std::filesystem::path(std::move(joined));
}

}  // namespace qz::engine
