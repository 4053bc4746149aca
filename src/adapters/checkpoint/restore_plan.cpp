/*
 * Reads the difference between two trees and decides whether a check-out can go ahead without
 * destroying files that checkpoints don't cover. parse_raw_diff sorts the records into added and
 * deleted paths, and plan_restore looks at what now lies at and above each added path. A path is
 * then free to be written, left alone, or the reason to refuse the whole restore. Where a
 * directory stands in the way, check_dir_entries walks it and accepts it only if its contents may
 * go.
 */
#include "adapters/checkpoint/restore_plan.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include "adapters/checkpoint/classify.hpp"
#include "adapters/checkpoint/git.hpp"
#include "support/text.hpp"
#include "sys/fd.hpp"

namespace qz::adapters::checkpoint {

namespace {

using Ids = std::set<std::pair<std::uint64_t, std::uint64_t>>;

Error refused(std::string message) { return Error(ErrorKind::refused, std::move(message)); }

// Gives at least one field, even for empty text, so the caller may use back(). Two blanks in a row
// give an empty field between them.
std::vector<std::string> split_blanks(std::string_view text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= text.size(); ++i) {
    if (i == text.size() || text[i] == ' ') {
      out.emplace_back(text.substr(start, i - start));
      start = i + 1;
    }
  }
  return out;
}

}  // namespace

// A record is a header, a NUL, a path and a NUL. The header ":100644 000000 <old id> <new id> D"
// splits into five fields, and `deleted` gets "100644 <old id>" from fields 0 and 2.
Result<RawDiff> parse_raw_diff(std::string_view bytes) {
  RawDiff out;
  std::size_t pos = 0;
  while (pos < bytes.size()) {
    const std::size_t header_end = bytes.find('\0', pos);
    if (header_end == std::string_view::npos) return Error(ErrorKind::parse, "truncated diff-tree output");
    if (header_end == pos) break;
    const std::string header = text::lossy_utf8(bytes.substr(pos, header_end - pos));
    const std::size_t path_start = header_end + 1;
    // find gives npos when the last path has no NUL; min then makes the path run to the end of the
    // input.
    const std::size_t path_end = std::min(bytes.find('\0', path_start), bytes.size());
    // The path keeps its raw bytes, unlike the header, because it is used to open files and is
    // handed back to git.
    const std::string path(bytes.substr(path_start, path_end - path_start));
    pos = path_end == bytes.size() ? bytes.size() : path_end + 1;

    std::string_view fields_text = header;
    while (fields_text.starts_with(':')) fields_text.remove_prefix(1);
    const auto fields = split_blanks(fields_text);
    const std::string& status = fields.back();
    // Statuses with a score, such as "R100", are skipped here. "M" and "T" pass but match neither
    // branch below: those paths exist on both sides and need no planning.
    if (status.size() != 1) continue;
    if (status == "A") out.added.push_back(path);
    else if (status == "D" && fields.size() >= 3) out.deleted[path] = fields[0] + " " + fields[2];
  }
  return out;
}

// Recurses with `rel` moving down while `top` stays the same, so a refusal names both the
// directory at stake and the entry that blocks it.
Result<void> check_dir_entries(const std::filesystem::path& work_tree, const std::string& top, const std::string& rel,
                               const Ids& known) {
  const std::filesystem::path dir_path = work_tree / rel;
  // O_NOFOLLOW: a directory swapped for a link meanwhile is not walked into.
  sys::Fd fd(::open(dir_path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  DIR* dir = fd ? ::fdopendir(fd.get()) : nullptr;
  if (dir == nullptr) {
    // errno is saved first, since building the message may change it. It comes from open or
    // fdopendir, whichever failed.
    const int err = errno;
    return refused("restoring would delete directory " + quoted_text(top) + ", but " + quoted_text(rel) +
                   " can't be read: " + os_error(err).message());
  }
  struct CloseDir {
    void operator()(DIR* d) const { ::closedir(d); }
  };
  std::unique_ptr<DIR, CloseDir> owned(dir);
  // Without the release both `fd` and `owned` would close the same descriptor. If fdopendir fails,
  // `fd` still closes it.
  fd.release();  // the directory stream owns it now
  for (;;) {
    // readdir returns null both at the end and on an error; only an errno cleared before the call
    // tells them apart.
    errno = 0;
    const dirent* entry = ::readdir(dir);
    if (entry == nullptr) {
      if (errno != 0) return os_error(errno);
      return {};
    }
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    const std::string child = rel + "/" + std::string(name);
    struct stat st {};
    // Looks the entry up in the directory that is open, not by its full path, and reports a
    // symbolic link as itself.
    if (::fstatat(::dirfd(dir), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) return os_error(errno);
    // Tested before the type, because ".git" can also be a plain file, as in a linked work tree or
    // a submodule.
    if (name == ".git")
      return refused("restoring would delete directory " + quoted_text(top) + ", which contains a git repository (" +
                     quoted_text(child) + "); move it away first");
    if (S_ISDIR(st.st_mode)) {
      // Each level keeps its stream open during the call, so nesting costs one descriptor per
      // level.
      QZ_TRY_VOID(check_dir_entries(work_tree, top, child, known));
      continue;
    }
    if (S_ISREG(st.st_mode) && name == ".DS_Store") continue;
    // Tracked files go with the directory; they are matched by identity, not by name.
    if (known.contains({static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)})) continue;
    return refused("restoring would delete directory " + quoted_text(top) + ", which contains " + quoted_text(child) +
                   ", a path checkpoints don't cover (ignored, too large or unreadable); move it away first");
  }
}

// The first refusal ends the planning, and no partial list is returned. An added path missing from
// the result is one the check-out may write.
Result<std::vector<std::string>> plan_restore(const std::filesystem::path& work_tree,
                                              const std::vector<std::string>& added,
                                              const std::map<std::string, std::string>& deleted) {
  std::vector<std::string> uncovered_now;
  std::set<std::string> known_dirs;
  for (const auto& path : added) {
    bool settled = false;  // the check-out creates what is missing, or the path is left alone
    // Checks the ancestors from the top down: for "a/b/c" first "a", then "a/b". The path itself
    // is looked at after the loop.
    for (auto slash = path.find('/'); slash != std::string::npos && !settled; slash = path.find('/', slash + 1)) {
      const std::string ancestor = path.substr(0, slash);
      if (known_dirs.contains(ancestor)) continue;
      struct stat st {};
      if (::lstat((work_tree / ancestor).c_str(), &st) != 0) {
        // A missing ancestor means nothing can lie at the path. With any other error what lies
        // there is unknown, so the path is left alone.
        if (!is_absence(errno)) uncovered_now.push_back(path);
        settled = true;
      } else if (S_ISDIR(st.st_mode)) {
        known_dirs.insert(ancestor);
      } else if (deleted.contains(ancestor)) {
        settled = true;  // tracked now: the check-out deletes it and makes the directory
      } else {
        // lstat shows a symbolic link as a link, so one that is not in `deleted` is refused here
        // too, even if it leads to a directory.
        return refused("restoring would replace " + quoted_text(ancestor) +
                       ", which checkpoints don't cover (ignored, too large or unreadable), with a directory; "
                       "move it away first");
      }
    }
    if (settled) continue;
    struct stat st {};
    if (::lstat((work_tree / path).c_str(), &st) != 0) {
      if (!is_absence(errno)) uncovered_now.push_back(path);
      continue;
    }
    // The current tree lacks this path, yet something that is not a directory lies there, so it is
    // outside coverage and stays.
    if (!S_ISDIR(st.st_mode)) {
      uncovered_now.push_back(path);
      continue;
    }
    // The check-out would delete this directory with everything in it.
    Ids known;
    // The slash keeps siblings out: for an added "lib", "lib/a" matches and "lib2/b" does not. The
    // map is sorted, so the matches are adjacent and the loop can stop at the first other path.
    const std::string prefix = path + "/";
    for (auto it = deleted.lower_bound(prefix); it != deleted.end() && it->first.starts_with(prefix); ++it)
      if (auto id = sys::file_id(work_tree / it->first)) known.insert({id->dev, id->ino});
    // `known` holds only files the check-out will delete. With "lib/a" in it, a directory holding
    // just that file passes, while an ignored "lib/notes" beside it refuses the restore.
    QZ_TRY_VOID(check_dir_entries(work_tree, path, path, known));
  }
  return uncovered_now;
}

}  // namespace qz::adapters::checkpoint
