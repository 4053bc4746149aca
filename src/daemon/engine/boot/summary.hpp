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
#include <vector>

#include "core/eventlog/fold.hpp"
#include "daemon/checkouts/work.hpp"
#include "support/error.hpp"
#include "support/json/json.hpp"

namespace qz::engine::boot {

inline constexpr std::uint32_t kSummaryVersion = 2;
inline constexpr const char* kSummaryFile = "boot.json";

// A work record as stored.
struct StoredWork {
  std::string workspace;
  std::map<std::string, std::vector<std::string>> changed;
  std::vector<std::string> worktrees_created;
  std::vector<std::string> worktrees_removed;
  std::uint64_t last_change_seq = 0;
  std::uint64_t last_change_ms = 0;

  static StoredWork of(const checkouts::SessionWork& work);
  checkouts::SessionWork to_work() const;
};
QZ_JSON_RECORD(StoredWork, (workspace, changed, worktrees_created, worktrees_removed, last_change_seq, last_change_ms),
               .defaulted("changed", "worktrees_created", "worktrees_removed", "last_change_seq", "last_change_ms"))

struct Summary {
  std::uint32_t version = kSummaryVersion;
  core::eventlog::LogCheckpoint log;
  core::eventlog::SessionRecovery recovery;
  StoredWork work;
  std::optional<std::string> last_agent_message;
};
QZ_JSON_RECORD(Summary, (version, log, recovery, work, last_agent_message))

// The stored summary of `session_dir` for the chat in `workspace`, or none: no file, unreadable (logged at
// debug level), another version or another workspace.
std::optional<Summary> read_summary(const std::filesystem::path& session_dir, const std::filesystem::path& workspace);

// Replaces `boot.json` in `session_dir` (owner-only, by rename).
Result<void> write_file(const std::filesystem::path& session_dir, const Summary& summary);

// Extends the stored summary by the events logged up to `checkpoint`, or rebuilds it from the start of the
// log when the stored one cannot be extended, and writes it. Failures are logged at debug level only: the
// next start-up then reads more of the log.
void refresh(const std::filesystem::path& session_dir, const std::filesystem::path& workspace,
             const std::string& session_id, const core::eventlog::LogCheckpoint& checkpoint);
// The same, failing with the reason instead of logging it.
Result<void> try_refresh(const std::filesystem::path& session_dir, const std::filesystem::path& workspace,
                         const core::eventlog::LogCheckpoint& checkpoint);

}  // namespace qz::engine::boot
