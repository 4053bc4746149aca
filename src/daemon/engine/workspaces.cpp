// The engine's workspace list, the key a folder is registered under, and the folders a chat's file
// references are checked against.
//
// The list (workspace_list.hpp) is never locked across a database call: rows are written first.

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "core/worktree/git.hpp"
#include "daemon/engine/engine.hpp"
#include "daemon/engine/log_targets.hpp"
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

void Engine::seed_workspace(const std::string& host_id, const std::string& path) {
  std::string id = workspace_key(host_id, path);
  if (workspaces_.contains(id)) return;
  // Two seeds of one folder may both write its row: the upsert keeps the stored label and hidden time.
  auto row = db->upsert_workspace(id, host_id, path);
  if (row.ok()) {
    workspaces_.add_if_absent(workspace_of_row(std::move(*row)));
    return;
  }
  auto error = row.error().to_string();
  log::warn(targets::kWorkspaces, "persisting workspace failed; its label/hidden state won't survive a restart",
            {log::kv("workspace", id), log::kv("error", error)});
  workspaces_.add_if_absent(WorkspaceInfo{std::move(id), host_id, path, std::nullopt, std::nullopt});
}

Result<void> Engine::load_workspaces() {
  QZ_TRY(auto rows, db->list_workspaces());
  workspaces_.merge(std::move(rows));
  return ok();
}

std::optional<WorkspaceInfo> Engine::workspace_for(const SessionMeta& meta) {
  return workspaces_.find(workspace_key(meta.host_id, meta.workspace_path));
}

std::map<std::string, WorkspaceInfo, std::less<>> Engine::workspace_index() { return workspaces_.index(); }

std::vector<WorkspaceInfo> Engine::list_workspaces() { return workspaces_.list(); }

std::pair<std::string, std::string> Engine::resolve_workspace_key(std::string_view path) {
  std::string expanded = expand_tilde(path);
  std::string key = workspace_key(kLocal, expanded);
  if (workspaces_.contains(key)) return {std::move(key), std::move(expanded)};
  std::error_code ec;
  std::string resolved = expanded;
  if (auto real = real_path(expanded, ec)) resolved = text::lossy_utf8(real->native());
  return {workspace_key(kLocal, resolved), resolved};
}

Result<file_references::ResolvedWorkspace> Engine::resolved_session_workspace(const SessionPtr& session) {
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

  fs::path store = fs::canonical(worktrees_root, ec);
  if (ec) store = worktrees_root;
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
  if (!found)
    return invalid_params("session " + meta.id + " worktree for branch `" + *meta.branch + "` is missing");
  auto ws = file_references::ResolvedWorkspace::make(text::lossy_utf8(found->native()), workspace_text);
  if (!ws.ok()) return invalid_params(ws.error().message());
  return ws;
}

}  // namespace qz::engine
