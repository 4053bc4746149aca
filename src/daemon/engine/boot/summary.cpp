/*
 * Keeps the cached summary of a chat's event log: reading it, writing it and extending it. After a
 * full parse the folds are packed together with the log's checkpoint; later refresh_to takes the
 * stored summary as its base, reads only the log between the two checkpoints, folds those events
 * on and writes the result. A summary and its checkpoint therefore have to describe the same point
 * of the log. Whatever makes a stored summary unusable is answered as none, which sends the caller
 * back to the log itself.
 */
#include "daemon/engine/boot/summary.hpp"

#include <cerrno>

#include <fmt/format.h>

#include "core/eventlog/log.hpp"
#include "daemon/engine/base/agent_message.hpp"
#include "daemon/engine/base/file_in.hpp"
#include "daemon/engine/base/log_targets.hpp"
#include "support/log.hpp"
#include "support/text.hpp"
#include "sys/fs.hpp"

namespace qz::engine::boot {

namespace fs = std::filesystem;
namespace ce = core::eventlog;

namespace {

// Redundant and trailing separators do not make two paths differ.
fs::path normal(const fs::path& p) {
  fs::path n = p.lexically_normal();
  // Normalizing keeps one trailing separator, which shows as an empty filename: "/a//b/" becomes
  // "/a/b/", and its parent path is "/a/b". The root has no filename either and must stay as it
  // is.
  if (!n.has_filename() && n.has_parent_path() && n != n.root_path()) n = n.parent_path();
  return n;
}

// Whether every path the work record names is UTF-8: the file keeps paths as JSON strings, and a path
// written lossily would name another file after the next start.
bool utf8_paths(const StoredWork& work) {
  if (!text::is_valid_utf8(work.workspace)) return false;
  for (const auto& [path, at] : work.files.times)
    if (!text::is_valid_utf8(path)) return false;
  for (const auto& f : work.ran_in)
    if (!text::is_valid_utf8(f)) return false;
  for (const auto& f : work.created_worktrees)
    if (!text::is_valid_utf8(f)) return false;
  return true;
}

Result<std::string> text_of(const Summary& summary) {
  if (!utf8_paths(summary.work))
    return Error(ErrorKind::invalid_params, "a path of the work record is not UTF-8")
        .context("serializing boot summary");
  return json::to_text(summary);
}

}  // namespace

std::string qz_json_expect(const FileTimes*) { return "a map"; }

// Keys out of sorted order are accepted through the slower insert, and only a repeated one fails:
// a, c, b gives three entries, while a, c, a is an error. Earlier content of `out` is dropped.
void qz_json_read(json::Source& s, FileTimes& out) {
  if (s.peek() != json::Tok::object) json::fail_type(s, "a map");
  out.times.clear();
  s.begin_object();
  while (auto key = s.next_key()) {
    std::string k(*key);  // the view dies when the value is read
    std::uint64_t at = 0;
    json::read_value(s, at);
    // Written from the sorted map: each key goes at the end, found without a search.
    if (out.times.empty() || out.times.rbegin()->first < k) {
      out.times.emplace_hint(out.times.end(), std::move(k), at);
      continue;
    }
    // A key already there is neither replaced nor moved from.
    if (!out.times.try_emplace(std::move(k), at).second) s.fail("duplicate key `" + k + "`");
  }
}

StoredWork StoredWork::of(const checkouts::SessionWork& work) {
  StoredWork s;
  s.workspace = work.workspace;
  s.seq = work.seq;
  s.last_change_seq = work.last_change_seq;
  s.last_change_ms = work.last_change_ms;
  s.files.times = work.files;
  s.ran_in.assign(work.ran_in.begin(), work.ran_in.end());
  s.created_worktrees.assign(work.created_worktrees.begin(), work.created_worktrees.end());
  return s;
}

checkouts::SessionWork StoredWork::to_work() && {
  auto w = checkouts::SessionWork::for_folder(workspace);
  w.seq = seq;
  w.last_change_seq = last_change_seq;
  w.last_change_ms = last_change_ms;
  // Summaries written before paths were recorded absolute hold some as the agent reported them.
  std::map<std::string, std::uint64_t> joined;
  for (auto it = files.times.begin(); it != files.times.end();) {
    if (it->first.starts_with('/')) {
      ++it;
      continue;
    }
    // Relative entries are gathered in a map of their own, so the loop doesn't walk over keys it
    // has just added. A new slot starts at 0; when two spellings with times 5 and 9 give the same
    // key, the slot ends at 9.
    auto& slot = joined[checkouts::path_key((fs::path(workspace) / it->first).string())];
    slot = std::max(slot, it->second);
    it = files.times.erase(it);
  }
  for (const auto& [key, at] : joined) {
    // The file may also be stored under its absolute path already, and then the newer of the two
    // times stays.
    auto& slot = files.times[key];
    slot = std::max(slot, at);
  }
  w.files = std::move(files.times);
  w.ran_in.insert(std::make_move_iterator(ran_in.begin()), std::make_move_iterator(ran_in.end()));
  w.created_worktrees.insert(std::make_move_iterator(created_worktrees.begin()),
                             std::make_move_iterator(created_worktrees.end()));
  return w;
}

// The temporary copy is an rvalue, so this picks the overload that takes the paths over instead of
// calling itself, and the stored record keeps its own.
checkouts::SessionWork StoredWork::to_work() const& { return StoredWork(*this).to_work(); }

std::optional<Summary> read_summary(const fs::path& session_dir, const fs::path& workspace, bool* missing,
                                    const sys::FolderAt& from) {
  // One read per chat at start-up; a read cut short by a concurrent write only fails the parse.
  auto text = sys::read_own_regular_file(file_in(session_dir, kSummaryFile), from);
  // Only ENOENT counts as missing. A file that exists but can't be read, parsed or used leaves
  // this false, so the caller can tell a folder without a summary from one whose summary is to be
  // replaced.
  if (missing) *missing = !text.ok() && text.error().os_error() == ENOENT;
  if (!text.ok()) return std::nullopt;
  auto unreadable = [&](std::string error) {
    auto dir = session_dir.string();
    log::debug(targets::kBoot, "unreadable boot summary", {log::kv("dir", dir), log::kv("error", error)});
    return std::nullopt;
  };
  // One object: the record reader would also take the array form.
  const auto first = text->find_first_not_of(" \t\r\n");
  if (first == std::string::npos || (*text)[first] != '{') return unreadable("not a JSON object");
  auto summary = json::from_text<Summary>(*text);
  if (!summary.ok()) return unreadable(summary.error().to_string());
  if (summary->version != kSummaryVersion) return std::nullopt;
  // The plain comparison settles the usual equal case without building normalized paths.
  // Normalizing is purely lexical: a workspace reached through a symbolic link counts as another
  // one.
  if (summary->work.workspace != workspace.native() && normal(summary->work.workspace) != normal(workspace))
    return std::nullopt;
  return std::move(*summary);
}

Result<void> write_file(const fs::path& session_dir, const Summary& summary, bool alone) {
  const fs::path target = file_in(session_dir, kSummaryFile);
  QZ_TRY(const std::string text, text_of(summary));
  // A start-up that folds every log writes thousands of summaries where none is: made in place, each saves
  // the temporary name and the rename. A torn one is only read as missing.
  if (alone) {
    auto created = sys::create_private(target, text);
    if (!created.ok()) return Error(created.error()).context("writing " + target.string());
    // False means a file is there already. Unlike create_file, which keeps that file, control then
    // falls through to the write that replaces it.
    if (*created) return ok();
  }
  // Each write has its own temporary file: two at once (two quick turn ends) leave one whole summary.
  return sys::write_private(target, text, sys::Durability::cached).context("writing " + target.string());
}

Result<bool> create_file(const fs::path& session_dir, std::string_view text) {
  const fs::path target = file_in(session_dir, kSummaryFile);
  auto created = sys::create_private(target, text);
  if (!created.ok()) return Error(created.error()).context("writing " + target.string());
  return *created;
}

namespace {

// The folds passed in must reach exactly as far as the checkpoint taken here. If they lagged
// behind it, a later start would skip the events between, as it folds only what follows the
// checkpoint.
std::optional<Summary> summary_of(const ce::EventLog& log, const ce::SessionRecovery& recovery,
                                  const checkouts::SessionWork& work,
                                  const std::optional<std::string>& last_agent_message) {
  auto checkpoint = log.checkpoint();
  if (!checkpoint) return std::nullopt;
  return Summary{kSummaryVersion, *checkpoint, recovery, StoredWork::of(work), last_agent_message};
}

void warn_unwritten(const fs::path& session_dir, const Error& e) {
  auto dir = session_dir.string();
  auto error = e.to_string();
  log::warn(targets::kBoot, "writing boot summary failed", {log::kv("dir", dir), log::kv("error", error)});
}

}  // namespace

std::optional<std::string> summary_text(const fs::path& session_dir, const ce::EventLog& log,
                                        const ce::SessionRecovery& recovery, const checkouts::SessionWork& work,
                                        const std::optional<std::string>& last_agent_message) {
  auto summary = summary_of(log, recovery, work, last_agent_message);
  if (!summary) return std::nullopt;
  auto text = text_of(*summary);
  if (!text.ok()) {
    warn_unwritten(session_dir, text.error());
    return std::nullopt;
  }
  return std::move(*text);
}

void write_summary(const fs::path& session_dir, const ce::EventLog& log, const ce::SessionRecovery& recovery,
                   const checkouts::SessionWork& work, const std::optional<std::string>& last_agent_message,
                   bool alone) {
  auto summary = summary_of(log, recovery, work, last_agent_message);
  if (!summary) return;
  if (auto r = write_file(session_dir, *summary, alone); !r.ok()) warn_unwritten(session_dir, r.error());
}

Result<void> try_refresh(const fs::path& session_dir, const fs::path& workspace, const ce::LogCheckpoint& checkpoint) {
  QZ_TRY_VOID(refresh_to(session_dir, workspace, checkpoint));
  return ok();
}

Result<Summary> refresh_to(const fs::path& session_dir, const fs::path& workspace,
                           const ce::LogCheckpoint& checkpoint) {
  // Starts as the summary of an empty log, so without a usable stored one the read below begins at
  // the start of the log.
  Summary base;
  base.work = StoredWork::of(checkouts::SessionWork::for_folder(workspace.string()));
  // A stored summary that is past the checkpoint in either measure can't serve as the base, since
  // folds can't be undone: one at seq 120 is passed over for a checkpoint at seq 100.
  if (auto stored = read_summary(session_dir, workspace);
      stored && stored->log.last_seq <= checkpoint.last_seq && stored->log.events_len <= checkpoint.events_len)
    base = std::move(*stored);

  auto read = ce::EventLog::read_range(session_dir / "events.jsonl", base.log.events_len, checkpoint.events_len);
  if (!read.ok()) return Error(read.error()).context("reading the log tail for the boot summary");
  // Events with seq 0 are left out; one of them would break the ascending order checked next.
  std::vector<ce::Event> events;
  events.reserve(read->size());
  for (auto& e : *read)
    if (e.seq != 0) events.push_back(std::move(e));

  // The tail must join the base to the checkpoint. From seq 40 to 43, the events 41, 42, 43 pass
  // and so do 41, 43, as gaps are allowed; 41, 43, 42 fails, and so does a tail ending at 42.
  // Without events both ends must have the same seq. A mismatch is an error and leaves the stored
  // file untouched.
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
    // Searched from the newest event back, so the first hit is the last message. When the tail
    // holds none, the base's message stands.
    for (auto it = events.rbegin(); it != events.rend(); ++it)
      if (auto text = engine::agent_message_text(*it)) {
        base.last_agent_message = std::move(*text);
        break;
      }
  }
  base.version = kSummaryVersion;
  // Moved only now that the folds reach it. This also happens when no event was folded, and the
  // summary is written again.
  base.log = checkpoint;
  QZ_TRY_VOID(write_file(session_dir, base));
  return base;
}

// Both checks come before the write, so a path that isn't UTF-8 is answered as false and not as
// the error text_of would give; the caller can then refresh from the log instead.
Result<bool> write_folded(const fs::path& session_dir, const fs::path& workspace, const Summary& summary) {
  if (summary.work.workspace != workspace.native() && normal(summary.work.workspace) != normal(workspace)) return false;
  if (!utf8_paths(summary.work)) return false;
  QZ_TRY_VOID(write_file(session_dir, summary));
  return true;
}

}  // namespace qz::engine::boot
