#pragma once
// Machine-level records of the gateway's settings screens: the self-update status and keep-awake.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/json/codec.hpp"

namespace qz::protocol::gateway {

// The state of the update status record; "none" when there is none (never written to the file).
enum class GatewayUpdateState { none, running, succeeded, failed };
QZ_JSON_ENUM(GatewayUpdateState, none, running, succeeded, failed)

// The answer of `gateway.update_status`; always all five keys.
struct GatewayUpdateStatus {
  GatewayUpdateState state = GatewayUpdateState::none;
  std::optional<std::string> target_version;
  std::optional<std::string> message;
  std::vector<std::string> log_tail;  // the update log's last lines, oldest first
  std::optional<std::uint64_t> finished_at_ms;
  bool operator==(const GatewayUpdateStatus&) const = default;
};
QZ_JSON_RECORD(GatewayUpdateStatus, (state, target_version, message, log_tail, finished_at_ms))

// The answer of `gateway.update` and `gateway.install_upload`: the updater started, or the version asked
// for is the one running.
enum class GatewayUpdateStart { started, current };
QZ_JSON_ENUM(GatewayUpdateStart, started, current)
struct GatewayUpdateAnswer {
  GatewayUpdateStart status = GatewayUpdateStart::started;
};
QZ_JSON_RECORD(GatewayUpdateAnswer, (status))

// The answer of `gateway.upload_begin`.
struct GatewayUploadBegun {
  std::string upload_id;
};
QZ_JSON_RECORD(GatewayUploadBegun, (upload_id))

// The answer of `gateway.upload_chunk`: the bytes received so far.
struct GatewayUploadProgress {
  std::uint64_t received = 0;
};
QZ_JSON_RECORD(GatewayUploadProgress, (received))

inline constexpr std::size_t kUpdateLogTailLines = 20;

// The last `kUpdateLogTailLines` lines of the update log's bytes, in file order: invalid UTF-8 replaced by
// U+FFFD, lines split at line feeds (a carriage return before one goes with it), no empty line after a
// final line feed.
std::vector<std::string> update_log_tail(std::string_view bytes);

// When the daemon keeps the machine from idle sleep. Stored as its name in a JSON string.
enum class KeepAwakeMode { while_agents_run, always, never };
QZ_JSON_ENUM(KeepAwakeMode, while_agents_run, always, never)

// Always written with all five keys; an absent reason or power source is null.
struct KeepAwakeStatus {
  KeepAwakeMode mode = KeepAwakeMode::while_agents_run;
  bool holding = false;
  std::uint32_t running = 0;          // working agents at the last application
  std::optional<std::string> reason;  // why the last attempt to hold failed
  std::optional<bool> on_battery;     // none: the power source is unknown
  bool operator==(const KeepAwakeStatus&) const = default;
};
QZ_JSON_RECORD(KeepAwakeStatus, (mode, holding, running, reason, on_battery))

}  // namespace qz::protocol::gateway

// Compiled once, in protocol/codecs.cpp.
QZ_JSON_SHARED_CODECS(qz::protocol::gateway::GatewayUpdateState)
QZ_JSON_SHARED_CODECS(qz::protocol::gateway::GatewayUpdateStatus)
QZ_JSON_SHARED_CODECS(qz::protocol::gateway::GatewayUpdateStart)
QZ_JSON_SHARED_CODECS(qz::protocol::gateway::GatewayUpdateAnswer)
QZ_JSON_SHARED_CODECS(qz::protocol::gateway::GatewayUploadBegun)
QZ_JSON_SHARED_CODECS(qz::protocol::gateway::GatewayUploadProgress)
QZ_JSON_SHARED_CODECS(qz::protocol::gateway::KeepAwakeMode)
QZ_JSON_SHARED_CODECS(qz::protocol::gateway::KeepAwakeStatus)
