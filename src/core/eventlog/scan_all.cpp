// The whole-log scan: every event once, oldest first, from the in-memory tail when it holds the whole log,
// else from the file as long as it was when the scan began.

#include <fcntl.h>
#include <sys/stat.h>

#include <fmt/format.h>

#include <cerrno>

#include "core/eventlog/scan_all.hpp"

namespace qz::core::eventlog {

namespace {
constexpr std::size_t kScanBuffer = 64 * 1024;
}  // namespace

Result<void> scan_all(const EventLog& log, const std::function<void(const Event&)>& visit) {
  // A copy of the tail (its unread lines parsed): at most 1024 events, and no lock held while visiting.
  Ring tail = log.ring_copy();
  if (!tail.has_unread() && !tail.events.empty() && tail.events.front().seq <= 1) {
    for (const auto& ev : tail.events)
      if (ev.seq > 0) visit(ev);
    return ok();
  }
  tail = Ring();

  auto& shared = *log.shared();
  const auto& path = shared.events_path;
  sys::Fd file;
  std::uint64_t len = 0;
  {
    std::lock_guard lock(shared.events_file.mutex);
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      if (errno == ENOENT) return ok();
      return Error::from_errno("open", errno).context(fmt::format("opening {}", path.string()));
    }
    file = sys::Fd(fd);
    struct stat st;
    if (::fstat(fd, &st) != 0)
      return Error::from_errno("fstat", errno).context(fmt::format("measuring {}", path.string()));
    len = static_cast<std::uint64_t>(st.st_size);
  }
  LineReader reader(file.get(), kScanBuffer, len);
  auto scanned = scan_events(reader, path, len, [&](std::uint64_t, Event&& ev) {
    if (ev.seq > 0) visit(ev);
  });
  if (!scanned.ok()) return std::move(scanned).error();
  return ok();
}

}  // namespace qz::core::eventlog
