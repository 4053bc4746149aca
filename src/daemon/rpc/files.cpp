/*
 * Answers a file search over either a chat's workspace or a named folder. Both choices are reduced
 * to a root resolver, a callable that yields the folder to search, which goes to the engine's file
 * search with the query. Bad parameters are refused before a search starts.
 */
#include "daemon/rpc/files.hpp"

#include <filesystem>
#include <system_error>

#include "daemon/engine/engine.hpp"
#include "daemon/file_references/search.hpp"
#include "support/rt/task.hpp"
#include "sys/fs.hpp"

namespace qz::rpc::files {

namespace {

namespace fr = file_references;

json::Value search_answer(const fr::FileSearchResult& found) {
  json::Value listed = json::Value::array();
  for (const auto& f : found.files) {
    json::Value file = json::Value::object();
    file["path"] = f.path;
    listed.push_back(std::move(file));
  }
  json::Value out = json::Value::object();
  out["workspace_path"] = found.workspace_path;
  out["files"] = std::move(listed);
  out["truncated"] = found.truncated;
  return out;
}

}  // namespace

rt::awaitable<Outcome> search(EnginePtr e, protocol::params::FsSearchParams p) {
  if (p.session_id && p.workspace_path)
    co_return Outcome::fail(kInvalidParams, "fs.search accepts session_id or workspace_path, not both");
  fr::FileSearch::RootResolver root;
  if (p.session_id) {
    engine::SessionPtr session = e->chats().get_daemon_session(*p.session_id);
    if (!session) co_return engine_failure(engine::not_found("unknown session " + *p.session_id));
    // The workspace is resolved only when the search calls this, so a failure there comes back as
    // the search's own. The closure holds the engine and the session until then.
    root = [e, session]() -> Result<std::filesystem::path> {
      QZ_TRY(auto workspace, e->workspaces().resolved_for(session));
      return workspace.root;
    };
  } else if (p.workspace_path) {
    // On the blocking pool: a stat can wait on a slow file system.
    auto check = [path = *p.workspace_path]() -> std::pair<std::string, bool> {
      std::string folder = engine::expand_tilde(path);
      // With an error code given, is_directory returns false for a missing or unreadable path
      // instead of throwing.
      std::error_code ec;
      // A NUL byte names a shorter path to the system: it names no folder.
      const bool is_folder = !sys::has_nul(folder) && std::filesystem::is_directory(folder, ec);
      // The expanded path goes back with the verdict, because both the refusal text and the
      // resolver use it.
      return {std::move(folder), is_folder};
    };
    auto checking = rt::spawn_blocking(std::move(check));
    auto checked = co_await std::move(checking);
    const std::string folder = std::move(checked.first);
    if (!checked.second) co_return Outcome::fail(kInvalidParams, "workspace_path is not a directory: " + folder);
    // The folder is already checked, so this resolver cannot fail.
    root = [folder]() -> Result<std::filesystem::path> { return std::filesystem::path(folder); };
  } else {
    co_return Outcome::fail(kInvalidParams, "fs.search requires session_id or workspace_path");
  }
  auto searching = e->file_search().search_with(std::move(p.query), std::move(root));
  auto found = co_await std::move(searching);
  // Every failure the search reports, the resolver's included, becomes -32602.
  if (!found.ok()) co_return Outcome::fail(kInvalidParams, found.error().to_string());
  co_return search_answer(*found);
}

}  // namespace qz::rpc::files
