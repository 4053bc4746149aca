#pragma once
// The transcript part of forking a chat: the source's event log copied into the fork's folder, and what
// folding it gives the fork.
//
// Blocking (reads the whole log, writes a file): run it where blocking is allowed, under the source's
// event lock so that no event is appended while the log is read.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "core/eventlog/fold.hpp"
#include "core/eventlog/log.hpp"
#include "daemon/engine/base/session_work.hpp"
#include "support/error.hpp"

namespace qz::engine::fork {

struct CopiedTranscript {
  core::eventlog::SessionRecovery recovery;  // over every event of the source
  checkouts::SessionWork work;               // a new record for `workspace`, folded with every event
  std::optional<std::string> last_agent_message;
};

// Writes `events.jsonl` in `new_dir` (made with its parents): every event of `source` in order, except the
// approval requests never resolved in it. Fails when the log does not end at `last_seq`, the seq the
// source's record says it is at, or when the folder or the file cannot be written.
Result<CopiedTranscript> copy_transcript(const core::eventlog::EventLog& source, const std::string& workspace,
                                         std::uint64_t last_seq, const std::filesystem::path& new_dir);

}  // namespace qz::engine::fork
