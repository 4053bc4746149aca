#include "daemon/engine/services.hpp"

#include <fmt/format.h>

#include "adapters/agents/def.hpp"
#include "daemon/engine/boot/summary.hpp"
#include "daemon/presentation/items.hpp"
#include "support/log.hpp"
#include "support/rt/rt.hpp"

namespace qz::engine {

// The refusal travels as an error in the result, not as an exception, so callers have to test it
// before using a grant. The environment pairs are ignored.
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

// Hands out a reference to a member, so it must not be used after this object is gone.
turns::ChatReferenceAccess& Services::chat_access() { return no_collab_; }

void Services::resume_reception(const std::string&) {}

void Services::pause_reception(const std::string&) {}

void Services::refresh_models(const std::string&) {}

// The id is always returned exactly as asked for. Description and notes are filled only for an
// agent with a registry entry, and the subscription link only when the definition has one.
protocol::agents::AgentInfo Services::agent_info(std::string_view agent_id) {
  protocol::agents::AgentInfo info;
  info.id = std::string(agent_id);
  if (const auto* def = adapters::agents::find(agent_id)) {
    info.display_name = std::string(def->display_name);
    if (const auto* reg = def->registry()) {
      info.description = std::string(reg->description);
      info.notes = std::string(reg->notes);
    }
    if (def->subscription_url) info.subscription_url = std::string(*def->subscription_url);
  } else {
    // An agent missing from the table is still presentable: "acp:foo" keeps that as its id and is
    // shown as "foo".
    std::string_view shown = agent_id;
    if (shown.starts_with("acp:")) shown.remove_prefix(4);
    info.display_name = std::string(shown);
  }
  return info;
}

rt::awaitable<void> Services::end_chat_terminals(std::string) { co_return; }

void Services::forget_setup(const std::string&) {}

// Deletes nothing and logs one warning for each worktree left behind. The save flag has no effect,
// because no worktree is removed and so no uncommitted changes are at stake.
rt::awaitable<void> Services::teardown_owned_worktrees(protocol::session::SessionMeta meta,
                                                       std::optional<checkouts::SessionWork> work, bool) {
  if (!work || work->worktrees_created.empty()) co_return;
  for (const auto& path : work->worktrees_created)
    log::warn("qz::engine::sessions", "worktree kept: worktrees are not managed on this gateway",
              {log::kv("session", meta.id), log::kv("worktree", path)});
}

rt::awaitable<void> Services::collab_chat_gone(std::string, bool) { co_return; }

rt::awaitable<void> Services::stop_runtimes() { co_return; }

rt::awaitable<void> Services::close_peers() { co_return; }

}  // namespace qz::engine
