// The file picker's search, in a chat's workspace or a folder.

#include <chrono>
#include <filesystem>
#include <system_error>
#include <utility>

#include "daemon/engine/base/chat.hpp"
#include "daemon/engine/base/error.hpp"
#include "daemon/engine/chats/chats.hpp"
#include "support/rt/rt.hpp"
#include "sys/fs.hpp"

namespace qz::engine {

rt::awaitable<Result<file_references::FileSearchResult>> Chats::search_files(
    std::string query, std::optional<std::string> session_id, std::optional<std::string> workspace_path) {
  auto self = shared_from_this();
  file_references::FileSearch::RootResolver root;
  if (session_id) {
    SessionPtr session = get_daemon_session(*session_id);
    if (!session) co_return not_found("unknown session " + *session_id);
    root = [workspaces = workspaces_, session]() -> Result<std::filesystem::path> {
      QZ_TRY(auto workspace, workspaces->resolved_for(session));
      return workspace.root;
    };
  } else {
    // On the blocking pool: a stat can wait on a slow file system.
    const std::string path = workspace_path.value_or("");
    auto check = [path]() -> std::pair<std::string, bool> {
      std::string folder = expand_tilde(path);
      std::error_code ec;
      // A NUL byte names a shorter path to the system: it names no folder.
      const bool is_folder = !sys::has_nul(folder) && std::filesystem::is_directory(folder, ec);
      return {std::move(folder), is_folder};
    };
    auto checking = rt::spawn_blocking(std::move(check));
    auto checked = co_await std::move(checking);
    const std::string folder = std::move(checked.first);
    if (!checked.second) co_return invalid_params("workspace_path is not a directory: " + folder);
    root = [folder]() -> Result<std::filesystem::path> { return std::filesystem::path(folder); };
  }
  auto searching = file_search_.search_with(std::move(query), std::move(root));
  auto found = co_await std::move(searching);
  if (!found.ok()) co_return invalid_params(found.error().to_string());
  co_return found;
}

}  // namespace qz::engine
