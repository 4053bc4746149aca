#pragma once
// The two pieces of shared state through which the daemon, the detached updater and the daemon that comes
// up afterwards agree on an update: the status record update-status.json in the data dir, and the update
// lock bin/.update.lock. Every call blocks on file I/O.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "protocol/gateway.hpp"
#include "support/error.hpp"
#include "support/json/record.hpp"
#include "sys/fd.hpp"

namespace qz::update_status {

using State = protocol::gateway::GatewayUpdateState;

struct Record {
  State state = State::running;
  std::string target_version;
  std::optional<std::string> message;
  std::optional<std::uint32_t> pid;  // the updater that claimed the attempt
  std::uint64_t started_at_ms = 0;
  std::optional<std::uint64_t> finished_at_ms;
  bool operator==(const Record&) const = default;
};
QZ_JSON_RECORD(Record, (state, target_version, message, pid, started_at_ms, finished_at_ms))

inline constexpr std::string_view kFile = "update-status.json";
// A running record nobody claimed for longer than this is stale.
inline constexpr std::uint64_t kUnclaimedMs = 120000;

// The record, or none when the file is missing or does not read.
std::optional<Record> read(const std::filesystem::path& data_dir);
// Replaces the record: owner-only temporary file ".update-status.json.{pid}", then a rename.
Result<void> write(const std::filesystem::path& data_dir, const Record& record);
// Completes the current record as succeeded or failed with `message`; nothing without a record. Write
// failures are ignored.
void finish(const std::filesystem::path& data_dir, bool success, const std::string& message);
// The record as it should be reported: a running record whose updater is gone (or that nobody claimed in
// time) is completed as failed, and written back. `now_ms`: the wall clock.
std::optional<Record> current(const std::filesystem::path& data_dir, std::uint64_t now_ms);
std::optional<Record> current(const std::filesystem::path& data_dir);
bool running(const std::filesystem::path& data_dir);

// Whether a process with this id exists (another user's counts); 0 and ids beyond 2^31-1 never do.
bool process_alive(std::uint64_t pid);

}  // namespace qz::update_status

namespace qz::update {

// Opens (creating) the lock file for reading and writing, close-on-exec, without locking it.
Result<sys::Fd> open_lock_file(const std::filesystem::path& path);
// Whether another open file holds the update lock of `data_dir`; every failure answers false.
bool lock_held(const std::filesystem::path& data_dir);

}  // namespace qz::update
