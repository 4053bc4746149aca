#include "daemon/engine/boot/load.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <thread>
#include <variant>
#include <fmt/format.h>

#include "core/eventlog/scan.hpp"
#include "daemon/engine/base/agent_message.hpp"
#include "daemon/engine/base/file_in.hpp"
#include "daemon/engine/base/log_targets.hpp"
#include "daemon/engine/boot/summary.hpp"
#include "support/log.hpp"
#include "support/text.hpp"
#include "sys/fd.hpp"
#include "sys/fs.hpp"

namespace qz::engine::boot {

namespace fs = std::filesystem;
namespace ce = core::eventlog;

namespace {

constexpr std::size_t kScanBuffer = 65536;

std::optional<std::string> newest_agent_message(const std::vector<ce::Event>& events) {
  for (auto it = events.rbegin(); it != events.rend(); ++it)
    if (auto text = engine::agent_message_text(*it)) return text;
  return std::nullopt;
}

// `in_place`: the chat is not served yet, so its loader is the summary's only writer and a missing summary
// is made where it goes (after a summary was read, it is replaced as usual).
void write_summary(const fs::path& dir, const Loaded& loaded, bool in_place) {
  boot::write_summary(dir, *loaded.log, loaded.recovery, loaded.work, loaded.last_agent_message, in_place);
}

// A summary that does not describe this log: parse it whole, quietly.
struct Mismatch {};
using Applied = std::variant<Loaded, Mismatch, Error>;

// The log's tail from the summary's ring_offset on: the in-memory tail to open the log with and the events
// logged after the checkpoint. The bytes up to the checkpoint were folded into the summary already.
struct Tail {
  ce::Ring ring;
  std::vector<ce::Event> fresh;
  std::uint64_t newest = 0;  // the largest seq the file holds
  std::uint64_t size = 0;    // the file's length after a torn end was cut off
};
using Scanned = std::variant<Tail, Mismatch, Error>;

// Whether the events after the checkpoint continue it: seqs rising strictly from above last_seq.
bool continues(const std::vector<ce::Event>& fresh, std::uint64_t last_seq) {
  std::uint64_t prev = last_seq;
  for (const auto& e : fresh) {
    if (e.seq <= prev) return false;
    prev = e.seq;
  }
  return true;
}

// The events after the checkpoint with their line starts, and the file's length after the scan.
struct After {
  std::vector<ce::Event> events;
  std::vector<std::uint64_t> offsets;
  std::uint64_t size = 0;
};

// Scans the events after the checkpoint, from events_len (a line start) to the end, repairing a torn end.
Result<After> scan_after(int fd, const fs::path& events_path, std::uint64_t from, std::uint64_t size) {
  After out;
  out.size = size;
  if (from == size) return out;
  if (::lseek(fd, static_cast<off_t>(from), SEEK_SET) < 0)
    return Error::from_errno("seeking in " + events_path.string(), errno);
  ce::LineReader reader(fd, kScanBuffer, size - from);
  QZ_TRY(auto outcome, ce::scan_events(reader, events_path, size - from, [&](std::uint64_t at, ce::Event&& e) {
           out.offsets.push_back(from + at);
           out.events.push_back(std::move(e));
         }));
  if (outcome.recovered_tail) {
    QZ_TRY_VOID(ce::truncate_file(events_path, from + outcome.good_len));
    out.size = from + outcome.good_len;
  }
  return out;
}

// Every line from ring_offset on parsed: the way for a tail whose checkpointed part shows crash damage, which
// the scanner judges and cuts off (the checks below then fail and the log is parsed whole).
Scanned scan_whole_tail(int fd, const fs::path& events_path, const ce::LogCheckpoint& at, std::uint64_t size) {
  auto scanned = scan_after(fd, events_path, at.ring_offset, size);
  if (!scanned.ok()) return std::move(scanned).error();
  auto& [events, offsets, new_size] = *scanned;
  std::size_t w = 0;
  while (w < events.size() && offsets[w] < at.events_len) ++w;
  if ((w == 0 ? 0 : events[w - 1].seq) != at.last_seq) return Mismatch{};
  Tail tail;
  tail.newest = at.last_seq;
  tail.size = new_size;
  tail.ring.reserve(events.size());
  for (std::size_t i = 0; i < events.size(); ++i) {
    tail.newest = std::max(tail.newest, events[i].seq);
    if (i >= w) tail.fresh.push_back(events[i]);
    tail.ring.push(offsets[i], std::move(events[i]));
  }
  if (!continues(tail.fresh, at.last_seq)) return Mismatch{};
  return tail;
}

// Whether `offset` starts a line of the open file of `size` bytes (one read; start-up pays per syscall).
Result<bool> starts_line(int fd, std::uint64_t size, std::uint64_t offset) {
  if (offset == 0) return true;
  if (offset > size) return false;
  char c = 0;
  ssize_t got;
  do { got = ::pread(fd, &c, 1, static_cast<off_t>(offset - 1)); } while (got < 0 && errno == EINTR);
  if (got < 0) return Error::from_errno("read", errno);
  if (got == 0) return Error(ErrorKind::io, "unexpected end of file");
  return c == '\n';
}

// The usual way: the checkpointed lines are only indexed (the ring parses them on first use), their last
// event checked against last_seq, and only the lines after the checkpoint are parsed. The caller checked
// that ring_offset starts a line; events_len is checked here, by the index's last byte when it has one.
// When nothing was logged after the checkpoint (a start after a clean stop) the checkpointed lines are only
// surveyed, not even indexed: the log indexes them before its first append.
Scanned scan_tail(int fd, const fs::path& events_path, const ce::LogCheckpoint& at, std::uint64_t size) {
  std::optional<ce::LineIndex> index;
  std::optional<std::uint64_t> unindexed_from;
  if (size == at.events_len) {
    auto survey = ce::survey_lines(fd, at.ring_offset, at.events_len);
    if (!survey.ok()) return Error(survey.error()).context("indexing " + events_path.string());
    // More lines than the ring keeps (not a summary of ours): the index says which it keeps.
    if (!survey->checks.clean || survey->most_lines <= ce::kRingCapacity) {
      if (survey->checks.last_end > survey->checks.last_start) unindexed_from = survey->first_start;
      index.emplace(std::move(survey->checks));
    }
  }
  if (!index) {
    auto indexed = ce::index_lines(fd, at.ring_offset, at.events_len, ce::kRingCapacity);
    if (!indexed.ok()) return Error(indexed.error()).context("indexing " + events_path.string());
    index.emplace(std::move(*indexed));
  }
  if (!index->clean) {
    // Not a line start: a summary of another log, before the whole scan would repair anything.
    auto boundary = starts_line(fd, size, at.events_len);
    if (!boundary.ok()) return Error(boundary.error());
    if (!*boundary) return Mismatch{};
    return scan_whole_tail(fd, events_path, at, size);
  }
  if (!index->ends_line) return Mismatch{};
  std::uint64_t seq_before = 0;
  if (index->last_end > index->last_start) {
    std::string line;
    if (index->last_line) {
      line = std::move(*index->last_line);
    } else {
      line.assign(index->last_end - index->last_start, '\0');
      ssize_t got;
      do {
        got = ::pread(fd, line.data(), line.size(), static_cast<off_t>(index->last_start));
      } while (got < 0 && errno == EINTR);
      if (got < 0) return Error::from_errno("reading " + events_path.string(), errno);
      line.resize(static_cast<std::size_t>(got));
    }
    const std::string_view text = qz::text::trim(line);
    if (qz::text::first_invalid_utf8(text) != std::string_view::npos) return scan_whole_tail(fd, events_path, at, size);
    // One vector a loader thread: no allocation per chat.
    thread_local std::vector<ce::Event> events;
    events.clear();
    if (!ce::Event::parse_line_into(text, events).ok() || events.empty())
      return scan_whole_tail(fd, events_path, at, size);
    seq_before = events.back().seq;
    events.clear();  // a long line's text is not kept
  }
  if (seq_before != at.last_seq) return Mismatch{};

  auto scanned = scan_after(fd, events_path, at.events_len, size);
  if (!scanned.ok()) return std::move(scanned).error();
  auto& [events, offsets, new_size] = *scanned;
  if (!continues(events, at.last_seq)) return Mismatch{};
  Scanned out{std::in_place_type<Tail>};
  Tail& tail = std::get<Tail>(out);
  tail.size = new_size;
  if (unindexed_from) tail.ring.unindexed_from = unindexed_from;
  else tail.ring.unread.assign(index->starts.begin(), index->starts.end());
  tail.ring.unread_end = at.events_len;
  tail.newest = events.empty() ? at.last_seq : events.back().seq;
  tail.ring.reserve(events.size());
  for (std::size_t i = 0; i < events.size(); ++i) tail.ring.push(offsets[i], events[i]);
  tail.fresh = std::move(events);
  return out;
}

// Applies the summary (taking its parts on success): checks it against the log's bytes and folds only what
// was logged after it. (A missing folder needs no creating here: without events.jsonl the summary does not
// match, and the whole parse makes the folder.)
Applied apply(const fs::path& dir, Summary& summary, const sys::FolderAt& from) {
  fs::path events_path = file_in(dir, "events.jsonl");
  fs::path raw_path = file_in(dir, "raw.jsonl");
  const ce::LogCheckpoint& at = summary.log;
  if (at.ring_offset > at.events_len) return Mismatch{};

  sys::Fd file(sys::open_own_for_reading(from.name_of(events_path)));
  if (!file.valid()) return Mismatch{};
  struct stat st;
  if (::fstat(file.get(), &st) != 0) return Error::from_errno("reading the size of " + events_path.string(), errno);
  const auto size = static_cast<std::uint64_t>(st.st_size);
  if (size < at.events_len) return Mismatch{};
  auto boundary = starts_line(file.get(), size, at.ring_offset);
  if (!boundary.ok()) return Error(boundary.error());
  if (!*boundary) return Mismatch{};

  Scanned scanned = scan_tail(file.get(), events_path, at, size);
  if (auto* e = std::get_if<Error>(&scanned)) return std::move(*e);
  if (std::holds_alternative<Mismatch>(scanned)) return Mismatch{};
  Tail& tail = std::get<Tail>(scanned);
  // The repairs and checks opening does, on the descriptor already open: events.jsonl ends in a line feed
  // already when nothing follows the checkpoint (events_len starts a line).
  ce::ReadyFiles files{tail.size, false};
  if (tail.size > at.events_len) {
    auto added = ce::ensure_trailing_newline(file.get(), events_path, tail.size);
    if (!added.ok()) return Error(added.error());
    if (*added) ++files.events_len;
  }
  if (auto r = ce::narrow_mode(file.get(), events_path, st.st_mode); !r.ok()) return Error(r.error());
  auto raw = ce::ready_for_appends(raw_path, from);
  if (!raw.ok()) return Error(raw.error());
  files.created = raw->created;

  auto log =
      ce::EventLog::finish_open(std::move(events_path), std::move(raw_path), std::move(tail.ring), tail.newest, files);
  if (!log.ok()) return Error(log.error());

  Loaded out;
  out.log = std::move(*log);
  out.recovery = ce::EventLog::recovery_resume(std::move(summary.recovery), tail.fresh);
  out.work = std::move(summary.work).to_work();
  for (const auto& e : tail.fresh) out.work.fold(e);
  out.last_agent_message = newest_agent_message(tail.fresh);
  if (!out.last_agent_message) out.last_agent_message = std::move(summary.last_agent_message);
  out.full_parse = false;
  if (!tail.fresh.empty()) write_summary(dir, out, false);
  return out;
}

}  // namespace

Result<Loaded> load_session_dir(const fs::path& session_dir, const fs::path& workspace, bool summary_later,
                                const sys::FolderAt& from) {
  bool missing = false;
  if (auto summary = read_summary(session_dir, workspace, &missing, from)) {
    Applied applied = apply(session_dir, *summary, from);
    if (auto* loaded = std::get_if<Loaded>(&applied)) return std::move(*loaded);
    auto dir = session_dir.string();
    if (auto* error = std::get_if<Error>(&applied)) {
      auto text = error->to_string();
      log::warn(targets::kBoot, "boot summary couldn't be applied; parsing the log whole",
                {log::kv("dir", dir), log::kv("error", text)});
    } else {
      log::debug(targets::kBoot, "boot summary doesn't match the log; parsing it whole", {log::kv("dir", dir)});
    }
  }

  // Folded as the log is read: no event is kept, and the log's in-memory tail is read again on first use.
  Loaded out;
  ce::SnapshotFold recovery;
  out.work = checkouts::SessionWork::for_folder(workspace.string());
  auto fold = [&](const ce::Event& e) {
    if (e.seq == 0) return;
    recovery.push(e, false);
    out.work.fold(e);
    if (auto text = engine::agent_message_text(e)) out.last_agent_message = std::move(text);
  };
  QZ_TRY(out.log, ce::EventLog::open_folding(session_dir, fold));
  out.recovery = std::move(recovery).finish().recovery;
  out.full_parse = true;
  // The next start reads only what is logged after this point. A file that is there but unusable is
  // replaced now: written later, it could replace a newer summary than this one.
  if (summary_later && missing)
    out.summary_later = summary_text(session_dir, *out.log, out.recovery, out.work, out.last_agent_message);
  else write_summary(session_dir, out, true);
  return out;
}

void Feed::publish(std::size_t ready) {
  state_.store(ready, std::memory_order_release);
  state_.notify_all();
}

void Feed::end() {
  state_.fetch_or(kEnded, std::memory_order_acq_rel);
  state_.notify_all();
}

std::optional<std::size_t> Feed::next() {
  const std::size_t i = taken_.fetch_add(1, std::memory_order_relaxed);
  for (;;) {
    const std::uint64_t state = state_.load(std::memory_order_acquire);
    if (i < (state & ~kEnded)) return i;
    if (state & kEnded) return std::nullopt;
    state_.wait(state, std::memory_order_acquire);
  }
}

void load_fed(Feed& feed, std::size_t threads, const std::function<void(const StartLoaders&)>& list,
              const std::function<WorkItem(std::size_t)>& item,
              const std::function<void(std::size_t, Result<Loaded>)>& take) {
  auto loader = [&] {
    const sys::FolderAt whole_paths;
    while (const auto i = feed.next()) {
      std::optional<Result<Loaded>> r;
      try {
        const WorkItem at = item(*i);
        r.emplace(load_session_dir(at.dir, at.workspace, at.summary_later, at.from ? *at.from : whole_paths));
      } catch (const std::exception& e) {
        // Every index is taken once the threads are done, whatever one folder did.
        r.emplace(Error(ErrorKind::other, std::string("loading the chat failed: ") + e.what()));
      }
      take(*i, std::move(*r));
    }
  };
  std::vector<std::jthread> loaders;
  auto start = [&](std::size_t count) {
    const std::size_t wanted = std::min(std::max<std::size_t>(1, threads), count);
    for (std::size_t t = loaders.size() + 1; t < wanted; ++t) loaders.emplace_back(loader);
  };
  // The loaders wait on the feed: it ends whatever the listing did.
  try {
    list(start);
  } catch (...) {
    feed.end();
    throw;
  }
  feed.end();
  // The calling thread loads too: one thread fewer to start, its stack and heap already in use.
  loader();
}

}  // namespace qz::engine::boot
