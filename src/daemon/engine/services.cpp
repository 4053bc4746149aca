#include "daemon/engine/services.hpp"

#include <fmt/format.h>

#include "support/log.hpp"

namespace qz::engine {

rt::awaitable<Result<AdapterGrant>> Services::adapter_for(protocol::ids::Harness harness, EnvPairs) {
  co_return Error(ErrorKind::unavailable,
                  fmt::format("no adapter for {} is available on this gateway", protocol::ids::harness_name(harness)));
}

void Services::push_on_event(const std::string&, const protocol::events::EventPayload&, std::uint64_t, std::uint64_t) {}

void Services::delivery_kick(const std::string&) {}

rt::awaitable<Result<void>> Services::wait_setup(std::string) { co_return ok(); }

void Services::refresh_boot_summary(const std::filesystem::path& session_dir, const std::string&, const std::string&,
                                    const core::eventlog::LogCheckpoint&) {
  auto dir = session_dir.string();
  log::debug("qz::engine::boot", "boot summary not written: no summary writer on this gateway", {log::kv("dir", dir)});
}

void Services::present_item(protocol::items::ItemPayload&) {}
void Services::present_diff(protocol::items::UnifiedDiff&, std::string_view) {}

}  // namespace qz::engine
