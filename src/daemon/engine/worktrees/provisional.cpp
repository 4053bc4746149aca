#include "daemon/engine/worktrees/provisional.hpp"

#include <algorithm>

#include "core/worktree/git.hpp"
#include "daemon/engine/base/log_targets.hpp"
#include "daemon/engine/worktrees/store.hpp"
#include "daemon/engine/worktrees/worktrees.hpp"
#include "support/json/json.hpp"
#include "support/log.hpp"
#include "support/text.hpp"
#include "sys/fs.hpp"

namespace qz::engine::provisional {

namespace fs = std::filesystem;
namespace wt = core::worktree;

namespace {

// The commit `start` names in the repository, for a branch about to be made from it.
Result<std::string> commit_of(const fs::path& repo, const std::string& start) {
  QZ_TRY(auto out, wt::run(wt::git_cmd(repo, {"rev-parse", "--verify", "--end-of-options", start + "^{commit}"})));
  return std::string(text::trim(out));
}

void drop_file(const fs::path& file) {
  std::error_code ec;
  fs::remove(file, ec);
  if (ec) {
    auto error = ec.message();
    log::warn(targets::kSessions, "removing a chat creation's record failed",
              {log::kv("path", file.string()), log::kv("error", error)});
  }
}

// The worktree (and branch) a killed creation made, unless it is not only that creation's.
void undo_worktree(Worktrees& e, const Record& r) {
  const fs::path repo = *r.repo;
  const std::string& branch = *r.branch;
  auto& manager = e.store()->manager();
  auto own = manager.list_scoped(repo, false);
  if (!own.ok()) {
    auto error = own.error().to_string();
    log::warn(targets::kWorktrees, "worktree of an unfinished chat creation kept: its repository cannot be listed",
              {log::kv("repo", repo.string()), log::kv("branch", branch), log::kv("error", error)});
    return;
  }
  auto made = std::find_if(own->begin(), own->end(), [&](const wt::WorktreeInfo& w) { return w.branch == branch; });
  if (made != own->end() && !r.keep_worktree) {
    const std::string path = text::lossy_utf8(made->path.native());
    // Nothing ran in it but git's checkout: changes there are someone's work, and another chat's worktree
    // (a creation that reused it) is that chat's.
    auto users = e.session_worktrees({*made}, r.session_id, AttributionScope::Unarchived);
    if (made->status == wt::WorktreeStatus::dirty || !users.ok() || !users->empty()) {
      log::info(targets::kWorktrees, "worktree of an unfinished chat creation kept: it is in use",
                {log::kv("path", path), log::kv("branch", branch)});
      return;
    }
    if (auto removed = e.store()->remove(repo, made->path, false); !removed.ok()) {
      auto error = removed.error().to_string();
      log::warn(targets::kWorktrees, "removing the worktree of an unfinished chat creation failed",
                {log::kv("path", path), log::kv("error", error)});
      return;
    }
    log::info(targets::kWorktrees, "worktree of an unfinished chat creation removed",
              {log::kv("path", path), log::kv("branch", branch)});
  }
  if (!r.branch_start) return;
  // The branch goes only while no worktree has it and it has not moved from where the creation made it.
  auto all = manager.list_scoped(repo, true);
  if (!all.ok()) return;
  if (std::any_of(all->begin(), all->end(), [&](const wt::WorktreeInfo& w) { return w.branch == branch; })) return;
  auto main = wt::run(wt::git_cmd(repo, {"symbolic-ref", "--quiet", "--short", "HEAD"}));
  if (main.ok() && text::trim(*main) == branch) return;
  if (manager.delete_branch_at(repo, branch, *r.branch_start).ok())
    log::info(targets::kWorktrees,
              r.keep_worktree ? "branch of an unfinished worktree creation deleted"
                              : "branch of an unfinished chat creation deleted",
              {log::kv("branch", branch)});
}

// The folder of a chat that never got its row, or whose row a deletion removed.
void undo_folder(Worktrees& e, const std::string& id, bool deleting) {
  // Only a folder name the daemon makes: an id of another form could name a path outside the sessions.
  if (!is_session_id(id)) return;
  std::error_code ec;
  const auto removed = fs::remove_all(session_dir(e.data_dir(), id), ec);
  if (ec) {
    auto error = ec.message();
    log::warn(targets::kSessions,
              deleting ? "removing the folder of an unfinished chat deletion failed"
                       : "removing the folder of an unfinished chat creation failed",
              {log::kv("session", id), log::kv("error", error)});
  } else if (removed > 0) {
    log::info(
        targets::kSessions,
        deleting ? "folder of an unfinished chat deletion removed" : "folder of an unfinished chat creation removed",
        {log::kv("session", id)});
  }
}

}  // namespace

fs::path folder(const fs::path& data_dir) { return data_dir / "provisional"; }

Creation::Creation(const fs::path& data_dir) : file_(folder(data_dir) / (text::uuid_v4() + ".json")) {}

Result<void> Creation::note_worktree(wt::WorktreeManager& manager, const fs::path& repo, const std::string& branch,
                                     const std::optional<std::string>& base) {
  QZ_TRY(auto own, manager.list_scoped(repo, false));
  if (std::any_of(own.begin(), own.end(), [&](const wt::WorktreeInfo& w) { return w.branch == branch; })) return {};
  record_.repo = text::lossy_utf8(repo.native());
  record_.branch = branch;
  record_.branch_start.reset();
  // A branch that exists is the user's; one the creation makes can go again while it has not moved.
  if (auto exists = wt::ref_exists(repo, "refs/heads/" + branch); exists.ok() && !*exists) {
    if (auto start = commit_of(repo, base.value_or("HEAD")); start.ok()) record_.branch_start = std::move(*start);
  }
  // A kept worktree on a branch that is the user's leaves nothing to undo.
  if (record_.keep_worktree && !record_.branch_start) return {};
  return write();
}

Result<void> Creation::note_session(const std::string& session_id) {
  record_.session_id = session_id;
  return write();
}

Result<void> Creation::note_deletion(const std::string& session_id, const std::string& workspace_path,
                                     const std::optional<std::string>& branch) {
  record_ = Record{session_id, workspace_path, branch, std::nullopt, false, true};
  return write();
}

Result<void> Creation::write() {
  const char* what = record_.deleting        ? "recording the chat deletion"
                     : record_.keep_worktree ? "recording the worktree creation"
                                             : "recording the chat creation";
  auto made = sys::create_private_dirs(file_.parent_path());
  if (!made.ok()) return std::move(made).context(what);
  auto written = sys::write_private(file_, json::to_text(record_));
  if (!written.ok()) return std::move(written).context(what);
  written_ = true;
  return {};
}

void Creation::settle() {
  if (written_) drop_file(file_);
  written_ = false;
}

void sweep(Worktrees& e, core::db::SessionStore& chats) {
  const fs::path dir = folder(e.data_dir());
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) return;
  std::vector<fs::path> files;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) files.push_back(it->path());
  std::sort(files.begin(), files.end());
  for (const auto& file : files) {
    // Half-written records (their temporary files) name nothing that was made.
    if (file.filename().native().starts_with(".") || file.extension() != ".json") {
      drop_file(file);
      continue;
    }
    auto text = sys::read_regular_file(file);
    auto record = text.ok() ? json::from_text<Record>(*text) : Result<Record>(text.error());
    if (!record.ok()) {
      auto error = record.error().to_string();
      log::warn(targets::kSessions, "an unreadable chat creation record was dropped",
                {log::kv("path", file.string()), log::kv("error", error)});
      drop_file(file);
      continue;
    }
    if (record->session_id) {
      auto row = chats.get_session(*record->session_id);
      // Asked again at the next start when the database cannot tell.
      if (!row.ok()) continue;
      if (*row) {
        drop_file(file);
        continue;
      }
    }
    if (record->deleting && record->session_id && record->repo) {
      // The deletion went as far as the rows: its chat's own worktrees and its folder go as it would have.
      protocol::session::SessionMeta meta;
      meta.id = *record->session_id;
      meta.workspace_path = *record->repo;
      meta.branch = record->branch;
      e.teardown_owned_worktrees(meta, std::nullopt, false);
    } else if (record->repo && record->branch) {
      undo_worktree(e, *record);
    }
    if (record->session_id) undo_folder(e, *record->session_id, record->deleting);
    drop_file(file);
  }
}

}  // namespace qz::engine::provisional
