/*
 * Makes, removes and sweeps the private folders that downloads are unpacked into. The creating
 * process puts its pid into the folder name and its destructor normally removes the folder; the
 * sweep reads the pid back to find folders whose process ended before that. The name format is
 * therefore shared by create and owner_pid, and both must change together.
 */
#include "daemon/update/download_dir.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <system_error>

#include "daemon/update/status.hpp"
#include "daemon/update/vocab.hpp"
#include "support/text.hpp"
#include "sys/fs.hpp"

namespace qz::update {

namespace fsys = std::filesystem;

namespace {

constexpr std::string_view kPrefix = ".download-";

// Reads the digits before the first dash: "4711-99" gives 4711. Nothing before the dash, a
// non-digit or a value above 32 bits gives nullopt, and the sweep then leaves the folder alone.
std::optional<std::uint32_t> owner_pid(std::string_view rest) {
  auto dash = rest.find('-');
  auto digits = rest.substr(0, dash);
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
    if (v > 0xFFFFFFFFull) return std::nullopt;
  }
  return static_cast<std::uint32_t>(v);
}

}  // namespace

Result<DownloadDir> DownloadDir::create(const fsys::path& parent) {
  auto nanos =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  if (nanos < 0) nanos = 0;
  auto path = parent / (std::string(kPrefix) + std::to_string(::getpid()) + "-" + std::to_string(nanos));
  auto made = sys::create_private_dir(path);
  if (!made.ok()) {
    // EEXIST means that the path was there before this call, so it is not ours to delete; after
    // other failures a half-made folder may be left.
    if (made.error().os_error() != EEXIST) {
      std::error_code ignored;
      fsys::remove_all(path, ignored);
    }
    return std::move(made).error().context("creating download dir " + text::lossy_utf8(path.native()));
  }
  return DownloadDir(std::move(path));
}

// Emptying the source leaves a single owner: the destructor of the moved-from object returns
// early.
DownloadDir::DownloadDir(DownloadDir&& other) noexcept : path_(std::move(other.path_)) { other.path_.clear(); }

DownloadDir::~DownloadDir() {
  if (path_.empty()) return;
  std::error_code ignored;
  fsys::remove_all(path_, ignored);
}

void sweep_stale_downloads(const fsys::path& folder) {
  std::error_code ec;
  fsys::directory_iterator it(folder, ec);
  if (ec) return;
  const auto self = static_cast<std::uint32_t>(::getpid());
  for (; it != fsys::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    auto name = it->path().filename().native();
    if (!text::is_valid_utf8(name) || name.size() < 10 || name.rfind(kPrefix, 0) != 0) continue;
    auto pid = owner_pid(std::string_view(name).substr(kPrefix.size()));
    if (!pid || *pid == self) continue;
    if (update_status::process_alive(*pid)) continue;
    struct stat st {};
    // lstat does not follow links, so a symlink with a matching name is skipped, as are plain
    // files and other users' folders.
    if (::lstat(it->path().c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::getuid()) continue;
    std::error_code rm;
    fsys::remove_all(it->path(), rm);
    auto shown = text::lossy_utf8(it->path().native());
    if (rm) say("could not remove stale download dir " + shown + ": " + rm.message());
    else say("removed stale download dir " + shown);
  }
}

}  // namespace qz::update
