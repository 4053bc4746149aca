#pragma once
// Loading one chat's folder at start-up: its event log opened for appends, and what folding the log gives
// (recovery values, work record, last agent message). Writes a fresh boot summary after a full parse.
//
// Blocking (reads the whole log, syncs repairs): run it on plain threads. Touches no engine table.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "core/eventlog/log.hpp"
#include "daemon/checkouts/work.hpp"
#include "support/error.hpp"

namespace qz::engine::boot {

struct Loaded {
  std::shared_ptr<core::eventlog::EventLog> log;
  core::eventlog::SessionRecovery recovery;
  checkouts::SessionWork work;
  std::optional<std::string> last_agent_message;
  bool full_parse = true;  // false: the boot summary was applied
};

// Fails only when the chat's event log cannot be opened.
Result<Loaded> load(const std::filesystem::path& session_dir, const std::filesystem::path& workspace);

}  // namespace qz::engine::boot
