#include "daemon/mcp/wait_cursor.hpp"

#include <utility>

#include "support/text.hpp"
#include "sys/fs.hpp"

namespace qz::mcp {

WaitCursor::WaitCursor(std::optional<std::filesystem::path> file) : file_(std::move(file)) {
  if (!file_) return;
  auto text = sys::read_file(*file_);
  if (!text.ok() || !text::is_valid_utf8(*text)) return;
  auto trimmed = text::trim(*text);
  if (!trimmed.empty()) cursor_ = std::string(trimmed);
}

std::optional<std::string> WaitCursor::get() const {
  std::lock_guard lock(mu_);
  return cursor_;
}

std::optional<std::string> WaitCursor::replace(const std::string& cursor) {
  {
    std::lock_guard lock(mu_);
    cursor_ = cursor;
  }
  if (!file_) return std::nullopt;
  // Owner-only and replaced whole: a crash never leaves half a cursor behind.
  auto written = sys::write_private(*file_, cursor);
  if (written.ok()) return std::nullopt;
  return written.error().to_string();
}

}  // namespace qz::mcp
