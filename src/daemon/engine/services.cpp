#include "daemon/engine/services.hpp"

#include <fmt/format.h>

#include "daemon/engine/boot/summary.hpp"
#include "daemon/presentation/items.hpp"
#include "support/log.hpp"

namespace qz::engine {

rt::awaitable<Result<AdapterGrant>> Services::adapter_for(protocol::ids::Harness harness, EnvPairs) {
  co_return Error(ErrorKind::unavailable,
                  fmt::format("no adapter for {} is available on this gateway", protocol::ids::harness_name(harness)));
}

void Services::push_on_event(const std::string&, const protocol::events::EventPayload&, std::uint64_t, std::uint64_t) {}

void Services::delivery_kick(const std::string&) {}

rt::awaitable<Result<void>> Services::wait_setup(std::string) { co_return ok(); }

void Services::refresh_boot_summary(const std::filesystem::path& session_dir, const std::string& workspace,
                                    const std::string& session_id, const core::eventlog::LogCheckpoint& checkpoint) {
  boot::refresh(session_dir, workspace, session_id, checkpoint);
}

void Services::note_account_limits(const std::string&, const std::optional<std::string>&,
                                   const protocol::events::UsageInfo&) {}

void Services::present_item(protocol::items::ItemPayload& item) { item_presentation::normalize_item(item); }
void Services::present_diff(protocol::items::UnifiedDiff& diff, std::string_view path) {
  item_presentation::normalize_diff(diff, path);
}

}  // namespace qz::engine
