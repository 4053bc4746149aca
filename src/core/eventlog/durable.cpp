/*
 * Both entry points end in one call to sys::sync_to_disk, whose failure comes back as an error
 * naming the path.
 */
#include "core/eventlog/durable.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include <fmt/format.h>

#include "core/eventlog/log.hpp"
#include "sys/sync.hpp"

namespace qz::core::eventlog {

namespace {
std::atomic<testing::SyncObserver> g_observer{nullptr};
}  // namespace

namespace detail {

Result<void> sync_fd(int fd, const std::filesystem::path& path) {
  // Loaded once into `fn`, so clearing the observer from another thread can't null it between the
  // test and the call.
  if (auto fn = g_observer.load(std::memory_order_acquire)) fn(path);
  auto r = sys::sync_to_disk(fd);
  if (!r.ok()) return std::move(r).error().context(fmt::format("syncing {}", path.string()));
  return ok();
}

Result<void> sync_folder(const std::filesystem::path& folder) {
  // The parent path of a bare file name is empty, and open("") fails, so empty means the current
  // folder.
  const std::filesystem::path& p = folder.empty() ? std::filesystem::path(".") : folder;
  int fd = ::open(p.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return Error::from_errno("open", errno).context(fmt::format("syncing folder {}", p.string()));
  sys::Fd h(fd);
  return sync_fd(fd, p);
}

}  // namespace detail

namespace testing {
void set_sync_observer(SyncObserver fn) { g_observer.store(fn, std::memory_order_release); }
}  // namespace testing

}  // namespace qz::core::eventlog
