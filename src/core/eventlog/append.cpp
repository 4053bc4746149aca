// The write side: appends, the write-health flags and the sync of one log.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>

#include "core/eventlog/durable.hpp"
#include "core/eventlog/flusher.hpp"
#include "core/eventlog/log.hpp"
#include "core/eventlog/open_logs.hpp"
#include "core/eventlog/scan_rules.hpp"
#include "core/paths.hpp"
#include "support/log.hpp"
#include "sys/fs.hpp"

namespace qz::core::eventlog {

namespace {

constexpr std::size_t kKeptLineBuffer = 64 * 1024;
constexpr std::size_t kRunLineRoomMax = 1024;

// Writes a line that already ends in its line feed; see append_line. `end`, when given, is the file's known
// end: used in place of a size query when set, and kept up to date.
Result<std::pair<std::uint64_t, std::uint64_t>> write_line(int fd, std::string_view line,
                                                           std::optional<std::uint64_t>* end = nullptr) {
  std::uint64_t start;
  if (end && *end) {
    start = **end;
  } else {
    // The size query: the end of the file is where an append-mode write lands. (lseek is the cheapest one.)
    const off_t size = ::lseek(fd, 0, SEEK_END);
    if (size < 0) return Error::from_errno("lseek", errno);
    start = static_cast<std::uint64_t>(size);
  }
  if (auto written = sys::write_all(fd, line); !written.ok()) {
    // No partial line may stay: the next append would glue onto it.
    int rc;
    do { rc = ::ftruncate(fd, static_cast<off_t>(start)); } while (rc != 0 && errno == EINTR);
    if (end) *end = rc == 0 ? std::optional<std::uint64_t>(start) : std::nullopt;
    return std::move(written).error();
  }
  if (end) *end = start + line.size();
  return std::pair{start, start + line.size()};
}

// Opens a log file for appending when it is not open, under the file's mutex. Opening the log made the
// file and repaired its end, so a file missing now (a removed chat folder) fails the append rather than
// being made again.
Result<void> open_for_appends(LockedFile& f, const PathText& path, const std::shared_ptr<Shared>& log) {
  if (f.file.valid()) return ok();
  const int fd = sys::open_retry(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  if (fd < 0) return Error::from_errno("open", errno).context(fmt::format("opening {} for appending", path.string()));
  f.file = sys::Fd(fd);
  f.end.reset();
  f.id.reset();
  if (struct stat st; ::fstat(fd, &st) == 0) f.id = FileId{st.st_dev, st.st_ino};
  note_opened(log);
  return ok();
}

bool out_of_descriptors(int err) { return err == EMFILE || err == ENFILE; }

// Writes `lines` to events.jsonl in one write; the caller holds the events file's mutex.
Result<std::pair<std::uint64_t, std::uint64_t>> write_events(const std::shared_ptr<Shared>& log, std::string_view lines,
                                                             bool* can_sync) {
  Result<std::pair<std::uint64_t, std::uint64_t>> written = Error("unset");
  if (auto opened = open_for_appends(log->events_file, log->events_path, log); !opened.ok())
    written = std::move(opened).error();
  else written = write_line(log->events_file.file.get(), lines, &log->events_file.end);
  *can_sync = log->events_file.file.valid();
  // A rare huge event does not keep its buffer for the life of the log.
  if (log->line.capacity() > kKeptLineBuffer) std::string().swap(log->line);
  return written;
}

// Writes what `fill` puts in the raw buffer to raw.jsonl in one write; a failure is noted, never the event's.
template <class Fill>
void append_raw(const std::shared_ptr<Shared>& log, Fill fill) {
  Result<std::pair<std::uint64_t, std::uint64_t>> written = Error("unset");
  {
    std::lock_guard lock(log->raw_file.mutex);
    std::string& buf = log->raw_line;
    buf.clear();
    fill(buf);
    if (auto opened = open_for_appends(log->raw_file, log->raw_path, log); !opened.ok())
      written = std::move(opened).error();
    else written = write_line(log->raw_file.file.get(), buf, &log->raw_file.end);
    if (buf.capacity() > kKeptLineBuffer) std::string().swap(buf);
  }
  Shared::note_write_result(log->raw_path, log->raw_failing, written.ok() ? nullptr : &written.error());
}

// Writes lines made ready outside the raw file's mutex to raw.jsonl in one write, as append_raw.
void write_raw(const std::shared_ptr<Shared>& log, std::string_view lines) {
  Result<std::pair<std::uint64_t, std::uint64_t>> written = Error("unset");
  {
    std::lock_guard lock(log->raw_file.mutex);
    if (auto opened = open_for_appends(log->raw_file, log->raw_path, log); !opened.ok())
      written = std::move(opened).error();
    else written = write_line(log->raw_file.file.get(), lines, &log->raw_file.end);
  }
  Shared::note_write_result(log->raw_path, log->raw_failing, written.ok() ? nullptr : &written.error());
}

}  // namespace

std::string_view RunTexts::operator[](std::size_t i) const {
  const std::size_t end = i + 1 < starts.size() ? starts[i + 1] : lines.size();
  return std::string_view(lines).substr(starts[i], end - 1 - starts[i]);
}

Result<std::pair<std::uint64_t, std::uint64_t>> append_line(int fd, std::string_view bytes) {
  std::string buf;
  buf.reserve(bytes.size() + 1);
  buf.append(bytes);
  buf.push_back('\n');
  return write_line(fd, buf);
}

void Shared::note_write_result(const PathText& path, std::atomic<bool>& failing, const Error* error) {
  if (error) {
    if (!failing.exchange(true)) {
      std::string p = path.string(), e = error->to_string();
      log::error(detail::kLogTarget, "append to event log failed; events are refused until writes succeed again",
                 {log::kv("path", p), log::kv("error", e)});
    }
  } else if (failing.load(std::memory_order_relaxed) && failing.exchange(false)) {
    std::string p = path.string();
    log::info(detail::kLogTarget, "event log appends are succeeding again", {log::kv("path", p)});
  }
}

bool Shared::flush_if_due(bool force) {
  {
    std::lock_guard lock(dirty_mutex);
    if (!dirty_since) return false;
    if (!force) {
      auto now = monotonic_now();
      if (now < *dirty_since || now - *dirty_since < kFlushDelay) return false;
    }
    // Cleared before the sync: an append that lands during it arms a new one.
    dirty_since.reset();
  }
  return sync_events();
}

bool Shared::sync_events() {
  syncs.fetch_add(1);
  // Every line up to here was written whole before the sync starts, so the sync covers it.
  const std::uint64_t len = events_len.load();
  const int fd = sys::open_retry(events_path.c_str(), O_RDONLY | O_CLOEXEC);
  const int open_error = fd < 0 ? errno : 0;
  sys::Fd handle(fd);
  auto r =
      fd < 0
          ? Result<void>(Error::from_errno("open", open_error).context(fmt::format("syncing {}", events_path.string())))
          : detail::sync_fd(fd, events_path);
  if (!r.ok()) {
    std::string p = events_path.string(), e = r.error().to_string();
    log::error(detail::kLogTarget, "fsync events.jsonl failed", {log::kv("path", p), log::kv("error", e)});
    return out_of_descriptors(open_error);
  }
  std::uint64_t was = synced_len.load();
  while (was < len && !synced_len.compare_exchange_weak(was, len)) {}
  handle = sys::Fd();
  close_if_quiet(*this, len);
  return false;
}

void Shared::arm_sync(const std::shared_ptr<Shared>& self) {
  std::lock_guard lock(self->dirty_mutex);
  if (self->dirty_since) return;
  auto now = monotonic_now();
  self->dirty_since = now;
  // Lock order: dirty_since before the flusher's queue.
  flusher().enqueue(now + kFlushDelay, self);
}

void EventLog::continue_after(std::uint64_t seq) {
  std::lock_guard lock(shared_->events_file.mutex);
  if (seq <= last_seq_.load(std::memory_order_relaxed)) return;
  last_seq_.store(seq);
  continued_after_ = seq;
}

std::optional<std::uint64_t> EventLog::continued_after() const {
  std::lock_guard lock(shared_->events_file.mutex);
  return continued_after_;
}

Result<Event> EventLog::append(EventPayload payload, std::optional<std::string_view> raw, std::string* text) {
  // Before the file's mutex: the ring must be indexed before anything is pushed into it.
  index_unread();
  Event event;
  event.payload = std::move(payload);
  Result<std::pair<std::uint64_t, std::uint64_t>> written = Error("unset");
  bool can_sync = false;
  {
    // Seq, line, length and ring entry under one hold: file order (and ring order) is seq order.
    std::lock_guard lock(shared_->events_file.mutex);
    event.seq = last_seq_.load(std::memory_order_relaxed) + 1;
    event.at_ms = now_ms();
    shared_->used_ms.store(event.at_ms, std::memory_order_relaxed);
    std::string& line = shared_->line;
    line.clear();
    event.append_json(line);
    if (text) text->assign(line);
    line.push_back('\n');
    written = write_events(shared_, line, &can_sync);
    if (written.ok()) {
      // The seq is used only once its line is in the file: a refused event leaves no gap and no seq that
      // a later start could hand out again.
      last_seq_.store(event.seq);
      continued_after_.reset();
      shared_->events_len.store(written->second);
      if (shared_->events_file.id)
        shared_->written.appended(*shared_->events_file.id, written->first, written->second, event.seq, event.seq);
      std::lock_guard ring_lock(ring_mutex_);
      ring_.push(written->first, event);
    } else {
      failed_appends_.fetch_add(1);
    }
  }
  Shared::note_write_result(shared_->events_path, shared_->events_failing, written.ok() ? nullptr : &written.error());
  if (!written.ok()) {
    if (text) text->clear();
    return std::move(written).error().context(fmt::format("appending to {}", shared_->events_path.string()));
  }

  if (raw) {
    append_raw(shared_, [&](std::string& buf) {
      buf.append(*raw);
      buf.push_back('\n');
    });
  }

  // Nothing reached a file this log never opened.
  if (can_sync) Shared::arm_sync(shared_);
  return event;
}

Result<std::vector<Event>> EventLog::append_run(std::vector<Appending> run, RunTexts* texts) {
  index_unread();
  // Each event is made in place from its payload: sized up front, the vector would first value-initialize
  // every event, zeroing all of its payload's storage.
  std::vector<Event> events;
  if (run.empty()) return events;
  events.reserve(run.size());
  // Where each line starts in the run's text, and so, once written, in the file.
  std::vector<std::uint64_t> starts;
  starts.reserve(run.size());
  // The raw frames' lines, made in the same pass as the events' lines and written once these are.
  std::string raw_lines;
  bool any_raw = false;
  // Both texts are sized before they are made: grown as they fill, a run's text (tens of kilobytes) would be
  // copied again at every doubling. The raw lines' size is known; the events' is guessed from the last run.
  std::size_t raw_size = 0;
  for (const auto& a : run)
    if (a.raw) raw_size += a.raw->size() + 1;
  raw_lines.reserve(raw_size);
  Result<std::pair<std::uint64_t, std::uint64_t>> written = Error("unset");
  bool can_sync = false;
  {
    // Seqs, lines, length and ring entries under one hold, as for one append.
    std::lock_guard lock(shared_->events_file.mutex);
    const std::uint64_t first = last_seq_.load(std::memory_order_relaxed) + 1;
    const std::uint64_t at_ms = now_ms();
    shared_->used_ms.store(at_ms, std::memory_order_relaxed);
    // The lines are made where the caller keeps them, when it does: the text written is the text it gets.
    std::string& lines = texts ? texts->lines : shared_->line;
    const std::size_t before = texts ? lines.size() : 0;
    if (!texts) lines.clear();
    lines.reserve(before + run.size() * shared_->run_line_room);
    for (std::size_t i = 0; i < run.size(); ++i) {
      Event& event = events.emplace_back(first + i, at_ms, std::move(run[i].payload));
      starts.push_back(lines.size() - before);
      event.append_json(lines);
      lines.push_back('\n');
      if (run[i].raw) {
        any_raw = true;
        raw_lines += *run[i].raw;
        raw_lines.push_back('\n');
      }
    }
    // A quarter over the mean, so a run a little longer than the last still fits; a few huge lines do not
    // make every later run reserve room for as many.
    const std::size_t mean = (lines.size() - before) / run.size() + 1;
    shared_->run_line_room = std::min<std::size_t>(mean + mean / 4, kRunLineRoomMax);
    written = write_events(shared_, std::string_view(lines).substr(before), &can_sync);
    if (written.ok()) {
      last_seq_.store(events.back().seq);
      continued_after_.reset();
      shared_->events_len.store(written->second);
      if (shared_->events_file.id)
        shared_->written.appended(*shared_->events_file.id, written->first, written->second, events.front().seq,
                                  events.back().seq);
      std::lock_guard ring_lock(ring_mutex_);
      for (std::size_t i = 0; i < events.size(); ++i) ring_.push(written->first + starts[i], events[i]);
      if (texts)
        for (std::uint64_t start : starts) texts->starts.push_back(before + start);
    } else {
      failed_appends_.fetch_add(run.size());
      if (texts) lines.resize(before);
    }
  }
  Shared::note_write_result(shared_->events_path, shared_->events_failing, written.ok() ? nullptr : &written.error());
  if (!written.ok())
    return std::move(written).error().context(fmt::format("appending to {}", shared_->events_path.string()));

  if (any_raw) write_raw(shared_, raw_lines);
  if (can_sync) Shared::arm_sync(shared_);
  return events;
}

EventLog::~EventLog() {
  if (shared_) shared_->flush_if_due(true);
}

}  // namespace qz::core::eventlog
