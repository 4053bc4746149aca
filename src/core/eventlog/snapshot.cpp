// Snapshots, recovery summaries and checkpoints of an open log, and prepared snapshots that fold a long
// file without holding the log's lock.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/eventlog/log.hpp"
#include "core/eventlog/scan_rules.hpp"

namespace qz::core::eventlog {

namespace {

constexpr std::size_t kPrefixBuffer = 64 * 1024;

std::optional<std::chrono::system_clock::time_point> mtime_of(const struct stat& st) {
  using namespace std::chrono;
  // The clock's nanosecond count spans about 292 years each side of 1970; a time outside it has no value.
  constexpr auto kMaxSec = duration_cast<seconds>(system_clock::duration::max()).count() - 1;
  // The bound is checked before converting because the multiplication to nanoseconds would
  // overflow outside it. With a 64-bit nanosecond clock the largest whole second is 9223372036, so
  // kMaxSec is 9223372035; the second held back leaves room for tv_nsec.
  if (st.st_mtim.tv_sec > kMaxSec || st.st_mtim.tv_sec < -kMaxSec) return std::nullopt;
  auto since = seconds(st.st_mtim.tv_sec) + nanoseconds(st.st_mtim.tv_nsec);
  return system_clock::time_point(duration_cast<system_clock::duration>(since));
}

// Settling the items reads meta.state, so it comes before meta is moved into the snapshot.
SessionSnapshot make_snapshot(protocol::session::SessionMeta meta, FoldResult folded) {
  settle_items_for_state(folded.items, meta.state);
  SessionSnapshot snap;
  snap.meta = std::move(meta);
  snap.items = std::move(folded.items);
  snap.messages = std::move(folded.messages);
  snap.recovery = std::move(folded.recovery);
  return snap;
}

}  // namespace

// Keeps only the recovery part of the fold. Callers that want just this pass false to the fold;
// those that build a whole snapshot pass true.
SessionRecovery EventLog::recovery_of(const std::vector<Event>& events) {
  return std::move(fold_events(events, false)).finish().recovery;
}

// Continues from an earlier recovery instead of folding the log again. No seq is compared here, so
// `events` should hold only what came after that recovery.
SessionRecovery EventLog::recovery_resume(SessionRecovery recovery, const std::vector<Event>& events) {
  auto fold = SnapshotFold::seeded(std::move(recovery));
  for (const auto& e : events) fold.push(e, false);
  return std::move(fold).finish().recovery;
}

SessionSnapshot EventLog::snapshot_of(protocol::session::SessionMeta meta, const std::vector<Event>& events) {
  return make_snapshot(std::move(meta), std::move(fold_events(events, true)).finish());
}

SessionSnapshot EventLog::snapshot(protocol::session::SessionMeta meta) const {
  return snapshot_of(std::move(meta), read_since(0));
}

std::optional<LogCheckpoint> EventLog::checkpoint() const {
  std::lock_guard lock(ring_mutex_);
  std::uint64_t len = shared_->events_len.load();
  std::uint64_t last = last_seq_.load();
  // The third value is where the ring's first event starts in the file. A log with no numbered
  // event has no such place and gives its length instead: 0, 40, 40 for a 40-byte file.
  if (auto front = ring_.front_offset()) return LogCheckpoint{last, len, *front};
  if (last == 0) return LogCheckpoint{0, len, len};
  return std::nullopt;
}

std::optional<PreparedSnapshot> EventLog::prepare_snapshot() const {
  read_unread();
  {
    std::lock_guard lock(ring_mutex_);
    // A ring that still holds the log from its first event serves the whole snapshot itself.
    if (ring_.events.empty() || ring_.events.front().seq <= 1) return std::nullopt;
  }
  const auto& path = shared_->events_path;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  sys::Fd file(fd);
  struct stat st;
  if (::fstat(fd, &st) != 0) return std::nullopt;
  PreparedSnapshot prep;
  prep.events_path = path;
  prep.modified = mtime_of(st);
  prep.shared = shared_;
  prep.len = static_cast<std::uint64_t>(st.st_size);
  // Read after the size: every seq up to here must be in the prefix, which the fold checks.
  prep.high_water = last_seq_.load();
  // The size and time were taken from this same descriptor, and the fold reads through it rather
  // than opening the path again.
  prep.file = std::move(file);
  return prep;
}

Result<SnapshotRead> SnapshotRead::fold(PreparedSnapshot prepared) {
  SnapshotFold folded;
  LineReader reader(prepared.file.get(), kPrefixBuffer, prepared.len);
  detail::LineScan scan(prepared.events_path, prepared.len);
  auto on_event = [&](std::uint64_t, Event&& ev) {
    // Events without a seq are left out of the snapshot; the high-water check below counts
    // numbered events only.
    if (ev.seq != 0) folded.push(ev, true);
  };
  std::uint64_t pos = 0;
  while (pos < prepared.len) {
    QZ_TRY(auto line, reader.next_line());
    // A blank line still carries its line feed, so an empty view means the bytes ran out. If that
    // happens before prepared.len, good_len falls short and the check below refuses the prefix.
    if (line.empty()) break;
    QZ_TRY(auto step, scan.line(line, pos, on_event));
    pos += line.size();
    if (step == detail::LineScan::Step::stop) break;
  }
  auto outcome = scan.outcome();
  // Stricter than an ordinary scan: a damaged tail is an error here, not something to cut off. The
  // line feed test catches a last line that parses but was measured before its end was written:
  // good_len can equal len, say 500, and still be refused. `pos > 0` lets an empty prefix through.
  if (outcome.recovered_tail || outcome.good_len != prepared.len || (pos > 0 && !scan.last_had_newline()))
    return Error(ErrorKind::other, "captured snapshot prefix changed or requires recovery");
  // If event 11 arrives between measuring the file and reading last_seq_, the prefix ends at 10
  // while high_water is 11, and the fold is refused rather than returned with a gap.
  if (folded.event_seq() != prepared.high_water)
    return Error(ErrorKind::other, "captured snapshot high-water differs from the append cursor");
  return SnapshotRead{std::move(prepared), std::move(folded)};
}

std::optional<SessionSnapshot> EventLog::finish_prepared_snapshot(SnapshotRead read,
                                                                  protocol::session::SessionMeta meta) const {
  const std::uint64_t cur = last_seq_.load();
  const std::uint64_t hw = read.prepared.high_water;
  // Testing cur < hw first also keeps the unsigned subtraction from wrapping. More new events than
  // the ring's capacity cannot all be waiting in it.
  if (cur < hw || cur - hw > kRingCapacity) return std::nullopt;
  if (read.prepared.shared != shared_) return std::nullopt;
  struct stat st;
  if (::stat(shared_->events_path.c_str(), &st) != 0) return std::nullopt;
  const auto size = static_cast<std::uint64_t>(st.st_size);
  if (size < read.prepared.len) return std::nullopt;
  // With no new event the file must be unchanged in size and time. After appends both are expected
  // to differ, so then only a shrunken file is refused, above.
  if (cur == hw && (size != read.prepared.len || mtime_of(st) != read.prepared.modified)) return std::nullopt;

  SnapshotFold folded = std::move(read.folded);
  {
    std::lock_guard lock(ring_mutex_);
    // Unread lines are parsed by prepare_snapshot; this call does no reading of its own.
    if (ring_.has_unread()) return std::nullopt;
    // The ring has to join the prefix without a gap: with hw 100 its front may be at most 101,
    // since a front of 102 would lose event 101.
    if (cur > hw && (ring_.events.empty() || ring_.events.front().seq > hw + 1)) return std::nullopt;
    for (const auto& ev : ring_.events)
      if (ev.seq > hw) folded.push(ev, true);
  }
  return make_snapshot(std::move(meta), std::move(folded).finish());
}

}  // namespace qz::core::eventlog
