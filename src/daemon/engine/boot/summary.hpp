#pragma once
// The boot summary `boot.json` of a chat's folder: what folding its event log up to a checkpoint gave, so
// that a start-up folds only the events after it. A cache: a missing or unusable file only costs a full
// parse. Written whole by rename, so a reader sees the previous summary or the new one.
//
// Blocking: every call reads or writes files; run them on plain threads or the blocking pool.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/eventlog/fold.hpp"
#include "daemon/engine/base/session_work.hpp"
#include "support/error.hpp"
#include "support/json/json.hpp"
#include "sys/fs.hpp"

namespace qz::core::eventlog {
class EventLog;
}

namespace qz::engine::boot {

inline constexpr std::uint32_t kSummaryVersion = 4;
inline constexpr const char* kSummaryFile = "boot.json";

// Path -> time of its newest change (ms). Read as a JSON object in which a key given twice is an error.
struct FileTimes {
  std::map<std::string, std::uint64_t> times;
  bool operator==(const FileTimes&) const = default;
};
std::string qz_json_expect(const FileTimes*);
void qz_json_read(json::Source& s, FileTimes& out);
template <class W>
void qz_json_write(W& w, const FileTimes& v) {
  json::write_value(w, v.times);
}

// A work record as stored.
struct StoredWork {
  std::string workspace;
  std::uint64_t seq = 0;
  std::uint64_t last_change_seq = 0;
  std::uint64_t last_change_ms = 0;
  FileTimes files;
  std::vector<std::string> ran_in;
  std::vector<std::string> created_worktrees;

  static StoredWork of(const checkouts::SessionWork& work);
  checkouts::SessionWork to_work() const&;
  checkouts::SessionWork to_work() &&;  // the same, taking the paths over
};
QZ_JSON_RECORD(StoredWork, (workspace, seq, last_change_seq, last_change_ms, files, ran_in, created_worktrees),
               .defaulted("last_change_seq", "last_change_ms", "created_worktrees"))

struct Summary {
  std::uint32_t version = kSummaryVersion;
  core::eventlog::LogCheckpoint log;
  core::eventlog::SessionRecovery recovery;
  StoredWork work;
  std::optional<std::string> last_agent_message;
};
QZ_JSON_RECORD(Summary, (version, log, recovery, work, last_agent_message))

// The stored summary of `session_dir` for the chat in `workspace` (a leading ~ already expanded), or none:
// no file, unreadable (logged at debug level), another version or another workspace. Only a candidate:
// the loader checks it against the log.
// `missing`, when given, is set to whether the folder holds no summary file at all. `from`: the folder the
// file is looked up in.
std::optional<Summary> read_summary(const std::filesystem::path& session_dir, const std::filesystem::path& workspace,
                                    bool* missing = nullptr, const sys::FolderAt& from = sys::FolderAt());

// Replaces `boot.json` in `session_dir` whole (owner-only, through a temporary file and a rename). A path
// that is not UTF-8 fails the write and leaves the previous file. Never synced (sys::Durability::cached):
// the file is a cache checked against its log when read, so one that a crash loses or tears is only read as
// missing, and no turn end waits for the disk. `alone`: no other writer of this summary can run (start-up,
// before the chat is served), so a missing file is created in place.
Result<void> write_file(const std::filesystem::path& session_dir, const Summary& summary, bool alone = false);

// Creates `boot.json` in `session_dir` with `text` where none is (owner-only, written in place); false,
// writing nothing, when one is there already: a summary another writer made meanwhile is newer than this one.
Result<bool> create_file(const std::filesystem::path& session_dir, std::string_view text);

// The text write_summary would write (for create_file later); none while the log has no checkpoint or when
// it cannot be written (logged at warn level, as write_summary does).
std::optional<std::string> summary_text(const std::filesystem::path& session_dir, const core::eventlog::EventLog& log,
                                        const core::eventlog::SessionRecovery& recovery,
                                        const checkouts::SessionWork& work,
                                        const std::optional<std::string>& last_agent_message);

// Writes the summary of the log's current checkpoint and the given folds; nothing while the log has no
// checkpoint. Failures are logged at warn level.
void write_summary(const std::filesystem::path& session_dir, const core::eventlog::EventLog& log,
                   const core::eventlog::SessionRecovery& recovery, const checkouts::SessionWork& work,
                   const std::optional<std::string>& last_agent_message, bool alone = false);

// Extends the stored summary by the events logged up to `checkpoint`, or rebuilds it from the start of the
// log when the stored one cannot be extended, and writes it. A failure only costs the next start-up more
// of the log.
Result<void> try_refresh(const std::filesystem::path& session_dir, const std::filesystem::path& workspace,
                         const core::eventlog::LogCheckpoint& checkpoint);
// try_refresh, answering the summary it wrote.
Result<Summary> refresh_to(const std::filesystem::path& session_dir, const std::filesystem::path& workspace,
                           const core::eventlog::LogCheckpoint& checkpoint);

// Writes a summary folded from the chat's events as they were logged, for the chat in `workspace`. False,
// writing nothing, when a refresh from the log would write another: it names another workspace, or a path
// of its work record is not UTF-8 (the log holds such a path made valid).
Result<bool> write_folded(const std::filesystem::path& session_dir, const std::filesystem::path& workspace,
                          const Summary& summary);

}  // namespace qz::engine::boot
