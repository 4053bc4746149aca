#pragma once
// The wait cursor an outside participant's `qz mcp` keeps across its runs, in one file beside the daemon's
// data. The file is replaced whole (temporary file, sync, rename), so a crash mid-write leaves the previous
// cursor and never a torn one. A cursor the daemon refuses is dropped from memory and disk: kept, it would
// fail every later wait of the participant.

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>

namespace qz::collab::delivery::wait {

class SavedCursor {
 public:
  // Without a file the cursor lives in memory only. A file that is missing, unreadable, not UTF-8 or blank
  // gives no cursor; surrounding white space is dropped.
  explicit SavedCursor(std::optional<std::filesystem::path> file);

  std::optional<std::string> get() const;
  // Keeps the cursor and writes it to the file; on a failed write the error's text (the cursor is still
  // kept in memory).
  std::optional<std::string> save(std::string cursor);
  // Forgets `refused` when it is still the kept cursor, and removes the file. True only for the call that
  // dropped it, so a caller logs each refused cursor once.
  bool drop(const std::string& refused);

 private:
  const std::optional<std::filesystem::path> file_;
  mutable std::mutex mutex_;
  std::optional<std::string> cursor_;
};

}  // namespace qz::collab::delivery::wait
