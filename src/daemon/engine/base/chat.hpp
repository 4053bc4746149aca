#pragma once
// What every part of the engine may ask of a chat beside its own state: where its folders are, whether its
// title is still one the daemon gave, the checkout its harness works in, its process row.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/db/processes.hpp"
#include "protocol/ids.hpp"
#include "protocol/session.hpp"
#include "support/error.hpp"

namespace qz::engine {

class DaemonSession;

using protocol::ids::workspace_key;

// Where a chat's harness works: its folder, or the worktree of its branch and that worktree's repository.
struct CheckoutDirs {
  std::string cwd;
  std::optional<std::string> repo_root;  // only for a chat with a branch
  bool operator==(const CheckoutDirs&) const = default;
};

// "~" and "~/…" with HOME; everything else unchanged.
std::string expand_tilde(std::string_view path);
// Whether the chat still has a title the daemon gave it: empty, its folder's name, or its branch.
bool has_default_title(const DaemonSession& session);
bool is_default_title(const protocol::session::SessionMeta& meta);
// Whether `id` has the form of the daemon's own session ids: "s-" and a lower-case hyphenated UUID.
bool is_session_id(std::string_view id);
// The folder of every chat's folder under the data dir, and the chat's folder.
std::filesystem::path sessions_dir(const std::filesystem::path& data_dir);
std::filesystem::path session_dir(const std::filesystem::path& data_dir, std::string_view id);
// Refused while terminals are turned off on this gateway.
Result<void> require_shell();
// Refused while terminals are turned off when the chat's harness runs a command of the user's own, as a new
// chat with it is: a chat stored before the switch is not brought live (resumed, restarted, forked) either.
Result<void> require_launchable(const protocol::session::SessionMeta& meta);
// Removes the chat's row of its running process (only while it names `pid`, when one is given); a failure
// is logged and otherwise ignored: a row left behind costs the next start a look at a process that is gone.
// Blocks on the database.
void remove_process_row(core::db::ProcessStore& db, const std::string& session_id,
                        std::optional<std::int32_t> pid = std::nullopt);

}  // namespace qz::engine
