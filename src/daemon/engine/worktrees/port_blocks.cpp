/*
 * Gives each worktree a port range that overlaps no other live recorded range, and builds the
 * environment that carries it. prepare_worktree asks the setup callback for a port count, calls
 * reserve_port_block only when that count is above zero, and passes the resulting base to
 * worktree_env. The database rows are the shared state, and the caller's mutex covers reading,
 * choosing and recording them.
 */
#include "daemon/engine/worktrees/port_blocks.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <mutex>

#include "core/worktree/setup.hpp"
#include "daemon/engine/worktrees/block_key.hpp"
#include "sys/listeners.hpp"

namespace qz::engine::sessions {

namespace fs = std::filesystem;

namespace {

bool is_directory(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

Error exhausted(std::uint32_t n) {
  return Error(ErrorKind::other, "no free block of " + std::to_string(n) + " ports between 41000 and 60000");
}

}  // namespace

std::unordered_set<std::uint16_t> user_listening_ports() {
  std::unordered_set<std::uint16_t> out;
  auto pids = sys::list_pids(sys::PidList::uid, static_cast<std::int32_t>(::geteuid()));
  // A failed listing gives an empty set, which reserve_port_block treats as no busy ports.
  if (!pids.ok()) return out;
  for (const auto& l : sys::listeners_of(*pids)) out.insert(l.port);
  return out;
}

Result<std::uint16_t> reserve_port_block(core::db::WorkspaceStore& db, std::mutex& choosing, const fs::path& worktree,
                                         std::uint32_t n, const BusyPorts& busy) {
  const std::string key = worktrees::block_key(worktree);
  // Reading the blocks, choosing one and recording it form one step: two preparations that both read the
  // table before either writes would take the same range.
  std::lock_guard lock(choosing);
  QZ_TRY(auto blocks, db.port_blocks());
  // This comes before the busy check, so a worktree whose own services already listen keeps its
  // base. It also comes before the checks on n.
  for (const auto& b : blocks)
    if (b.path == key) return b.base;

  std::vector<core::db::PortBlock> live;
  live.reserve(blocks.size());
  for (auto& b : blocks) {
    if (is_directory(b.path)) {
      live.push_back(std::move(b));
    } else {
      (void)db.delete_port_block(b.path);  // a failed prune only keeps a range taken a while longer
    }
  }
  if (n == 0) return Error(ErrorKind::invalid_params, "a port block needs at least one port");
  // From here n is at most 19000, so start + n cannot overflow and n fits the 16-bit cast below.
  if (n > kMaxBlock) return exhausted(n);
  const auto taken = busy();
  for (std::uint32_t start = kFirstPort; start + n <= kPortRangeEnd; start += n) {
    bool free = true;
    // Both ranges are half-open. With a live block at 41000 of size 10 and n = 4, the candidates
    // 41000, 41004 and 41008 overlap it, and 41012 is the first that does not.
    for (const auto& b : live)
      if (b.base < start + n && start < std::uint32_t(b.base) + b.size) {
        free = false;
        break;
      }
    for (std::uint32_t p = start; free && !taken.empty() && p < start + n; ++p)
      if (taken.contains(static_cast<std::uint16_t>(p))) free = false;
    if (!free) continue;
    // A failed write returns the error, so no base is handed out without a row behind it.
    QZ_TRY_VOID(db.set_port_block(key, static_cast<std::uint16_t>(start), static_cast<std::uint16_t>(n)));
    return static_cast<std::uint16_t>(start);
  }
  return exhausted(n);
}

EnvPairs worktree_env(const fs::path& worktree, std::optional<std::uint16_t> port_base) {
  // The same names and values the setup commands get: QUIL_WORKTREE is the folder's name, not its path.
  return core::worktree_setup::env_for(worktree, port_base);
}

Result<Prepared> prepare_worktree(core::db::WorkspaceStore& db, std::mutex& choosing, const fs::path& repo,
                                  const fs::path& worktree, bool created, const SetupPorts& setup_ports,
                                  const BusyPorts& busy) {
  Prepared out;
  out.created = created;
  QZ_TRY(out.ports, setup_ports(repo));
  if (out.ports > 0) {
    QZ_TRY(auto base, reserve_port_block(db, choosing, worktree, out.ports, busy));
    out.port_base = base;
  }
  out.env = worktree_env(worktree, out.port_base);
  return out;
}

}  // namespace qz::engine::sessions
