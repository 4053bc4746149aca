/*
 * Judges whether a work tree may have checkpoints, first by the spelling of its path and then by
 * the identity of the directories involved. The name checks come first because they also work for
 * a path that doesn't exist yet. Homes are compared in the canonical form resolve_path gives,
 * while nearest_existing finds something with an identity to compare when the store is still
 * missing.
 */
#include "adapters/checkpoint/work_tree.hpp"

#include <stdlib.h>
#include <sys/stat.h>

#include <cerrno>
#include <memory>

#include "adapters/checkpoint/git.hpp"
#include "core/worktree/git.hpp"
#include "sys/fs.hpp"
#include "sys/user.hpp"

namespace qz::adapters::checkpoint {

namespace fs = std::filesystem;

namespace {

// "a/b/" and "a/b" name the same entry; path::filename() only sees the name in the second.
fs::path without_trailing_separator(fs::path p) {
  while (!p.has_filename() && p.has_relative_path()) p = p.parent_path();
  // "/" has no filename either, but no relative part, so the loop leaves it alone.
  return p;
}

// "." and ".." are steps, not names: carried over to another directory they would lead somewhere
// else.
bool is_plain_name(const fs::path& name) { return !name.empty() && name != "." && name != ".."; }

// False for "/", whose parent is "/" again, and for a lone relative name; the loops that climb
// rely on this to end.
bool has_parent(const fs::path& p) { return p.has_relative_path() && p.has_parent_path(); }

Error refusal(const fs::path& work_tree, const std::string& reason) {
  return Error(ErrorKind::refused, "checkpoints unavailable for workspace " + shown(work_tree) + ": " + reason +
                                       ", which a restore would revert");
}

}  // namespace

// Climbs until realpath succeeds, setting the last name aside each time, then appends those names
// in reverse. If "/srv/link" leads to "/data" and nothing lies below it, "/srv/link/new/dir" sets
// aside "dir" and "new" and gives "/data/new/dir". A ".." in the part that can't be resolved is an
// error, since dropping it by text could name another place.
Result<fs::path> resolve_path(const fs::path& path) {
  std::error_code ec;
  fs::path current = path.empty() ? fs::path() : fs::absolute(path, ec);
  if (path.empty()) ec = std::make_error_code(std::errc::invalid_argument);
  if (ec) return Error::from_errno("checkpoint: resolving " + shown(path), ec.value());
  current = without_trailing_separator(std::move(current));
  std::vector<fs::path> set_aside;
  for (;;) {
    std::unique_ptr<char, decltype(&::free)> real(::realpath(current.c_str(), nullptr), &::free);
    if (real) {
      fs::path out(real.get());
      for (auto it = set_aside.rbegin(); it != set_aside.rend(); ++it) out /= *it;
      return out;
    }
    const fs::path name = current.filename();
    if (!is_plain_name(name) || !has_parent(current)) break;
    set_aside.push_back(name);
    current = current.parent_path();
  }
  return Error("checkpoint: can't resolve " + shown(path));
}

// lstat makes a dangling link count as existing. When nothing is found, the last path tried is
// returned, so the result itself may not exist.
fs::path nearest_existing(const fs::path& path) {
  fs::path current = without_trailing_separator(path);
  for (;;) {
    struct stat st {};
    if (::lstat(current.c_str(), &st) == 0) return current;
    if (current.filename().empty() || !has_parent(current)) return current;
    current = current.parent_path();
  }
}

bool contains_by_identity(const fs::path& dir, const fs::path& target) {
  const auto wanted = sys::followed_file_id(target);
  // Without this, two failed lookups would compare as equal.
  if (!wanted) return false;
  if (sys::followed_file_id(dir) == wanted) return true;
  std::vector<fs::path> names;
  for (const auto& part : target)
    if (is_plain_name(part) && part != target.root_name() && part != target.root_directory()) names.push_back(part);
  // Tries ever shorter tails of the target. For the target "/home/u/store" and a `dir` "/mnt/u"
  // that is a bind mount of "/home/u", "home/u/store" and "u/store" are not found under it, but
  // "store" is, with the same identity.
  for (std::size_t k = 0; k < names.size(); ++k) {
    fs::path tail;
    for (std::size_t i = k; i < names.size(); ++i) tail /= names[i];
    if (sys::file_id(dir / tail) == wanted) return true;
  }
  return false;
}

std::vector<fs::path> home_dirs() {
  std::vector<fs::path> out;
  for (const auto& candidate : sys::home_dir_candidates()) {
    auto resolved = resolve_path(candidate);
    if (!resolved.ok()) continue;
    if (!out.empty() && core::worktree::same_path(out.back(), *resolved)) continue;
    out.push_back(std::move(*resolved));
  }
  return out;
}

Result<void> refuse_unsafe_work_tree(const fs::path& work_tree, const fs::path& git_dir) {
  constexpr const char* kRoot = "it is the filesystem root";
  constexpr const char* kHome = "it is (or contains) the home directory";
  const std::string state = "it contains the gateway's own state (" + shown(git_dir) + ")";
  const auto homes = home_dirs();

  const fs::path named = without_trailing_separator(work_tree);
  if (!has_parent(named)) return refusal(work_tree, kRoot);
  // The work tree "/home" is refused when a home is "/home/u"; "/home/u/project" is not, as it
  // doesn't contain the home.
  for (const auto& home : homes)
    if (core::worktree::path_within(home, named)) return refusal(work_tree, kHome);
  if (core::worktree::path_within(git_dir, named)) return refusal(work_tree, state);

  struct stat st {};
  // Identity needs an existing directory; anything else is accepted on the name checks alone.
  if (::stat(work_tree.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return {};
  const auto root = sys::followed_file_id("/");
  // Catches the root under another name, such as a link to it.
  if (root && sys::followed_file_id(work_tree) == root) return refusal(work_tree, kRoot);
  for (const auto& home : homes)
    if (contains_by_identity(work_tree, home)) return refusal(work_tree, kHome);
  // The store need not exist yet: its nearest existing ancestor stands in for it.
  if (contains_by_identity(work_tree, nearest_existing(git_dir))) return refusal(work_tree, state);
  return {};
}

}  // namespace qz::adapters::checkpoint
