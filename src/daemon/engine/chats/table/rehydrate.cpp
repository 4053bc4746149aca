// Start-up: every stored, unarchived chat comes back into the session table, idle and without a harness
// (it is resumed on demand). Chat folders are loaded on a few scoped threads, the first ones while the rows
// of the others are still being read, each chat built on the thread that loaded it; everything that touches
// the shared tables runs on the caller's thread afterwards, in the database's order.

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <optional>

#include "core/paths.hpp"
#include "daemon/engine/base/chat.hpp"
#include "daemon/engine/base/log_targets.hpp"
#include "daemon/engine/base/usage.hpp"
#include "daemon/engine/boot/load.hpp"
#include "daemon/engine/boot/open_turn.hpp"
#include "daemon/engine/boot/summary.hpp"
#include "daemon/engine/chats/table/table.hpp"
#include "support/log.hpp"
#include "support/rt/runtime.hpp"
#include "support/rt/task.hpp"
#include "sys/fs.hpp"

namespace qz::engine {

namespace {

// One chat as its loader left it: built and settled, not yet in any table.
struct Rehydrated {
  SessionPtr session;
  std::vector<protocol::approvals::ApprovalRequest> pending;
  std::optional<Error> error;  // the chat is skipped
  std::string id;              // of a skipped chat whose record was moved out already
  bool as_listed = false;      // its settled record leaves its rows as they are stored
};

// The chat as its folder and its row give it: the record settled against the log (the log's settings, its
// seq, an open turn ended), its usage history taken in, built into a chat that holds nothing yet. The record
// moves into the chat, where it stays in the allocation the listing read it into.
Rehydrated settle(const rt::Executor& ex, std::unique_ptr<protocol::session::SessionMeta> record, boot::Loaded loaded,
                  const std::map<std::string, core::db::UsageTotals>& history) {
  protocol::session::SessionMeta& meta = *record;
  auto& rec = loaded.recovery;
  // The row is written after the event: the log's settings are the newer ones.
  rec.settings.apply_to(meta);
  // A seq the row holds and the file lost (a power cut after the row's write) may have reached
  // subscribers: numbering goes on above it, so a client can tell the gap from a repeat.
  meta.last_seq = std::max(meta.last_seq, rec.event_seq);
  loaded.log->continue_after(meta.last_seq);
  // A turn the previous daemon stopped in ends now; its harness died with that daemon.
  boot::end_open_turn(meta.id, loaded);
  meta.last_seq = std::max(meta.last_seq, rec.event_seq);
  meta.last_activity_ms = std::max(meta.created_at_ms, rec.last_at_ms);
  meta.last_prompt_ms = std::max(meta.created_at_ms, rec.last_prompt_at_ms);
  meta.attention_seq = rec.attention_seq;
  meta.pending_approvals = 0;
  meta.state = protocol::ids::SessionState::idle;

  std::optional<core::db::UsageTotals> totals;
  if (auto found = history.find(meta.id); found != history.end()) {
    totals = found->second;
    protocol::events::UsageInfo usage = meta.usage.value_or(protocol::events::UsageInfo{});
    limits::apply_spent(usage, *totals);
    meta.usage = std::move(usage);
  }
  auto session = std::make_shared<DaemonSession>(ex, std::move(record), std::move(loaded.log), std::move(loaded.work));
  session->know_agent_message(std::move(loaded.last_agent_message));
  session->last_event_ms.store(core::now_ms());
  session->start_usage_totals(std::move(totals));
  Rehydrated out;
  out.session = std::move(session);
  out.pending = std::move(rec.pending);
  return out;
}

// A chat's summary to create where none is (its id, the text); one written meanwhile (a turn end's) is
// newer and stays. Kept as few bytes as it can be until written: the start's memory holds them all.
using LaterSummary = std::pair<std::string, std::string>;

void create_summaries(const std::filesystem::path& data_dir, const std::vector<LaterSummary>& later) {
  for (const auto& [id, text] : later) {
    const std::filesystem::path folder = engine::session_dir(data_dir, id);
    auto r = boot::create_file(folder, text);
    // A chat deleted meanwhile took its folder along.
    if (!r.ok() && r.error().os_error() != ENOENT) {
      auto dir = folder.string();
      auto error = r.error().to_string();
      log::warn(targets::kBoot, "writing boot summary failed", {log::kv("dir", dir), log::kv("error", error)});
    }
  }
}

}  // namespace

Result<void> ChatTable::rehydrate(NewSummaries new_summaries) {
  // Without its workspace rows a start-up would list chats of hidden workspaces and drop their labels;
  // the failure stops it instead, before anything is loaded or written.
  QZ_TRY_VOID(workspaces_->load());

  // The usage history first: each loader settles its chat with it while later rows are still being read.
  std::map<std::string, core::db::UsageTotals> history;
  if (auto h = usage_->usage_by_session(); h.ok()) {
    history = std::move(*h);
  } else {
    auto error = h.error().to_string();
    log::warn(targets::kSessions, "reading chats' usage history failed", {log::kv("error", error)});
  }
  const auto started = std::chrono::steady_clock::now();

  // Filled in the order the rows are read, up to the count read first; archived chats stay out.
  std::vector<std::unique_ptr<protocol::session::SessionMeta>> stored;
  std::vector<std::uint64_t> created;    // each chat's creation time: the chats enter the tables in that order
  std::vector<std::string> listed_rows;  // each chat's row as listed, until its loader compared it
  std::vector<Rehydrated> chats;         // each loader settles its chat's record and builds the chat
  std::atomic<std::uint64_t> from_summary = 0, full_parse = 0;
  const bool later = new_summaries == NewSummaries::after_return;
  std::vector<std::string> summaries;  // texts to write, by index
  std::size_t listed = 0;
  bool overflow = false;
  Result<void> read = ok();
  boot::Feed feed;
  auto list = [&](const boot::StartLoaders& start) {
    auto sized = [&](std::size_t rows) {
      stored.resize(rows);
      created.resize(rows);
      listed_rows.resize(rows);
      chats.resize(rows);
      if (later) summaries.resize(rows);
      start(rows);
    };
    auto take_row = [&](std::unique_ptr<protocol::session::SessionMeta> m, std::string row) {
      if (m->archived) return;
      if (listed == stored.size()) {
        overflow = true;  // more rows than the count of the same transaction said: refused, not cut short
        return;
      }
      created[listed] = m->created_at_ms;
      listed_rows[listed] = std::move(row);
      stored[listed] = std::move(m);
      // In chunks: a waiting loader wakes once a chunk, not once a row.
      if (++listed % 64 == 0) feed.publish(listed);
    };
    read = db_->each_session_record(sized, take_row);
    feed.publish(listed);
  };
  // Every chat's files are opened by their names within it.
  const sys::FolderAt sessions_folder(sessions_dir(data_dir_));
  auto item = [&](std::size_t i) {
    return boot::WorkItem{session_dir(stored[i]->id), expand_tilde(stored[i]->workspace_path), later, &sessions_folder};
  };
  auto take = [&](std::size_t i, Result<boot::Loaded> result) {
    Rehydrated& out = chats[i];
    if (!result.ok()) {
      out.error = std::move(result).error();
      return;
    }
    // The record moves into the chat: its id is kept for the log line of a chat that fails on the way.
    std::string id = stored[i]->id;
    try {
      if (result->summary_later) summaries[i] = std::move(*result->summary_later);
      ++(result->full_parse ? full_parse : from_summary);
      out = settle(ex_, std::move(stored[i]), std::move(*result), history);
      // Compared here, on the loaders, so that writing the rows afterwards reads none of them again.
      out.session->read_meta([&](const protocol::session::SessionMeta& m) {
        out.as_listed = core::db::SessionStore::as_listed(m, listed_rows[i]);
      });
      std::string().swap(listed_rows[i]);
    } catch (const std::exception& e) {
      out.session.reset();
      out.error = Error(ErrorKind::other, std::string("loading the chat failed: ") + e.what());
      out.id = std::move(id);
    }
  };
  boot::load_fed(feed, rt::usable_cores(), list, item, take);
  // What was loaded goes with the chats' objects; nothing of it entered a table or the database.
  QZ_TRY_VOID(read);
  if (overflow) return Error(ErrorKind::other, "the chats' rows changed while they were read");

  // The database's order, oldest first.
  std::vector<std::size_t> order(listed);
  for (std::size_t i = 0; i < listed; ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return created[a] < created[b]; });

  std::uint64_t skipped = 0;
  std::vector<const protocol::session::SessionMeta*> rows;
  rows.reserve(listed);
  const auto unchanged = std::make_unique<bool[]>(listed);
  for (const std::size_t i : order) {
    auto& chat = chats[i];
    if (!chat.session) {
      const std::string& id = stored[i] ? stored[i]->id : chat.id;
      auto dir = session_dir(id).string();
      auto error = chat.error ? chat.error->to_string() : std::string("not loaded");
      log::error(targets::kSessions, "skipping session at boot: its event log can't be opened",
                 {log::kv("session", id), log::kv("dir", dir), log::kv("error", error)});
      ++skipped;
      continue;
    }
    // Nobody else holds the chat yet: its record stays where it is while the rows are written.
    unchanged[rows.size()] = chat.as_listed;
    rows.push_back(chat.session->read_meta([](const protocol::session::SessionMeta& m) { return &m; }));
  }
  // Every row is written in one transaction before any chat enters the table: one commit instead of one
  // per chat. Nothing wrote them since they were listed: those the loaders found unchanged are not read again.
  QZ_TRY_VOID(db_->upsert_each(rows, std::span<const bool>(unchanged.get(), rows.size())));

  auto writes = std::make_shared<std::vector<LaterSummary>>();
  std::vector<std::pair<std::string, SessionPtr>> loaded;
  loaded.reserve(rows.size());
  // Chats of one folder mostly follow each other: the folder seeded just before is not looked up again.
  // (The records stay where they are, unshared, until the loop is through.)
  const protocol::session::SessionMeta* seeded = nullptr;
  for (const std::size_t i : order) {
    auto& chat = chats[i];
    if (!chat.session) continue;
    // Their harness died with the previous daemon: listed, never answered.
    approvals_->recovered(chat.pending);
    std::string id;
    chat.session->read_meta([&](const protocol::session::SessionMeta& m) {
      if (!seeded || m.host_id != seeded->host_id || m.workspace_path != seeded->workspace_path)
        workspaces_->seed(m.host_id, m.workspace_path);
      seeded = &m;
      id = m.id;
    });
    if (later && !summaries[i].empty()) writes->emplace_back(id, std::move(summaries[i]));
    loaded.emplace_back(std::move(id), std::move(chat.session));
  }
  sessions_->put_each(std::move(loaded));
  if (!writes->empty())
    summary_writes_.spawn(ex_, [writes, data_dir = data_dir_]() -> rt::awaitable<void> {
      auto writing = rt::spawn_blocking([writes, data_dir] { create_summaries(data_dir, *writes); });
      co_await std::move(writing);
    });

  const auto elapsed =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
  log::info(targets::kSessions, "rehydrated sessions",
            {log::kv("from_summary", from_summary.load()), log::kv("full_parse", full_parse.load()),
             log::kv("skipped", skipped), log::kv("elapsed_ms", elapsed)});
  return ok();
}

rt::awaitable<void> ChatTable::summaries_written() {
  auto draining = summary_writes_.idle();
  co_await std::move(draining);
}

}  // namespace qz::engine
