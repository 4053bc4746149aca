#pragma once
// Row records of the database handle.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/review.hpp"

namespace qz::core::db {

struct WorkspaceRow {
  std::string id;
  std::string host_id;
  std::string path;
  std::optional<std::string> label;
  std::optional<std::int64_t> hidden_at;
  bool operator==(const WorkspaceRow&) const = default;
};

// The five fields of a worktree that its row stores. The worktree manager's own record converts to this.
struct WorktreeFields {
  std::string id;
  std::string branch;
  std::filesystem::path path;  // stored as text, invalid UTF-8 replaced by U+FFFD
  std::string base_ref;
  std::string status;  // "active", "dirty" or "missing"
};

struct PortBlock {
  std::string path;
  std::uint16_t base = 0;
  std::uint16_t size = 0;
  bool operator==(const PortBlock&) const = default;
};

struct TaskRow {
  std::string id;
  std::string workspace_id;
  std::optional<std::string> worktree_id;
  std::optional<std::string> worktree_path;
  std::optional<std::string> branch;
  std::string status;
  std::string spec;
  std::int64_t created_at = 0;
  std::int64_t updated_at = 0;  // a NULL column reads as created_at
  std::optional<std::string> last_error;
  std::int64_t retries = 0;
  bool operator==(const TaskRow&) const = default;
};

// A task row read in place: its texts view the statement's current row, valid during one visit only.
struct TaskRowView {
  std::string_view id;
  std::string_view workspace_id;
  std::optional<std::string_view> worktree_id;
  std::optional<std::string_view> worktree_path;
  std::optional<std::string_view> branch;
  std::string_view status;
  std::string_view spec;
  std::int64_t created_at = 0;
  std::int64_t updated_at = 0;  // a NULL column reads as created_at
  std::optional<std::string_view> last_error;
  std::int64_t retries = 0;
};

struct TaskEventRow {
  std::string id;
  std::string task_id;
  std::string kind;
  std::int64_t at = 0;
  std::optional<std::string> detail;
  bool operator==(const TaskEventRow&) const = default;
};

struct ProcessRow {
  std::string session_id;
  std::int32_t pid = 0;
  std::int32_t pgid = 0;
  std::string argv_hash;
  std::int64_t started_at = 0;  // whole seconds since the Unix epoch
  bool operator==(const ProcessRow&) const = default;
};

struct PushDeviceRow {
  std::string device_id;
  std::string platform;
  std::string grant;
  std::string label;
  std::string host_id;
  std::string source;  // "direct" or "account"
  std::vector<std::uint8_t> pubkey;
  bool muted = false;
  std::int64_t created_at = 0;
  bool operator==(const PushDeviceRow&) const = default;
};

// A review delivery as read back; `result` is absent until the delivery is accepted.
struct ReviewDelivery {
  std::int64_t reviewed_seq = 0;
  std::string content;
  std::optional<protocol::review::ReviewSendResult> result;
  bool operator==(const ReviewDelivery&) const = default;
};

}  // namespace qz::core::db
