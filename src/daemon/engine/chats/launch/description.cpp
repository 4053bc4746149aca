// What a stored chat's harness is launched with: the folder it works in and its launch description (account
// environment, ACP command, checkpoint store, collaboration server).

#include <fmt/format.h>

#include "adapters/family.hpp"
#include "daemon/engine/base/log_targets.hpp"
#include "daemon/engine/chats/launch/launcher.hpp"
#include "support/log.hpp"
#include "support/text.hpp"

namespace qz::engine {

namespace fs = std::filesystem;
using protocol::session::SessionMeta;

namespace {

// Builds a chat's launch spec in two stages: first the basics from its record, then the
// collaboration MCP server, which is this same executable run with `mcp`. The early returns hand
// back the spec without that server, so a failed lookup or a missing token does not stop the
// launch.
Result<fs::path> current_exe() {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return Error::from_errno("reading /proc/self/exe", ec.value());
  return exe;
}

}  // namespace

adapters::SessionSpec Launcher::session_spec(const std::string& session_id, const fs::path& cwd,
                                             const SessionMeta& meta) {
  adapters::SessionSpec spec;
  spec.session_id = session_id;
  spec.cwd = cwd;
  spec.model = meta.model;
  spec.effort = meta.effort;
  adapters::family::Launch launch = adapters::family::of(meta.harness).launch(meta.agent);
  spec.agent_cmd = std::move(launch.agent_cmd);
  // Without an account agent the environment stays empty; Creating::describe later appends the
  // worktree's variables to it.
  if (launch.account_agent) spec.env = ports_.accounts->account_env(*launch.account_agent, meta.account);
  spec.checkpoint_dir = table_->session_dir(session_id) / "checkpoints.git";

  if (!ports_.collab->collab_enabled()) return spec;
  auto exe = current_exe();
  if (!exe.ok()) {
    auto error = exe.error().to_string();
    log::warn(targets::kResume, "current_exe failed; launching without the quillory MCP server",
              {log::kv("error", error)});
    return spec;
  }
  // Minted only once the executable is known, so a failed lookup leaves no token behind.
  auto token = ports_.collab->mint_chat_token(session_id);
  if (!token) return spec;
  adapters::McpServerSpec collab;
  collab.name = std::string(adapters::session_spec::kCollabServerName);
  collab.command = exe->string();
  collab.args = {"mcp"};
  // The token and socket path travel in the environment. Paths on Linux need not be UTF-8, hence
  // the lossy conversion.
  collab.env = {{"QUILLORY_SESSION_TOKEN", std::move(*token)},
                {"QUILLORY_SOCKET", text::lossy_utf8((data_dir_ / "qz.sock").native())}};
  spec.mcp_servers.push_back(std::move(collab));
  return spec;
}

}  // namespace qz::engine
