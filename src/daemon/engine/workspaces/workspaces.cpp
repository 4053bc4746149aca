// The workspace list, the key a folder is registered under, the put-away rule, and the folders a chat's file
// references are checked against.
//
// The list (workspace_list.hpp) is never locked across a database call: rows are written first.

#include "daemon/engine/workspaces/workspaces.hpp"

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "core/worktree/git.hpp"
#include "daemon/engine/base/chat.hpp"
#include "daemon/engine/base/error.hpp"
#include "daemon/engine/base/log_targets.hpp"
#include "support/log.hpp"
#include "support/text.hpp"
#include "sys/fs.hpp"

namespace qz::engine {

namespace fs = std::filesystem;
using protocol::session::SessionMeta;

namespace {

constexpr std::string_view kLocal = "local";

// The real path of `path`, or none. A text holding a NUL byte names no folder (the system call would
// read a shorter path).
std::optional<fs::path> real_path(std::string_view path, std::error_code& ec) {
  if (sys::has_nul(path)) {
    ec = std::make_error_code(std::errc::invalid_argument);
    return std::nullopt;
  }
  fs::path out = fs::canonical(fs::path(std::string(path)), ec);
  if (ec) return std::nullopt;
  return out;
}

// One record of `git worktree list --porcelain -z`.
struct ListedWorktree {
  std::optional<std::string> path;
  std::optional<std::string> ref;
};

}  // namespace

Workspaces::Workspaces(std::shared_ptr<core::db::WorkspaceStore> db, std::shared_ptr<subs::SubsRegistry> subs,
                       fs::path worktrees_root)
    : db_(std::move(db)), subs_(std::move(subs)), worktrees_root_(std::move(worktrees_root)) {}

bool put_away_in(const SessionMeta& meta, const WorkspaceList::Index& index) {
  if (meta.hidden_at) return true;
  auto ws = index.find(workspace_key(meta.host_id, meta.workspace_path));
  return ws != index.end() && ws->second.hidden_at && meta.created_at_ms <= *ws->second.hidden_at;
}

bool Workspaces::put_away(const SessionMeta& meta) const {
  if (meta.hidden_at) return true;
  return put_away_in(meta, index());
}

void Workspaces::seed(const std::string& host_id, const std::string& path) {
  std::string id = workspace_key(host_id, path);
  if (list_.contains(id)) return;
  // Two seeds of one folder may both write its row: the upsert keeps the stored label and hidden time.
  auto row = db_->upsert_workspace(id, host_id, path);
  if (row.ok()) {
    list_.add_if_absent(workspace_of_row(std::move(*row)));
    return;
  }
  auto error = row.error().to_string();
  log::warn(targets::kWorkspaces, "persisting workspace failed; its label/hidden state won't survive a restart",
            {log::kv("workspace", id), log::kv("error", error)});
  list_.add_if_absent(WorkspaceInfo{std::move(id), host_id, path, std::nullopt, std::nullopt});
}

Result<void> Workspaces::load() {
  QZ_TRY(auto rows, db_->list_workspaces());
  list_.merge(std::move(rows));
  return ok();
}

std::optional<WorkspaceInfo> Workspaces::of_chat(const SessionMeta& meta) const {
  return list_.find(workspace_key(meta.host_id, meta.workspace_path));
}

WorkspaceList::Index Workspaces::index() const { return list_.index(); }

std::vector<WorkspaceInfo> Workspaces::list() const { return list_.list(); }

std::vector<std::string> Workspaces::paths() const { return list_.paths(); }

std::pair<std::string, std::string> Workspaces::resolve_key(std::string_view path) const {
  std::string expanded = expand_tilde(path);
  std::string key = workspace_key(kLocal, expanded);
  if (list_.contains(key)) return {std::move(key), std::move(expanded)};
  std::error_code ec;
  std::string resolved = expanded;
  if (auto real = real_path(expanded, ec)) resolved = text::lossy_utf8(real->native());
  return {workspace_key(kLocal, resolved), resolved};
}

void Workspaces::on_hidden(HiddenObserver observer) {
  std::lock_guard g(observers_mutex_);
  observers_.push_back(std::move(observer));
}

Result<file_references::ResolvedWorkspace> Workspaces::resolved_for(const SessionPtr& session) const {
  // A live harness knows its folders; no git run is needed.
  if (auto live = session->live_copy()) {
    auto ws = file_references::ResolvedWorkspace::make(live->cwd, live->repo_root);
    if (!ws.ok()) return invalid_params(ws.error().message());
    return ws;
  }
  const SessionMeta meta = session->meta_copy();
  const std::string expanded = expand_tilde(meta.workspace_path);
  std::error_code ec;
  auto real = real_path(expanded, ec);
  if (!real) return invalid_params("workspace_path `" + expanded + "`: " + ec.message());
  const fs::path& workspace = *real;
  const std::string workspace_text = text::lossy_utf8(workspace.native());

  if (!meta.branch) {
    auto ws = file_references::ResolvedWorkspace::make(workspace_text, std::nullopt);
    if (!ws.ok()) return invalid_params(ws.error().message());
    return ws;
  }

  // The chat works on a branch: its files are in that branch's worktree in the worktree store.
  auto listed = core::worktree::output(core::worktree::git_cmd(workspace, {"worktree", "list", "--porcelain", "-z"}),
                                       "spawning git");
  if (!listed.ok()) return internal("listing git worktrees: " + listed.error().message());
  if (!listed->success())
    return internal("listing git worktrees for `" + workspace_text +
                    "` failed: " + std::string(text::trim(text::lossy_utf8(listed->err))));

  fs::path store = fs::canonical(worktrees_root_, ec);
  if (ec) store = worktrees_root_;
  const fs::path repo_name = workspace.filename();
  if (repo_name.empty()) return invalid_params("workspace `" + workspace_text + "` has no repository name");
  const fs::path expected = store / repo_name;
  const std::string wanted = "refs/heads/" + *meta.branch;

  // Records are runs of NUL-terminated fields closed by an empty field.
  std::optional<fs::path> found;
  ListedWorktree current;
  auto close_record = [&] {
    ListedWorktree done = std::exchange(current, ListedWorktree{});
    if (found || done.ref != wanted || !done.path) return;
    std::error_code cec;
    auto canonical = real_path(*done.path, cec);
    if (canonical && core::worktree::path_within(*canonical, expected)) found = std::move(*canonical);
  };
  std::string_view out = listed->out;
  while (!out.empty() && !found) {
    const auto end = out.find('\0');
    const std::string_view field = out.substr(0, end);
    out = end == std::string_view::npos ? std::string_view{} : out.substr(end + 1);
    if (field.empty()) {
      close_record();
      continue;
    }
    if (!text::is_valid_utf8(field)) continue;
    if (field.starts_with("worktree ")) current.path = std::string(field.substr(9));
    else if (field.starts_with("branch ")) current.ref = std::string(field.substr(7));
  }
  close_record();
  if (!found) return invalid_params("session " + meta.id + " worktree for branch `" + *meta.branch + "` is missing");
  auto ws = file_references::ResolvedWorkspace::make(text::lossy_utf8(found->native()), workspace_text);
  if (!ws.ok()) return invalid_params(ws.error().message());
  return ws;
}

}  // namespace qz::engine
