#include "core/paths.hpp"

#include <time.h>

#include <cstdlib>

#include "support/text.hpp"
#include "sys/user.hpp"

namespace qz::core {

namespace {

namespace fsys = std::filesystem;

const char* valid_env(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr && v[0] != '\0' && text::is_valid_utf8(v) ? v : nullptr;
}

bool present(const fsys::path& p) {
  std::error_code ec;
  return fsys::exists(p, ec);
}

bool is_folder(const fsys::path& p) {
  std::error_code ec;
  return fsys::is_directory(p, ec);
}

}  // namespace

DefaultDataDir default_data_dir() {
  DefaultDataDir out;
  fsys::path home;
  if (const char* h = valid_env("HOME")) {
    home = h;
  } else if (auto account = sys::account(); account.home) {
    home = *account.home;
    out.note = "HOME is not set: took the home folder " + home.string() + " from the password database";
  } else {
    out.note = "HOME is not set and the password database has no home folder: using the current folder";
  }
  const fsys::path legacy = home / "Library/Application Support/velmar-row";
#ifdef __APPLE__
  out.path = legacy;
#else
  fsys::path base = home / ".local/share";
  if (const char* xdg = valid_env("XDG_DATA_HOME"); xdg && fsys::path(xdg).is_absolute()) base = xdg;
  out.path = base / "velmar-row";
  if (!present(out.path) && is_folder(legacy)) {
    out.note += (out.note.empty() ? "" : "; ") + std::string("keeping the data in ") + legacy.string() +
                ", where an earlier qz put it (" + out.path.string() + " is the usual place on Linux)";
    out.path = legacy;
    return out;
  }
#endif
  if (!out.note.empty()) out.note += "; data dir " + out.path.string();
  return out;
}

std::filesystem::path data_dir() {
  if (const char* v = std::getenv("QZ_DATA_DIR"); v && text::is_valid_utf8(v)) return std::filesystem::path(v);
  return default_data_dir().path;
}

Result<std::filesystem::path> command_data_dir(const std::optional<std::filesystem::path>& given) {
  if (given) {
    if (given->empty())
      return Error(ErrorKind::invalid_params, "--data-dir is empty: name a folder, or leave the option out");
    return *given;
  }
  auto dir = data_dir();
  if (dir.empty()) return Error(ErrorKind::invalid_params, "QZ_DATA_DIR is set but empty: name a folder, or unset it");
  return dir;
}

Result<std::filesystem::path> session_dir(const std::filesystem::path& data_dir, std::string_view session_id) {
  if (session_id.empty() || session_id == "." || session_id == ".." || session_id.find('/') != std::string_view::npos ||
      session_id.find('\0') != std::string_view::npos) {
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
