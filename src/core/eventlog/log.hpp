#pragma once
// One session's append-only event log: `events.jsonl` (one event per line) and `raw.jsonl` (the harness's
// raw frames), the seq counter, and an in-memory tail of the newest 1024 events.
//
// Invariant: file order is seq order. An append takes its seq, writes its line, records the new length and
// pushes its event into the ring under one hold of the events file's mutex, so lines, ring entries and seqs
// rise together whatever the number of appending threads; opening continues after the largest seq the file
// holds, so no seq is handed out twice. A seq counts only once its line is in the file: an append the file
// refuses uses none. Order of an append's effects, which readers rely on: the line in the file, `last_seq`
// raised, `events_len` raised, the event in the ring. A reader that sees a raised `last_seq` may not find
// the event in the ring yet.
//
// Threads. Any thread may call any member; none may be called from an event-loop worker except where noted.
// - Blocking on file I/O and syncs: `open_inner` and `finish_open` (they read the whole file and sync their
//   repairs and new folder entries), dropping the last holder of a dirty log (it syncs), `read_since` when
//   the parsed part of the ring does not reach back far enough, `read_range`, `read_page`, `snapshot`,
//   `prepare_snapshot`, `ring_copy` (the first call parses the ring's unread lines) and
//   `SnapshotRead::fold`. Run them on plain threads or the blocking pool.
// - `append` writes to the page cache (never syncs); it waits only for other appends of the same log. Such a
//   write is brief, so an event-loop worker may run it; one that stalls (a slow or full disk) holds the
//   worker meanwhile, so async callers that append often move to the blocking pool after a slow one. The
//   first append to a log opened from a boot summary first indexes the older lines of its in-memory tail
//   (one read of at most 1024 lines, no parsing).
// - `read_page_cached` reads only what the page cache holds at once and takes no lock it would wait for;
//   an event-loop worker may run it for a page of a modest budget.
// - No I/O, brief locks only, fine anywhere: `checkpoint`, `last_seq`, `events_len`, `synced_len`,
//   `failed_appends`, `finish_prepared_snapshot` (one stat).
// - Syncs of events.jsonl run on the process-wide flusher thread (flusher.hpp), which `stop_flusher` stops
//   and joins at shutdown. A sync that finds nothing appended since it began closes the log's files.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/eventlog/fold.hpp"
#include "core/eventlog/lazy_deque.hpp"
#include "core/eventlog/lazy_ring.hpp"
#include "core/eventlog/scan.hpp"
#include "core/eventlog/written_lines.hpp"
#include "protocol/events.hpp"
#include "protocol/session.hpp"
#include "support/bytes.hpp"
#include "support/error.hpp"
#include "support/json/json.hpp"
#include "sys/fd.hpp"

namespace qz::core::eventlog {

using protocol::events::EventPayload;

inline constexpr std::size_t kRingCapacity = 1024;
inline constexpr std::chrono::milliseconds kFlushDelay{250};

struct Ring {
  LazyRing<Event, kRingCapacity> events;           // oldest first
  LazyRing<std::uint64_t, kRingCapacity> offsets;  // line start of each event; same length as `events`
  // Lines older than `events` that opening did not parse (a boot summary already holds their folds): their
  // starts, oldest first, the last one ending at `unread_end`. Each counts as one event towards the 1024;
  // the log parses them from the file the first time a reader needs them.
  LazyDeque<std::uint64_t> unread;
  std::uint64_t unread_end = 0;
  // Unread lines not even indexed yet: those of [*unindexed_from, unread_end), the first of them starting
  // there, at most 1024 of them, and nothing else in the ring (`events` and `unread` empty). The log
  // indexes them into `unread` before its first push, or parses them when a reader needs them first.
  std::optional<std::uint64_t> unindexed_from;

  // Adds at the back; beyond 1024 events (unread lines first) the oldest falls out. Not while unindexed.
  // A copy is assigned over the event that fell out, reusing its room.
  void push(std::uint64_t offset, const Event& event);
  void push(std::uint64_t offset, Event&& event);
  // Room for the next `n` pushes (at most 1024), so that a ring filled from a parse takes only what it holds.
  void reserve(std::size_t n);
  // The line start of the oldest entry, unread or not.
  std::optional<std::uint64_t> front_offset() const;
  bool has_unread() const { return unindexed_from || !unread.empty(); }
};

struct LockedFile {
  std::mutex mutex;
  sys::Fd file;
  // Where the next append lands, once an append of ours learnt it: only this process writes the file, so
  // appends after the first need no size query. Forgotten when a failed append could not cut the file back.
  std::optional<std::uint64_t> end;
  std::optional<FileId> id;  // of `file`, when it could be learnt
};

// The files and sync state of one open log. The flusher and the bound on open logs (open_logs.hpp) reach it
// only through weak handles.
// A file's path kept as its text only: a std::filesystem::path also keeps its parts split out, some 400
// bytes for a chat's log, and the log of every loaded chat names two files.
class PathText {
 public:
  PathText() = default;
  PathText(const std::filesystem::path& path) : text_(path.native()) {}
  const char* c_str() const { return text_.c_str(); }
  const std::string& string() const { return text_; }
  operator std::filesystem::path() const { return std::filesystem::path(text_); }

 private:
  std::string text_;
};

struct Shared {
  PathText events_path;
  PathText raw_path;
  // Opened for appending by an append and closed again once the log is quiet, or when other logs need the
  // room (opening a log leaves both files ready, so loading many logs costs no descriptors, and neither do
  // idle ones); each mutex also guards the file's line buffer, its opening and its closing.
  LockedFile events_file;  // guards `line` and `written` too
  LockedFile raw_file;     // guards `raw_line` too
  // When the last append came (ms): which log's files go first when too many logs hold theirs.
  std::atomic<std::uint64_t> used_ms{0};
  bool listed = false;  // among the logs holding files open; guarded by their list's mutex
  std::string line;     // the line buffers of appends, reused
  std::string raw_line;
  // Room per line to make for a run's text, from the last run's lines; guarded by events_file.
  std::size_t run_line_room = 0;
  WrittenLines written;                      // lines of events.jsonl that pages pass on unchecked
  std::atomic<std::uint64_t> events_len{0};  // end of the last line written whole
  // A length of events.jsonl that a completed sync made durable (only grows). A checkpoint whose events_len
  // is at most this was taken after a completed sync; that events_len may be handed to the next open.
  std::atomic<std::uint64_t> synced_len{0};
  std::mutex dirty_mutex;
  std::optional<std::chrono::steady_clock::time_point> dirty_since;  // oldest unsynced append's arming
  std::atomic<bool> events_failing{false};
  std::atomic<bool> raw_failing{false};
  std::atomic<std::uint64_t> syncs{0};  // syncs attempted; for tests and diagnostics

  // Logs the first failure of a run of failures and the first success after one, once each.
  static void note_write_result(const PathText& path, std::atomic<bool>& failing, const Error* error);
  // Syncs events.jsonl when a sync is armed and 250 ms old, or at once when forced, then closes the files
  // when nothing came meanwhile. True when the sync could not start for want of a descriptor: it is still
  // owed, and the caller arms it again.
  bool flush_if_due(bool force);
  // Syncs through a handle of its own, so a sync never waits for events_file's mutex (nor for an open one).
  // False as for flush_if_due.
  bool sync_events();
  // Arms a sync 250 ms from now unless one is armed; `self` is this log.
  static void arm_sync(const std::shared_ptr<Shared>& self);
};

// What opening found out while it readied the files, so that finishing it looks at them no further.
struct ReadyFiles {
  std::uint64_t events_len = 0;  // the size of events.jsonl
  bool created = false;          // opening made one of the files: their folder is synced
};

// Writes `bytes` plus a line feed at the end of a file opened for appending; on failure cuts the file back
// so that no partial line stays. The line's (start, end) offsets.
Result<std::pair<std::uint64_t, std::uint64_t>> append_line(int fd, std::string_view bytes);

struct EventPage {
  // The page's events in file order, joined by commas (the inside of their JSON array): each the JSON object
  // of its line as the writer writes it, member order kept. A line already in that form is copied as it is
  // stored; any other is read and written again.
  Bytes events;
  std::size_t count = 0;          // the events in `events`
  std::uint64_t next_offset = 0;  // start of the first line not yet read
  bool more = false;              // stopped because the next event would exceed the budget
};

class EventLog;

// Lines of events as logged, back to back in one text as in the file: each event's JSON is made once and
// read from here by whoever passes it on.
struct RunTexts {
  std::string lines;                // each line ends in its line feed
  std::vector<std::size_t> starts;  // where each line starts in `lines`
  // Entry i's JSON, without its line feed.
  std::string_view operator[](std::size_t i) const;
  std::size_t size() const { return starts.size(); }
};

// A snapshot point: an open handle on events.jsonl, its length and time, and the seq high-water mark.
struct PreparedSnapshot {
  std::filesystem::path events_path;
  std::optional<std::chrono::system_clock::time_point> modified;
  std::shared_ptr<Shared> shared;  // identifies the log instance
  std::uint64_t len = 0;
  std::uint64_t high_water = 0;
  sys::Fd file;  // read-only, at the start
};

struct SnapshotRead {
  PreparedSnapshot prepared;
  SnapshotFold folded;  // the captured prefix, folded with items

  // Folds the captured prefix, without any of the log's locks; run it off the async workers.
  static Result<SnapshotRead> fold(PreparedSnapshot prepared);
};

class EventLog {
 public:
  // Opens or creates the log in `dir`, cutting crash damage off its end (scan.hpp says what counts as
  // such) and syncing the repairs and the names of the folders and files it creates. `events_out`, when
  // given, receives every event of the file. `synced_len`: a length of events.jsonl known to be synced
  // (a checkpoint's events_len taken after a completed sync, see Shared::synced_len), or kNoneSynced.
  static Result<std::shared_ptr<EventLog>> open_inner(const std::filesystem::path& dir,
                                                      std::vector<Event>* events_out = nullptr,
                                                      std::uint64_t synced_len = kNoneSynced);
  // The same opening for a caller that folds the events as they are read: each goes to `on_event` in file
  // order and is not kept. The in-memory tail keeps only where its lines are and parses them on first use,
  // as after a boot summary (see Ring::unindexed_from).
  static Result<std::shared_ptr<EventLog>> open_folding(const std::filesystem::path& dir,
                                                        const std::function<void(const Event&)>& on_event,
                                                        std::uint64_t synced_len = kNoneSynced);
  // Second phase of opening, for files already repaired: takes the ring and last seq as they are (the last
  // seq must be at least the largest seq in the file; the ring's unread lines must be whole lines of the
  // file, older than its events, or an unindexed range of them). Creates a missing file. `synced_len` as for
  // open_inner.
  static Result<std::shared_ptr<EventLog>> finish_open(const std::filesystem::path& events_path,
                                                       const std::filesystem::path& raw_path, Ring&& ring,
                                                       std::uint64_t last_seq, std::uint64_t synced_len = kNoneSynced);
  // The same for an opener that readied both files itself (see ready_for_appends): touches no file but
  // the folder, which it syncs when `files.created`.
  static Result<std::shared_ptr<EventLog>> finish_open(std::filesystem::path events_path,
                                                       std::filesystem::path raw_path, Ring&& ring,
                                                       std::uint64_t last_seq, ReadyFiles files,
                                                       std::uint64_t synced_len = kNoneSynced);

  EventLog(const EventLog&) = delete;
  EventLog& operator=(const EventLog&) = delete;
  // Syncs whatever is still unsynced.
  ~EventLog();

  // Gives the event its seq and time and logs it. When events.jsonl refuses the line (a full disk), the
  // event is not logged: the error is counted and logged once per run of failures, and the seq stays free
  // for the next append, so no seq is ever seen by anyone without its line. An append to a file not open
  // opens it (the log's files are closed while it is quiet, see open_logs.hpp); a failed opening is such a
  // failed write, and the next append tries again.
  // `raw`, when present, goes to raw.jsonl as one line (an empty text as an empty line) after the event's
  // line; a failure there is only logged. `text`, when given, receives the event's JSON as logged (the line
  // without its line feed), for callers that pass it on.
  Result<Event> append(EventPayload payload, std::optional<std::string_view> raw = std::nullopt,
                       std::string* text = nullptr);
  // One event of a run for append_run: its payload and its raw frame, if any.
  struct Appending {
    EventPayload payload;
    std::optional<std::string> raw;
  };
  // append() of each event of `run` in order, their lines written to events.jsonl in one write and their raw
  // frames to raw.jsonl in another: a burst costs two writes, not two per event. All or none: when
  // events.jsonl refuses the write, no event of the run is logged and no seq is used. `texts`, when given,
  // gets the run's lines appended as they were written, one entry per event (left as it was on a refusal).
  Result<std::vector<Event>> append_run(std::vector<Appending> run, RunTexts* texts = nullptr);

  // Events with seq above `after_seq`, from the ring when it reaches back far enough, else from the file.
  std::vector<Event> read_since(std::uint64_t after_seq) const;
  // Events of the whole lines in [start, end) of an events file; needs no open log.
  static Result<std::vector<Event>> read_range(const std::filesystem::path& path, std::uint64_t start,
                                               std::uint64_t end);
  // One page of stored event objects after `after_seq`, resuming at `offset` when it still fits.
  Result<EventPage> read_page(std::uint64_t after_seq, std::optional<std::uint64_t> offset,
                              std::uint64_t max_bytes) const;
  // The same page, read without waiting: none when a byte of it is not in the page cache, or the events
  // file is busy being appended to (read_page then).
  std::optional<Result<EventPage>> read_page_cached(std::uint64_t after_seq, std::optional<std::uint64_t> offset,
                                                    std::uint64_t max_bytes) const;

  static SessionRecovery recovery_of(const std::vector<Event>& events);
  static SessionRecovery recovery_resume(SessionRecovery recovery, const std::vector<Event>& events);
  static SessionSnapshot snapshot_of(protocol::session::SessionMeta meta, const std::vector<Event>& events);
  SessionSnapshot snapshot(protocol::session::SessionMeta meta) const;
  std::optional<LogCheckpoint> checkpoint() const;

  std::optional<PreparedSnapshot> prepare_snapshot() const;
  std::optional<SessionSnapshot> finish_prepared_snapshot(SnapshotRead read, protocol::session::SessionMeta meta) const;

  std::uint64_t last_seq() const { return last_seq_.load(); }
  // Numbers the next append above `seq` when the log's own last seq is lower: seqs recorded elsewhere (a
  // chat's row) that the file lost are never handed out again. Lines in the file then skip them.
  void continue_after(std::uint64_t seq);
  // The seq `continue_after` last raised the log to, while no append has come since; else none. Until then
  // the file ends below the log's last seq.
  std::optional<std::uint64_t> continued_after() const;
  std::uint64_t events_len() const { return shared_->events_len.load(); }
  std::uint64_t synced_len() const { return shared_->synced_len.load(); }
  std::uint64_t failed_appends() const { return failed_appends_.load(); }
  const std::shared_ptr<Shared>& shared() const { return shared_; }
  std::filesystem::path events_path() const { return shared_->events_path; }
  // A copy of the in-memory tail, every line of it parsed.
  Ring ring_copy() const;

 private:
  EventLog(std::shared_ptr<Shared> shared, Ring&& ring, std::uint64_t last_seq);
  // Parses the ring's unread lines into it, once. A failed read is logged and leaves the ring to its
  // parsed events (older reads then go to the file).
  void read_unread() const;
  // Indexes the ring's unindexed lines, once; called before any push. A failed read is logged as for
  // read_unread. Takes no lock once done.
  void index_unread() const;
  // read_page; with `uncached` set, reads nothing that would wait and sets it instead (the page is then
  // an error to drop).
  Result<EventPage> read_page(std::uint64_t after_seq, std::optional<std::uint64_t> offset, std::uint64_t max_bytes,
                              bool* uncached) const;

  std::shared_ptr<Shared> shared_;
  std::atomic<std::uint64_t> last_seq_;
  // Held while the unread lines are indexed or parsed (reading the file, without ring_mutex_); taken before
  // ring_mutex_ and never under the events file's mutex.
  mutable std::mutex unread_mutex_;
  mutable std::mutex ring_mutex_;
  mutable Ring ring_;  // lock order: the events file's mutex before ring_mutex_
  // Whether ring_.unindexed_from may still be set: cleared (under both mutexes) once it is not, never set
  // again. Lets appends skip unread_mutex_.
  mutable std::atomic<bool> unindexed_;
  std::atomic<std::uint64_t> failed_appends_{0};
  std::optional<std::uint64_t> continued_after_;  // under the events file's mutex
};

}  // namespace qz::core::eventlog
