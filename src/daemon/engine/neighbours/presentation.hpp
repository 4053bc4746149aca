#pragma once
// What clients receive of a chat beside its log: the presented copies of items and file-write diffs, and
// the boot summary. Default: the daemon's own presentation and summary.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/eventlog/log.hpp"
#include "daemon/engine/base/summary_carry.hpp"
#include "protocol/items.hpp"

namespace qz::engine {

class PresentationPort {
 public:
  virtual ~PresentationPort() = default;
  // The copies of items and file-write diffs that clients receive (live, replayed and in snapshots).
  virtual void present_item(protocol::items::ItemPayload& item);
  virtual void present_diff(protocol::items::UnifiedDiff& diff, std::string_view path);
  // Extends the chat's boot summary to `checkpoint` from the log; answers what it wrote (none: nothing).
  // Runs on the blocking pool.
  virtual std::optional<SummaryCarry::Folded> refresh_boot_summary(const std::filesystem::path& session_dir,
                                                                   const std::string& workspace,
                                                                   const std::string& session_id,
                                                                   const core::eventlog::LogCheckpoint& checkpoint);
  // Writes the chat's boot summary as its carry folded it. False: it could not be written as it was (a
  // path that is not UTF-8, another workspace), so it was refreshed from the log instead and the carry
  // goes cold. Runs on the blocking pool.
  virtual bool write_boot_summary(const std::filesystem::path& session_dir, const std::string& workspace,
                                  const std::string& session_id, SummaryCarry::Folded folded);
};

}  // namespace qz::engine
