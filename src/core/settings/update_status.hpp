#pragma once
// update-status.json in the data dir: the latest self-update, shared with the separate updater process.
// It is only ever replaced by a rename, so a reader sees the old record or the new one, and each writer
// uses its own temporary name.
//
// Blocking: every call reads or writes files.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "protocol/gateway.hpp"
#include "support/error.hpp"
#include "support/json/record.hpp"

namespace qz::core::settings::update_status {

struct Record {
  protocol::gateway::GatewayUpdateState state = protocol::gateway::GatewayUpdateState::running;
  std::string target_version;
  std::optional<std::string> message;  // the outcome, or why it was marked failed
  std::optional<std::uint32_t> pid;    // the updater's, once it wrote it
  std::uint64_t started_at_ms = 0;
  std::optional<std::uint64_t> finished_at_ms;
  bool operator==(const Record&) const = default;
};
QZ_JSON_RECORD(Record, (state, target_version, message, pid, started_at_ms, finished_at_ms))

// The current record; none when the file is missing, unreadable, not UTF-8 or not a record.
std::optional<Record> read(const std::filesystem::path& data_dir);
// Replaces the file through ".update-status.json." and this process's id; the error of the failing step.
Result<void> write(const std::filesystem::path& data_dir, const Record& record);

// The answer of `gateway.update_status` from the current record (none: state "none") and the last lines
// of logs/update.log (none when it cannot be read).
protocol::gateway::GatewayUpdateStatus status(const std::filesystem::path& data_dir,
                                              const std::optional<Record>& record);

}  // namespace qz::core::settings::update_status
