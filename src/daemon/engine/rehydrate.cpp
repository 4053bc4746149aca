// Start-up: every stored, unarchived chat comes back into the session table, idle and without a harness
// (it is resumed on demand). Chat folders are loaded on a few scoped threads; everything that touches the
// engine's tables runs on the caller's thread afterwards, in the database's order.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

#include "core/paths.hpp"
#include "daemon/engine/boot/load.hpp"
#include "daemon/engine/engine.hpp"
#include "daemon/engine/log_targets.hpp"
#include "support/log.hpp"
#include "support/rt/runtime.hpp"

namespace qz::engine {

Result<void> Engine::rehydrate() {
  // Without its workspace rows a start-up would list chats of hidden workspaces and drop their labels;
  // the failure stops it instead, before anything is loaded or written.
  QZ_TRY_VOID(load_workspaces());

  QZ_TRY(auto stored, db->list_sessions());
  std::erase_if(stored, [](const protocol::session::SessionMeta& m) { return m.archived; });
  const auto started = std::chrono::steady_clock::now();

  std::vector<boot::WorkItem> items;
  items.reserve(stored.size());
  for (const auto& m : stored) items.push_back({session_dir(m.id), expand_tilde(m.workspace_path)});

  std::vector<boot::ResultSlot> slots(items.size());
  std::atomic<std::size_t> next{0};
  const std::size_t threads = std::max<std::size_t>(1, std::min(items.size(), rt::usable_cores()));
  {
    std::vector<std::jthread> loaders;
    loaders.reserve(threads);
    for (std::size_t t = 0; t < threads; ++t)
      loaders.emplace_back([&] { boot::run_loader(next, items, slots); });
  }

  std::map<std::string, core::db::UsageTotals> history;
  if (auto h = db->usage_by_session(); h.ok()) {
    history = std::move(*h);
  } else {
    auto error = h.error().to_string();
    log::warn(targets::kSessions, "reading chats' usage history failed", {log::kv("error", error)});
  }

  // Every row is written in one transaction before any chat enters the table: one commit instead of one
  // per chat. The records are settled in place (a skipped chat's slot is closed up) and each goes into its
  // chat from there: a record is large, and every fresh copy costs page faults at start-up.
  std::vector<std::size_t> from;  // the slot of each kept record
  std::vector<std::optional<core::db::UsageTotals>> spent;
  from.reserve(stored.size());
  spent.reserve(stored.size());
  std::uint64_t from_summary = 0, full_parse = 0, skipped = 0;
  std::size_t n_kept = 0;
  for (std::size_t i = 0; i < stored.size(); ++i) {
    auto& result = *slots[i].result;
    if (!result.ok()) {
      auto dir = items[i].dir.string();
      auto error = result.error().to_string();
      log::error(targets::kSessions, "skipping session at boot: its event log can't be opened",
                 {log::kv("session", stored[i].id), log::kv("dir", dir), log::kv("error", error)});
      ++skipped;
      continue;
    }
    if (n_kept != i) stored[n_kept] = std::move(stored[i]);
    auto& meta = stored[n_kept++];
    boot::Loaded& loaded = *result;
    ++(loaded.full_parse ? full_parse : from_summary);

    const auto& rec = loaded.recovery;
    // The row is written after the event: the log's settings are the newer ones.
    rec.settings.apply_to(meta);
    // A seq handed out by an append the disk refused reached subscribers and the row, never the file:
    // numbering goes on above it, so a client can tell the gap from a repeat.
    meta.last_seq = std::max(meta.last_seq, rec.event_seq);
    loaded.log->continue_after(meta.last_seq);
    meta.last_activity_ms = std::max(meta.created_at_ms, rec.last_at_ms);
    meta.last_prompt_ms = std::max(meta.created_at_ms, rec.last_prompt_at_ms);
    meta.attention_seq = rec.attention_seq;
    meta.pending_approvals = 0;
    meta.state = protocol::ids::SessionState::idle;

    std::optional<core::db::UsageTotals> totals;
    if (auto node = history.extract(meta.id); !node.empty()) {
      totals = std::move(node.mapped());
      protocol::events::UsageInfo usage = meta.usage.value_or(protocol::events::UsageInfo{});
      limits::apply_spent(usage, *totals);
      meta.usage = std::move(usage);
    }
    from.push_back(i);
    spent.push_back(std::move(totals));
  }
  stored.erase(stored.begin() + static_cast<std::ptrdiff_t>(n_kept), stored.end());
  QZ_TRY_VOID(db->upsert_sessions(stored));

  for (std::size_t k = 0; k < stored.size(); ++k) {
    auto& meta = stored[k];
    boot::Loaded& loaded = **slots[from[k]].result;
    // Their harness died with the previous daemon: listed, never answered.
    for (const auto& request : loaded.recovery.pending) approvals_.put_orphaned(request);
    seed_workspace(meta.host_id, meta.workspace_path);

    const std::string id = meta.id;
    auto session = std::make_shared<DaemonSession>(std::move(meta), std::move(loaded.log), std::move(loaded.work));
    session->know_agent_message(std::move(loaded.last_agent_message));
    session->last_event_ms.store(core::now_ms());
    session->with_usage([&](auto&, std::optional<core::db::UsageTotals>& kept) { kept = std::move(spent[k]); });
    table_.put(id, std::move(session));
  }

  const auto elapsed =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
  log::info(targets::kSessions, "rehydrated sessions",
            {log::kv("from_summary", from_summary), log::kv("full_parse", full_parse), log::kv("skipped", skipped),
             log::kv("elapsed_ms", elapsed)});
  return ok();
}

}  // namespace qz::engine
