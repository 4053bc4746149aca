#pragma once
// Reading events.jsonl line by line, the crash repairs done on opening, and the line-boundary test.
//
// Line rules every reader of events.jsonl shares: surrounding Unicode white space is ignored, a blank line
// is skipped, a line may hold several events back to back (a crash lost the newline between them). A bad
// line is crash damage, cut off with everything after it, when a crash can explain it: it is the last line
// of the region scanned (a torn tail), it ends past the length known to be synced (a power cut may lose,
// tear or zero-fill any write after the last sync, in any order), or it holds a NUL byte (a zero-filled
// hole: the writer never writes one). Any other bad line lies in bytes a sync made durable; that is damage
// we refuse to paper over.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "protocol/events.hpp"
#include "support/error.hpp"
#include "sys/fs.hpp"

namespace qz::core::eventlog {

using protocol::events::Event;

// No length is known to be synced: only the last line of a region may be cut as crash damage.
inline constexpr std::uint64_t kNoneSynced = UINT64_MAX;

struct ScanOutcome {
  std::uint64_t good_len = 0;   // from the scan's start to the end of the last line read without a fatal problem
  bool recovered_tail = false;  // the scan stopped at an unreadable last line
  bool operator==(const ScanOutcome&) const = default;
};

struct ParsedLog {
  std::vector<Event> events;           // file order
  std::vector<std::uint64_t> offsets;  // start of each event's line, parallel to `events`
  std::uint64_t good_len = 0;
  bool recovered_tail = false;
};

// A buffered reader of lines over a descriptor it does not own, starting where the descriptor stands and
// reading at most `limit` bytes. One line buffer is reused for the whole read.
class LineReader {
 public:
  LineReader(int fd, std::size_t buffer_size, std::uint64_t limit = UINT64_MAX);
  // The next line, its line feed included when there is one (the last line of the region may lack it).
  // Empty at the end. The view stays valid until the next call.
  Result<std::string_view> next_line();

 private:
  int fd_;
  std::vector<char> buf_;
  std::size_t beg_ = 0;
  std::size_t end_ = 0;
  std::uint64_t remaining_;
  bool eof_ = false;
  std::string line_;
};

// Reads and scans a whole events file. A missing file is an empty log, not an error. `synced_len`: the
// length of the file known to be synced, or kNoneSynced.
Result<ParsedLog> parse_events_file(const std::filesystem::path& path, std::uint64_t synced_len = kNoneSynced);
struct ReadyFile;
// The same read, each event handed to `on_event(line_start, event)` as it is read instead of kept. With
// `ready`, what ready_for_appends would find is set there when the read shows it already (the file is there,
// nothing was cut off, it ends in a line feed and its mode is right); otherwise it is left empty.
Result<ScanOutcome> scan_events_file(const std::filesystem::path& path, std::uint64_t synced_len,
                                     const std::function<void(std::uint64_t, Event&&)>& on_event,
                                     std::optional<ReadyFile>* ready = nullptr);

// Scans at most `limit` bytes from `reader` (which stands at a line start); `path` only names the file in
// messages. `on_event(line_start, event)` gets each event, the line start counted from where the scan began,
// and so is `synced` (the length known to be synced, or kNoneSynced).
Result<ScanOutcome> scan_events(LineReader& reader, const std::filesystem::path& path, std::uint64_t limit,
                                const std::function<void(std::uint64_t, Event&&)>& on_event,
                                std::uint64_t synced = kNoneSynced);

// The lines of [start, end) of an events file found without parsing them, for a range whose folds are
// known already (a boot summary's). Only lines holding more than ASCII white space count.
struct LineIndex {
  std::vector<std::uint64_t> starts;  // the newest `keep` lines' starts, oldest first
  std::uint64_t last_start = 0;       // the last line counted, [last_start, last_end); both 0 when none
  std::uint64_t last_end = 0;
  // False when the range holds a NUL byte: crash damage (a zero-filled hole) that a full scan must judge.
  // The other fields are then incomplete.
  bool clean = true;
  bool ends_line = true;  // the range is empty or its last byte is a line feed (`end` starts a line)
  // The bytes of the last line counted when the final read held them whole (saves reading them again).
  std::optional<std::string> last_line;
};
Result<LineIndex> index_lines(int fd, std::uint64_t start, std::uint64_t end, std::size_t keep);

// The checks of index_lines without the index, in one cheaper pass (no work per line): `clean`, `ends_line`
// and the last line counted as index_lines gives them; `starts` stays empty. For a range left unindexed
// until first use: the first line counted and a bound on how many lines count.
struct LineSurvey {
  LineIndex checks;               // `starts` empty
  std::uint64_t first_start = 0;  // the first line counted (when `checks` has a last one)
  std::uint64_t most_lines = 0;   // at least the number of lines counted (line feeds, and one for an unended line)
};
// Keeps a 256 KiB buffer for each thread that calls it (the loader threads of a start-up).
Result<LineSurvey> survey_lines(int fd, std::uint64_t start, std::uint64_t end);

// The two repairs sync the file when they change it, so that a power cut cannot undo a repair under lines
// appended after it (a lost line feed would glue a durable event to the next line).
Result<void> truncate_file(const std::filesystem::path& path, std::uint64_t length);
// Adds a line feed to the non-empty file `fd` has open (for reading will do) at `path`, whose size the
// caller knows, when its last byte is not one: one read when nothing is missing. True when it added one.
Result<bool> ensure_trailing_newline(int fd, const std::filesystem::path& path, std::uint64_t size);

// A file of a log as opening leaves it for appends, which open it on first use: there, owner-only, and
// ending in a line feed when not empty.
struct ReadyFile {
  std::uint64_t size = 0;
  bool created = false;   // opening made it: its name still has to reach the disk
  bool repaired = false;  // a line feed was added (and synced)
};
// Makes `path` ready without keeping it open: creates it owner-only when missing, repairs its final line
// feed, and narrows the mode of an owner-writable file to exactly 0600. (A file the owner may not write is
// left as it is: the first append then fails and says why.) `from`: the folder `path` is looked up in.
Result<ReadyFile> ready_for_appends(const std::filesystem::path& path, const sys::FolderAt& from = sys::FolderAt());
// The mode part of that for a file already open at `fd` whose mode the caller read.
Result<void> narrow_mode(int fd, const std::filesystem::path& path, unsigned mode);
// Whether `offset` starts a line of the open file. Moves the descriptor's position.
Result<bool> is_line_boundary(int fd, std::uint64_t offset);

}  // namespace qz::core::eventlog
