/*
 * Hands item and diff presentation to the item_presentation functions and keeps a chat's boot
 * summary up to date by two routes: a refresh from the log up to a checkpoint, and a write of an
 * already folded summary that can fall back to that refresh. Failures are logged at debug level
 * and do not reach the caller as errors.
 */
#include "daemon/engine/neighbours/presentation.hpp"

#include "daemon/engine/base/log_targets.hpp"
#include "daemon/engine/boot/summary.hpp"
#include "daemon/engine/presentation/items.hpp"
#include "support/log.hpp"

namespace qz::engine {

namespace {

void not_refreshed(const std::string& session_id, const Error& e) {
  auto error = e.to_string();
  log::debug(targets::kBoot, "boot summary not refreshed", {log::kv("session", session_id), log::kv("error", error)});
}

}  // namespace

void PresentationPort::present_item(protocol::items::ItemPayload& item) { item_presentation::normalize_item(item); }

void PresentationPort::present_diff(protocol::items::UnifiedDiff& diff, std::string_view path) {
  item_presentation::normalize_diff(diff, path);
}

std::optional<SummaryCarry::Folded> PresentationPort::refresh_boot_summary(
    const std::filesystem::path& session_dir, const std::string& workspace, const std::string& session_id,
    const core::eventlog::LogCheckpoint& checkpoint) {
  auto written = boot::refresh_to(session_dir, workspace, checkpoint);
  if (!written.ok()) {
    not_refreshed(session_id, written.error());
    return std::nullopt;
  }
  // What the next refresh would read back: the work record as the file gives it.
  return SummaryCarry::Folded{written->log, std::move(written->recovery), std::move(written->work).to_work(),
                              std::move(written->last_agent_message)};
}

bool PresentationPort::write_boot_summary(const std::filesystem::path& session_dir, const std::string& workspace,
                                          const std::string& session_id, SummaryCarry::Folded folded) {
  const boot::Summary summary{boot::kSummaryVersion, folded.log, std::move(folded.recovery),
                              boot::StoredWork::of(folded.work), std::move(folded.last_agent_message)};
  auto written = boot::write_folded(session_dir, workspace, summary);
  if (!written.ok()) not_refreshed(session_id, written.error());
  // There are three outcomes: an error is only logged and still answers true, a true value means
  // the summary was written, and a false value alone goes on to the refresh.
  if (!written.ok() || *written) return true;
  // The refresh goes to the same log position the carry had reached; its own failure is logged too
  // and the answer stays false.
  if (auto refreshed = boot::refresh_to(session_dir, workspace, summary.log); !refreshed.ok())
    not_refreshed(session_id, refreshed.error());
  return false;
}

}  // namespace qz::engine
