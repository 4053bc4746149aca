#include <sys/stat.h>
#include <unistd.h>

#include <set>

#include "adapters/checkpoint/git.hpp"
#include "adapters/checkpoint/log_target.hpp"
#include "adapters/checkpoint/store.hpp"
#include "support/log.hpp"

namespace qz::adapters::checkpoint {

// Whether the store's configuration may define a filter driver. git reads no other file for it (the
// system and global ones are off) but those the file includes, or config.worktree once the file switches
// that on; and a section's name stands in a file as it is ("[filter ...]", "[filter.x]", "[include]"),
// with no escape or continuation. So a file without these words defines no driver, and git is not asked.
bool may_name_filters(const ConfigFile& config) { return config.mentions({"filter", "include", "worktreeconfig"}); }

ConfigFile Store::config_file() const { return config ? *config : ConfigFile::read(git_dir); }

sys::Command Store::git(bool with_work_tree) const {
  sys::Command cmd = isolated_git();
  cmd.args = {"--git-dir", git_dir.native()};
  if (with_work_tree) {
    cmd.args.insert(cmd.args.end(), {"--work-tree", work_tree.native()});
    cmd.cwd = work_tree;
  }
  // No user or system setting, hook, file-system monitor, user-wide ignore or attributes file, line-end
  // conversion or automatic collection takes part; the store's own info/exclude and info/attributes do.
  // Whatever git writes is owner-only whatever the umask: the store holds the chat's files.
  // clang-format off
  static const char* const kOverrides[] = {
      "safe.directory=*",        "core.hooksPath=/dev/null",   "core.fsmonitor=false",
      "core.autocrlf=false",     "core.safecrlf=false",        "core.excludesFile=/dev/null",
      "core.attributesFile=/dev/null", "gc.auto=0",            "maintenance.auto=false",
      "core.untrackedCache=false",     "core.sparseCheckout=false", "core.sharedRepository=0600",
  };
  // clang-format on
  for (const char* setting : kOverrides) cmd.args.insert(cmd.args.end(), {"-c", setting});
  // A filter driver in the store's own configuration would run a program on every file a snapshot reads
  // or a restore writes. Given through the environment: a driver's name may hold a '=', which `-c` splits at.
  if (!filter_drivers.empty()) {
    static const char* const kSwitchedOff[][2] = {
        {"clean", ""}, {"smudge", ""}, {"process", ""}, {"required", "false"}};
    std::size_t n = 0;
    for (const auto& driver : filter_drivers)
      for (const auto& [key, value] : kSwitchedOff) {
        cmd.env.emplace_back("GIT_CONFIG_KEY_" + std::to_string(n), "filter." + driver + "." + key);
        cmd.env.emplace_back("GIT_CONFIG_VALUE_" + std::to_string(n), value);
        ++n;
      }
    cmd.env.emplace_back("GIT_CONFIG_COUNT", std::to_string(n));
  }
  return cmd;
}

Result<Store> Store::with_filters_off() const {
  Store out = *this;
  out.filter_drivers.clear();
  out.config = ConfigFile::read(git_dir);
  if (!may_name_filters(*out.config)) return out;
  sys::Command cmd = git(false);
  cmd.args.insert(cmd.args.end(), {"config", "-z", "--name-only", "--get-regexp", "^filter\\."});
  auto done = output(cmd);
  if (!done.ok()) return std::move(done).context("spawning git config").error();
  // Status 1: no such setting.
  if (done->exit_code != 0 && !(done->exit_code == 1 && done->signal == 0)) return git_failure("config", *done);
  std::set<std::string> seen;
  for (const auto& name : split_z(done->out)) {
    // filter.<driver>.<key>; a driver's name may hold dots, a setting without one names no driver.
    const std::string_view rest = std::string_view(name).substr(std::string_view("filter.").size());
    const auto dot = rest.rfind('.');
    if (dot == std::string_view::npos) continue;
    std::string driver(rest.substr(0, dot));
    if (seen.insert(driver).second) out.filter_drivers.push_back(std::move(driver));
  }
  return out;
}

void Store::clear_stale_index_lock() const { clear_stale_index_lock(std::chrono::system_clock::now()); }

void Store::clear_stale_index_lock(std::chrono::system_clock::time_point now) const {
  const std::filesystem::path lock_file = git_dir / "index.lock";
  struct stat st {};
  if (::stat(lock_file.c_str(), &st) != 0) return;
  const auto modified =
      std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
  // A lock at most a minute old may belong to a git that is still running.
  if (modified > now || now - modified <= std::chrono::seconds(60)) return;
  if (::unlink(lock_file.c_str()) != 0) return;
  log::warn(kTarget, "checkpoint: removed stale index.lock", {log::kv("path", lock_file.native())});
}

}  // namespace qz::adapters::checkpoint
