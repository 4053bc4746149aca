// Opening a log: the crash repairs on the files, then the open handles and the in-memory tail.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "core/eventlog/durable.hpp"
#include "core/eventlog/log.hpp"
#include "core/eventlog/scan_rules.hpp"
#include "support/log.hpp"
#include "sys/fs.hpp"

namespace qz::core::eventlog {

namespace {

// The oldest falls out before the newest comes in, so that the newest takes its slot.
template <class E>
void push_newest(Ring& ring, std::uint64_t offset, E&& event) {
  while (ring.events.size() + ring.unread.size() >= kRingCapacity) {
    if (!ring.unread.empty()) {
      ring.unread.pop_front();
      continue;
    }
    ring.events.pop_front();
    ring.offsets.pop_front();
  }
  ring.events.push_back(std::forward<E>(event));
  ring.offsets.push_back(offset);
}

}  // namespace

void Ring::push(std::uint64_t offset, const Event& event) { push_newest(*this, offset, event); }
void Ring::push(std::uint64_t offset, Event&& event) { push_newest(*this, offset, std::move(event)); }

void Ring::reserve(std::size_t n) {
  events.reserve(n);
  offsets.reserve(n);
}

std::optional<std::uint64_t> Ring::front_offset() const {
  if (unindexed_from) return unindexed_from;
  if (!unread.empty()) return unread.front();
  if (!offsets.empty()) return offsets.front();
  return std::nullopt;
}

EventLog::EventLog(std::shared_ptr<Shared> shared, Ring&& ring, std::uint64_t last_seq)
    : shared_(std::move(shared)),
      last_seq_(last_seq),
      ring_(std::move(ring)),
      unindexed_(ring_.unindexed_from.has_value()) {}

namespace {

// The folders that creating `dir` would make, deepest first.
std::vector<std::filesystem::path> missing_folders(const std::filesystem::path& dir) {
  std::vector<std::filesystem::path> out;
  std::error_code ec;
  for (auto p = dir; !p.empty() && !std::filesystem::exists(p, ec); p = p.parent_path()) {
    if (ec) break;
    out.push_back(p);
    if (p == p.parent_path()) break;
  }
  return out;
}

// A folder whose new entry may not reach the disk is logged, not fatal: the log itself works, and some file
// systems refuse folder syncs.
void sync_folder_logged(const std::filesystem::path& folder) {
  if (auto r = detail::sync_folder(folder); !r.ok()) {
    std::string p = folder.string(), e = r.error().to_string();
    log::error(detail::kLogTarget, "syncing a new event log's folder failed",
               {log::kv("path", p), log::kv("error", e)});
  }
}

// Creates the log's folder when missing, making the new names durable.
Result<void> make_log_dir(const std::filesystem::path& dir) {
  // One look for the usual case: the folder is there.
  std::error_code ec;
  if (std::filesystem::is_directory(dir, ec)) return ok();
  const auto created = missing_folders(dir);
  if (auto r = sys::create_private_dirs(dir); !r.ok())
    return std::move(r).error().context(fmt::format("creating session dir {}", dir.string()));
  // Each new folder's name lives in its parent (the session folder's in `sessions`).
  for (const auto& folder : created) sync_folder_logged(folder.parent_path());
  return ok();
}

}  // namespace

Result<std::shared_ptr<EventLog>> EventLog::open_inner(const std::filesystem::path& dir, std::vector<Event>* events_out,
                                                       std::uint64_t synced_len) {
  QZ_TRY_VOID(make_log_dir(dir));

  auto events_path = dir / "events.jsonl";
  auto raw_path = dir / "raw.jsonl";

  QZ_TRY(auto parsed, parse_events_file(events_path, synced_len));
  // The repairs sync the file, so after one everything it holds is durable.
  if (parsed.recovered_tail) QZ_TRY_VOID(truncate_file(events_path, parsed.good_len));
  QZ_TRY(auto events_file, ready_for_appends(events_path));
  const bool repaired = parsed.recovered_tail || events_file.repaired;
  QZ_TRY(auto raw_file, ready_for_appends(raw_path));

  // The largest seq, not the last line's: a seq the file holds is never handed out again.
  std::uint64_t last_seq = 0;
  for (const auto& e : parsed.events) last_seq = std::max(last_seq, e.seq);

  Ring ring;
  std::size_t n = parsed.events.size();
  std::size_t first = n > kRingCapacity ? n - kRingCapacity : 0;
  ring.reserve(n - first);
  if (events_out) {
    for (std::size_t i = first; i < n; ++i) ring.push(parsed.offsets[i], parsed.events[i]);
    *events_out = std::move(parsed.events);
  } else {
    for (std::size_t i = first; i < n; ++i) ring.push(parsed.offsets[i], std::move(parsed.events[i]));
  }
  if (repaired) synced_len = events_file.size;
  ReadyFiles files{events_file.size, events_file.created || raw_file.created};
  return finish_open(std::move(events_path), std::move(raw_path), std::move(ring), last_seq, files, synced_len);
}

Result<std::shared_ptr<EventLog>> EventLog::open_folding(const std::filesystem::path& dir,
                                                         const std::function<void(const Event&)>& on_event,
                                                         std::uint64_t synced_len) {
  auto events_path = dir / "events.jsonl";
  auto raw_path = dir / "raw.jsonl";

  // The line starts of the newest events, trimmed by halves: a long log costs no shifting per event.
  std::vector<std::uint64_t> starts;
  std::uint64_t last_seq = 0;
  std::optional<ReadyFile> read_ready;
  QZ_TRY(auto scanned, scan_events_file(
                           events_path, synced_len,
                           [&](std::uint64_t start, Event&& event) {
                             // The largest seq, not the last line's: a seq the file holds is never handed out again.
                             last_seq = std::max(last_seq, event.seq);
                             if (starts.size() >= 2 * kRingCapacity)
                               starts.erase(starts.begin(), starts.end() - static_cast<std::ptrdiff_t>(kRingCapacity));
                             starts.push_back(start);
                             on_event(event);
                           },
                           &read_ready));
  if (scanned.recovered_tail) QZ_TRY_VOID(truncate_file(events_path, scanned.good_len));
  // A log the read found ready is in its folder already; otherwise the folder may be missing too (a folder
  // that is not there reads as an empty log).
  if (!read_ready) QZ_TRY_VOID(make_log_dir(dir));
  // A file the read found ready is not opened again (opening is the only writer of a log's files).
  QZ_TRY(auto events_file, read_ready ? Result<ReadyFile>(*read_ready) : ready_for_appends(events_path));
  const bool repaired = scanned.recovered_tail || events_file.repaired;
  QZ_TRY(auto raw_file, ready_for_appends(raw_path));

  // Each line read holds one event or more (several when a crash glued them), so the lines from the
  // oldest kept event's on are at most as many as the ring keeps. The repairs left the file ending in a
  // line feed.
  Ring ring;
  if (!starts.empty()) {
    ring.unindexed_from = starts[starts.size() > kRingCapacity ? starts.size() - kRingCapacity : 0];
    ring.unread_end = events_file.size;
  }
  if (repaired) synced_len = events_file.size;
  ReadyFiles files{events_file.size, events_file.created || raw_file.created};
  return finish_open(std::move(events_path), std::move(raw_path), std::move(ring), last_seq, files, synced_len);
}

Result<std::shared_ptr<EventLog>> EventLog::finish_open(const std::filesystem::path& events_path,
                                                        const std::filesystem::path& raw_path, Ring&& ring,
                                                        std::uint64_t last_seq, std::uint64_t synced_len) {
  QZ_TRY(auto events_file, ready_for_appends(events_path));
  QZ_TRY(auto raw_file, ready_for_appends(raw_path));
  ReadyFiles files{events_file.size, events_file.created || raw_file.created};
  return finish_open(events_path, raw_path, std::move(ring), last_seq, files, synced_len);
}

Result<std::shared_ptr<EventLog>> EventLog::finish_open(std::filesystem::path events_path,
                                                        std::filesystem::path raw_path, Ring&& ring,
                                                        std::uint64_t last_seq, ReadyFiles files,
                                                        std::uint64_t synced_len) {
  // A new file's name must reach the disk before a line synced into it counts as durable.
  if (files.created) sync_folder_logged(events_path.parent_path());

  auto shared = std::make_shared<Shared>();
  shared->events_path = std::move(events_path);
  shared->raw_path = std::move(raw_path);
  shared->events_len.store(files.events_len);
  shared->synced_len.store(synced_len == kNoneSynced ? 0 : std::min(synced_len, files.events_len));
  return std::shared_ptr<EventLog>(new EventLog(std::move(shared), std::move(ring), last_seq));
}

Ring EventLog::ring_copy() const {
  read_unread();
  std::lock_guard lock(ring_mutex_);
  return ring_;
}

}  // namespace qz::core::eventlog
