#include "core/paths.hpp"

#include <time.h>

#include <cstdlib>

#include "support/text.hpp"

namespace qz::core {

std::filesystem::path data_dir() {
  if (const char* v = std::getenv("QZ_DATA_DIR"); v && text::is_valid_utf8(v)) return std::filesystem::path(v);
  std::filesystem::path base = ".";
  if (const char* home = std::getenv("HOME"); home && text::is_valid_utf8(home)) base = home;
  const std::filesystem::path rel = "Library/Application Support/velmar-row";
  if (base.empty()) return rel;
  return base / rel;
}

Result<std::filesystem::path> session_dir(const std::filesystem::path& data_dir, std::string_view session_id) {
  if (session_id.empty() || session_id == "." || session_id == ".." ||
      session_id.find('/') != std::string_view::npos || session_id.find('\0') != std::string_view::npos) {
    return Error(ErrorKind::invalid_params, "invalid session id");
  }
  return data_dir / "sessions" / std::string(session_id);
}

std::uint64_t ms_from_wall(std::int64_t seconds, std::int64_t nanoseconds) {
  if (seconds < 0) return 0;
  return static_cast<std::uint64_t>(seconds) * 1000 + static_cast<std::uint64_t>(nanoseconds) / 1000000;
}

std::uint64_t now_ms() {
  struct timespec ts;
  ::clock_gettime(CLOCK_REALTIME, &ts);
  return ms_from_wall(ts.tv_sec, ts.tv_nsec);
}

}  // namespace qz::core
