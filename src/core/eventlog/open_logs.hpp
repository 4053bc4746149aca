#pragma once
// The logs that hold their files open for appends. A daemon loads every chat's log and most of them are
// quiet, so a log holds descriptors only while it is in use: an append opens the file it writes, a sync
// that finds nothing appended since it began closes both files, and no more than kOpenLogs logs hold files
// at once (one more opening closes the files of the log whose last append is oldest). Closing loses
// nothing: every line was written whole before, and a sync opens a handle of its own.
//
// Lock order: a log's events file mutex, then its raw file mutex, then the list's mutex; other logs' file
// mutexes are only ever tried under the list's mutex, never waited for.

#include <cstddef>
#include <cstdint>
#include <memory>

namespace qz::core::eventlog {

struct Shared;

inline constexpr std::size_t kOpenLogs = 32;

// Records that `log` opened one of its files; called under that file's mutex. Beyond kOpenLogs, closes the
// files of the least recently appended logs that no append holds at the moment.
void note_opened(const std::shared_ptr<Shared>& log);

// Closes both files of `log` when its events file still ends at `synced` (nothing was appended since a
// sync covered that length) and no append holds either file.
void close_if_quiet(Shared& log, std::uint64_t synced);

namespace testing {
// The logs counted as holding files open.
std::size_t open_log_count();
}  // namespace testing

}  // namespace qz::core::eventlog
