#include "daemon/engine/neighbours/presentation.hpp"

#include "daemon/engine/boot/summary.hpp"
#include "daemon/engine/presentation/items.hpp"

namespace qz::engine {

void PresentationPort::present_item(protocol::items::ItemPayload& item) { item_presentation::normalize_item(item); }

void PresentationPort::present_diff(protocol::items::UnifiedDiff& diff, std::string_view path) {
  item_presentation::normalize_diff(diff, path);
}

void PresentationPort::refresh_boot_summary(const std::filesystem::path& session_dir, const std::string& workspace,
                                            const std::string& session_id,
                                            const core::eventlog::LogCheckpoint& checkpoint) {
  boot::refresh(session_dir, workspace, session_id, checkpoint);
}

}  // namespace qz::engine
