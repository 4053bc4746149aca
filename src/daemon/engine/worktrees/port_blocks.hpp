#pragma once
// port_blocks: port numbers set aside for each worktree's own services; not listening_ports/' ports.
//
// Worktree preparation: the port block a worktree's setup asks for and the environment its setup commands
// and its chat's harness get. A block is a range of ports of its own per worktree, recorded in the database
// under the worktree's canonical folder and found again when a later chat reuses the worktree.
//
// Blocking: every call here uses the database and the file system; call them where blocking is allowed.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "core/db/workspaces.hpp"
#include "support/error.hpp"

namespace qz::engine::sessions {

inline constexpr std::uint32_t kFirstPort = 41000;
inline constexpr std::uint32_t kPortRangeEnd = 60000;  // a block may end exactly here
inline constexpr std::uint32_t kMaxBlock = kPortRangeEnd - kFirstPort;

using EnvPairs = std::vector<std::pair<std::string, std::string>>;
// The ports on which the user's processes listen now; empty when they cannot be listed.
using BusyPorts = std::function<std::unordered_set<std::uint16_t>()>;
// A repository folder -> the number of ports its worktree setup asks for (0: none), or the load failure.
using SetupPorts = std::function<Result<std::uint32_t>(const std::filesystem::path& repo)>;

// The listening ports of every process of the daemon's effective user.
std::unordered_set<std::uint16_t> user_listening_ports();

// The first port of the worktree's block of `n` ports: its recorded block when it has one (whatever its
// size), else the first free candidate 41000, 41000 + n, ... that overlaps no recorded block and no busy
// port, recorded before it is answered. Blocks of deleted folders are pruned first. The choice is made
// holding `choosing`, one per database (the worktrees' port_block_mutex): preparations that share it never
// take overlapping blocks.
Result<std::uint16_t> reserve_port_block(core::db::WorkspaceStore& db, std::mutex& choosing,
                                         const std::filesystem::path& worktree, std::uint32_t n,
                                         const BusyPorts& busy = user_listening_ports);

// QUIL_WORKTREE, and PORT and QUIL_PORT_BASE when there is a block.
EnvPairs worktree_env(const std::filesystem::path& worktree, std::optional<std::uint16_t> port_base);

struct Prepared {
  EnvPairs env;
  std::uint32_t ports = 0;  // asked for by the setup
  std::optional<std::uint16_t> port_base;
  bool created = false;
};

// Loads the setup's port count, reserves the block it asks for and builds the environment.
Result<Prepared> prepare_worktree(core::db::WorkspaceStore& db, std::mutex& choosing, const std::filesystem::path& repo,
                                  const std::filesystem::path& worktree, bool created, const SetupPorts& setup_ports,
                                  const BusyPorts& busy = user_listening_ports);

}  // namespace qz::engine::sessions
