#pragma once
// Where the daemon keeps its state, and its clock.

#include <cstdint>
#include <filesystem>
#include <string_view>

#include "support/error.hpp"
#include "support/once_cell.hpp"

namespace qz::core {

// $QZ_DATA_DIR when set and valid UTF-8 (unchanged, even empty or relative); else $HOME (or ".") joined
// with "Library/Application Support/velmar-row". Neither created nor checked here.
std::filesystem::path data_dir();

// The data dir of a module that keeps files in it: `qz serve` hands its own over once at start-up (a later
// hand-over changes nothing); until then every path is taken from data_dir() at the moment of use.
class ModuleDataDir {
 public:
  void set(std::filesystem::path dir) { cell_.set(std::move(dir)); }
  std::filesystem::path get() const {
    if (const auto* dir = cell_.get()) return *dir;
    return data_dir();
  }

 private:
  OnceCell<std::filesystem::path> cell_;
};

// <data_dir>/sessions/<id>. The id must be one plain path component: empty, ".", "..", or an id holding
// "/" or a zero byte is refused, so no id can name a folder outside the data dir's sessions folder.
Result<std::filesystem::path> session_dir(const std::filesystem::path& data_dir, std::string_view session_id);

// Milliseconds since the Unix epoch on the wall clock; 0 before the epoch.
std::uint64_t now_ms();

// now_ms's arithmetic on one wall-clock reading (seconds may be negative).
std::uint64_t ms_from_wall(std::int64_t seconds, std::int64_t nanoseconds);

}  // namespace qz::core
