#include "daemon/engine/boot/summary.hpp"

#include <fmt/format.h>

#include "core/eventlog/log.hpp"
#include "daemon/collab/agent_message.hpp"
#include "support/log.hpp"
#include "sys/fs.hpp"

namespace qz::engine::boot {

namespace fs = std::filesystem;
namespace ce = core::eventlog;

namespace {

constexpr std::string_view kTarget = "qz::engine::boot";

// Redundant and trailing separators do not make two paths differ.
fs::path normal(const fs::path& p) {
  fs::path n = p.lexically_normal();
  if (!n.has_filename() && n.has_parent_path() && n != n.root_path()) n = n.parent_path();
  return n;
}

}  // namespace

StoredWork StoredWork::of(const checkouts::SessionWork& work) {
  StoredWork s;
  s.workspace = work.folder;
  for (const auto& [folder, paths] : work.changed) s.changed[folder].assign(paths.begin(), paths.end());
  s.worktrees_created.assign(work.worktrees_created.begin(), work.worktrees_created.end());
  s.worktrees_removed.assign(work.worktrees_removed.begin(), work.worktrees_removed.end());
  s.last_change_seq = work.last_change_seq;
  s.last_change_ms = work.last_change_ms;
  return s;
}

checkouts::SessionWork StoredWork::to_work() const {
  auto w = checkouts::SessionWork::for_folder(workspace);
  for (const auto& [folder, paths] : changed) w.changed[folder].insert(paths.begin(), paths.end());
  w.worktrees_created.insert(worktrees_created.begin(), worktrees_created.end());
  w.worktrees_removed.insert(worktrees_removed.begin(), worktrees_removed.end());
  w.last_change_seq = last_change_seq;
  w.last_change_ms = last_change_ms;
  return w;
}

std::optional<Summary> read_summary(const fs::path& session_dir, const fs::path& workspace) {
  auto text = sys::read_file(session_dir / kSummaryFile);
  if (!text.ok()) return std::nullopt;
  auto summary = json::from_text<Summary>(*text);
  if (!summary.ok()) {
    auto dir = session_dir.string();
    auto error = summary.error().to_string();
    log::debug(kTarget, "unreadable boot summary", {log::kv("dir", dir), log::kv("error", error)});
    return std::nullopt;
  }
  if (summary->version != kSummaryVersion) return std::nullopt;
  if (normal(summary->work.workspace) != normal(workspace)) return std::nullopt;
  return std::move(*summary);
}

Result<void> write_file(const fs::path& session_dir, const Summary& summary) {
  std::string text = json::to_text(summary);
  return sys::write_private(session_dir / kSummaryFile, text).context("writing " + (session_dir / kSummaryFile).string());
}

Result<void> try_refresh(const fs::path& session_dir, const fs::path& workspace, const ce::LogCheckpoint& checkpoint) {
  Summary base;
  base.work = StoredWork::of(checkouts::SessionWork::for_folder(workspace.string()));
  if (auto stored = read_summary(session_dir, workspace);
      stored && stored->log.last_seq <= checkpoint.last_seq && stored->log.events_len <= checkpoint.events_len)
    base = std::move(*stored);

  auto read = ce::EventLog::read_range(session_dir / "events.jsonl", base.log.events_len, checkpoint.events_len);
  if (!read.ok()) return Error(read.error()).context("reading the log tail for the boot summary");
  std::vector<ce::Event> events;
  events.reserve(read->size());
  for (auto& e : *read)
    if (e.seq != 0) events.push_back(std::move(e));

  bool runs = true;
  if (events.empty()) {
    runs = base.log.last_seq == checkpoint.last_seq;
  } else {
    runs = events.front().seq > base.log.last_seq && events.back().seq == checkpoint.last_seq;
    for (std::size_t i = 1; runs && i < events.size(); ++i) runs = events[i].seq > events[i - 1].seq;
  }
  if (!runs)
    return Error(ErrorKind::parse, fmt::format("log tail {}..{} doesn't run from seq {} to {}", base.log.events_len,
                                               checkpoint.events_len, base.log.last_seq, checkpoint.last_seq));

  if (!events.empty()) {
    base.recovery = ce::EventLog::recovery_resume(std::move(base.recovery), events);
    auto work = base.work.to_work();
    for (const auto& e : events) work.fold(e);
    base.work = StoredWork::of(work);
    for (auto it = events.rbegin(); it != events.rend(); ++it)
      if (auto text = collab::agent_message_text(*it)) {
        base.last_agent_message = std::move(*text);
        break;
      }
  }
  base.version = kSummaryVersion;
  base.log = checkpoint;
  return write_file(session_dir, base);
}

void refresh(const fs::path& session_dir, const fs::path& workspace, const std::string& session_id,
             const ce::LogCheckpoint& checkpoint) {
  if (auto r = try_refresh(session_dir, workspace, checkpoint); !r.ok()) {
    auto error = r.error().to_string();
    log::debug(kTarget, "boot summary not refreshed", {log::kv("session", session_id), log::kv("error", error)});
  }
}

}  // namespace qz::engine::boot
