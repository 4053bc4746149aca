#include <sys/stat.h>
#include <unistd.h>

#include "adapters/checkpoint/git.hpp"
#include "adapters/checkpoint/log_target.hpp"
#include "adapters/checkpoint/store.hpp"
#include "support/log.hpp"

namespace qz::adapters::checkpoint {

sys::Command Store::git(bool with_work_tree) const {
  sys::Command cmd = isolated_git();
  cmd.args = {"--git-dir", git_dir.native()};
  if (with_work_tree) {
    cmd.args.insert(cmd.args.end(), {"--work-tree", work_tree.native()});
    cmd.cwd = work_tree;
  }
  // No user or system setting, hook, file-system monitor, user-wide ignore or attributes file, line-end
  // conversion or automatic collection takes part; the store's own info/exclude and info/attributes do.
  static const char* const kOverrides[] = {
      "safe.directory=*",        "core.hooksPath=/dev/null",   "core.fsmonitor=false",
      "core.autocrlf=false",     "core.safecrlf=false",        "core.excludesFile=/dev/null",
      "core.attributesFile=/dev/null", "gc.auto=0",            "maintenance.auto=false",
      "core.untrackedCache=false",     "core.sparseCheckout=false",
  };
  for (const char* setting : kOverrides) cmd.args.insert(cmd.args.end(), {"-c", setting});
  return cmd;
}

void Store::clear_stale_index_lock() const { clear_stale_index_lock(std::chrono::system_clock::now()); }

void Store::clear_stale_index_lock(std::chrono::system_clock::time_point now) const {
  const std::filesystem::path lock_file = git_dir / "index.lock";
  struct stat st {};
  if (::stat(lock_file.c_str(), &st) != 0) return;
  const auto modified = std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::seconds(st.st_mtim.tv_sec) +
                                                                      std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
  // A lock at most a minute old may belong to a git that is still running.
  if (modified > now || now - modified <= std::chrono::seconds(60)) return;
  if (::unlink(lock_file.c_str()) != 0) return;
  log::warn(kTarget, "checkpoint: removed stale index.lock", {log::kv("path", lock_file.native())});
}

}  // namespace qz::adapters::checkpoint
