#pragma once
// Where the daemon keeps its state, and its clock.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "support/error.hpp"
#include "support/once_cell.hpp"

namespace qz::core {

// The data dir when nothing names one. On Linux: $XDG_DATA_HOME (when absolute), else ~/.local/share, joined
// with "velmar-row"; but a machine that already keeps its data in ~/Library/Application Support/velmar-row
// and has no new folder yet keeps using that. The home folder is $HOME, else the password database's entry.
// `note` is set when the choice deserves one log line (the older folder kept, or no $HOME). Neither created
// nor checked here.
struct DefaultDataDir {
  std::filesystem::path path;
  std::string note;
};
DefaultDataDir default_data_dir();

// $QZ_DATA_DIR when set and valid UTF-8 (unchanged, even empty or relative); else default_data_dir().path.
std::filesystem::path data_dir();

// The data dir a command works on: `given` (its --data-dir), else data_dir(). An empty name is refused: it
// would put the daemon's files in whatever folder the command happens to run from.
Result<std::filesystem::path> command_data_dir(const std::optional<std::filesystem::path>& given);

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
