#include "core/eventlog/open_logs.hpp"

#include <algorithm>
#include <cstdint>
#include <mutex>
#include <utility>
#include <vector>

#include "core/eventlog/log.hpp"

namespace qz::core::eventlog {

namespace {

struct Entry {
  const Shared* log;  // identity only; dereferenced through `weak`
  std::weak_ptr<Shared> weak;
};

struct OpenLogs {
  std::mutex mutex;
  std::vector<Entry> entries;
};

OpenLogs& open_logs() {
  // Never destroyed: a log may be released (and closed) during exit.
  static OpenLogs* const LOGS = new OpenLogs();
  return *LOGS;
}

void close_files(Shared& log) {
  log.events_file.file = sys::Fd();
  log.events_file.end.reset();
  log.raw_file.file = sys::Fd();
  log.raw_file.end.reset();
}

// Closes the files of `log` unless an append holds one of them; under the list's mutex.
bool try_close(Shared& log) {
  std::unique_lock events(log.events_file.mutex, std::try_to_lock);
  if (!events.owns_lock()) return false;
  std::unique_lock raw(log.raw_file.mutex, std::try_to_lock);
  if (!raw.owns_lock()) return false;
  close_files(log);
  log.listed = false;
  return true;
}

}  // namespace

void note_opened(const std::shared_ptr<Shared>& log) {
  OpenLogs& open = open_logs();
  // Strong handles of the logs looked at, released after the list's mutex: a last one may go with them.
  std::vector<std::pair<std::uint64_t, std::shared_ptr<Shared>>> held;
  std::lock_guard lock(open.mutex);
  if (log->listed) return;
  log->listed = true;
  open.entries.push_back({log.get(), log});
  if (open.entries.size() <= kOpenLogs) return;
  std::erase_if(open.entries, [](const Entry& e) { return e.weak.expired(); });
  if (open.entries.size() <= kOpenLogs) return;
  held.reserve(open.entries.size());
  // Sorted by a copy of each time: appends move them meanwhile.
  for (const auto& e : open.entries)
    if (auto s = e.weak.lock(); s && s != log)
      held.emplace_back(s->used_ms.load(std::memory_order_relaxed), std::move(s));
  std::sort(held.begin(), held.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  const std::size_t over = open.entries.size() - kOpenLogs;
  std::vector<const Shared*> closed;
  for (const auto& [used, s] : held) {
    if (closed.size() == over) break;
    if (try_close(*s)) closed.push_back(s.get());
  }
  std::erase_if(open.entries, [&](const Entry& e) {
    return e.weak.expired() || std::find(closed.begin(), closed.end(), e.log) != closed.end();
  });
}

void close_if_quiet(Shared& log, std::uint64_t synced) {
  // A log an append holds is not quiet; and the flusher never waits for a write.
  std::unique_lock events(log.events_file.mutex, std::try_to_lock);
  if (!events.owns_lock()) return;
  std::unique_lock raw(log.raw_file.mutex, std::try_to_lock);
  if (!raw.owns_lock()) return;
  if (log.events_len.load() != synced) return;
  if (!log.events_file.file.valid() && !log.raw_file.file.valid()) return;
  close_files(log);
  OpenLogs& open = open_logs();
  std::lock_guard lock(open.mutex);
  if (!log.listed) return;
  log.listed = false;
  std::erase_if(open.entries, [&](const Entry& e) { return e.log == &log || e.weak.expired(); });
}

namespace testing {

std::size_t open_log_count() {
  OpenLogs& open = open_logs();
  std::lock_guard lock(open.mutex);
  return static_cast<std::size_t>(
      std::count_if(open.entries.begin(), open.entries.end(), [](const Entry& e) { return !e.weak.expired(); }));
}

}  // namespace testing

}  // namespace qz::core::eventlog
