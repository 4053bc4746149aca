/*
 * Keeps one cursor text in memory, with an optional file as its copy for the next run. The file is
 * read once, at construction; after that get() answers from memory, while save() and drop() change
 * both under the same mutex.
 */
#include "daemon/collab/delivery/wait/saved_cursor.hpp"

#include <fstream>
#include <sstream>
#include <system_error>

#include "core/settings/harness_accounts.hpp"
#include "support/text.hpp"

namespace qz::collab::delivery::wait {

namespace {

std::optional<std::string> read_cursor_file(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream bytes;
  bytes << in.rdbuf();
  // Failed reads and invalid text count as no cursor, so a damaged file does not stop the start.
  if (in.bad()) return std::nullopt;
  const std::string all = bytes.str();
  if (!qz::text::is_valid_utf8(all)) return std::nullopt;
  auto trimmed = qz::text::trim(all);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

}  // namespace

SavedCursor::SavedCursor(std::optional<std::filesystem::path> file) : file_(std::move(file)) {
  if (file_) cursor_ = read_cursor_file(*file_);
}

std::optional<std::string> SavedCursor::get() const {
  std::lock_guard lk(mutex_);
  return cursor_;
}

// The file is written under the lock, so a save and a drop never leave the file at odds with memory.
std::optional<std::string> SavedCursor::save(std::string cursor) {
  std::lock_guard lk(mutex_);
  cursor_ = cursor;
  if (!file_) return std::nullopt;
  auto written = core::settings::harness_accounts::write_atomic_private(*file_, cursor, false);
  if (!written.ok()) return written.error().to_string();
  return std::nullopt;
}

bool SavedCursor::drop(const std::string& refused) {
  std::lock_guard lk(mutex_);
  // If a newer cursor was saved meanwhile, the texts differ and it stays. With nothing kept the
  // comparison differs as well.
  if (cursor_ != refused) return false;
  cursor_.reset();
  if (file_) {
    std::error_code ec;
    // The error_code form reports failure without throwing, so a file already gone does no harm.
    std::filesystem::remove(*file_, ec);
  }
  return true;
}

}  // namespace qz::collab::delivery::wait
