#include "adapters/checkpoint/classify.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <exception>
#include <string>
#include <unordered_map>

#include "adapters/checkpoint/store.hpp"
#include "sys/fd.hpp"

namespace qz::adapters::checkpoint {

namespace {

bool can_read(const std::filesystem::path& full) {
  struct stat st {};
  if (::lstat(full.c_str(), &st) != 0) return is_absence(errno);
  if (S_ISLNK(st.st_mode)) return true;
  if (!S_ISREG(st.st_mode)) return false;
  // Non-blocking, so a file swapped for a FIFO meanwhile cannot hang us.
  const sys::Fd fd(::open(full.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  return fd.valid();
}

// Whether some folder above `path` inside the work tree is a link (or no folder at all): git keeps no file
// beyond a link, so such a file counts as gone. A folder that can't be looked at decides nothing here.
// Answers per folder are kept in `seen`.
bool beyond_a_link(const std::filesystem::path& work_tree, const std::string& path,
                   std::unordered_map<std::string, bool>& seen) {
  for (auto slash = path.find('/'); slash != std::string::npos; slash = path.find('/', slash + 1)) {
    const std::string folder = path.substr(0, slash);
    auto [it, fresh] = seen.try_emplace(folder, false);
    if (fresh) {
      struct stat st {};
      if (::lstat((work_tree / folder).c_str(), &st) == 0) it->second = !S_ISDIR(st.st_mode);
      else it->second = is_absence(errno);
    }
    if (it->second) return true;
  }
  return false;
}

}  // namespace

bool is_absence(int err) { return err == ENOENT || err == ENOTDIR; }

Sorted Store::sort_paths(const std::vector<std::string>& paths) const {
  try {
    Sorted out;
    std::unordered_map<std::string, bool> folders;
    for (const auto& path : paths) {
      struct stat st {};
      if (beyond_a_link(work_tree, path, folders)) {
        out.gone.push_back(path);
      } else if (::lstat((work_tree / path).c_str(), &st) != 0) {
        (is_absence(errno) ? out.gone : out.special).push_back(path);
      } else if (S_ISDIR(st.st_mode)) {
        out.gone.push_back(path);
      } else if (S_ISLNK(st.st_mode)) {
        out.add.push_back(path);
      } else if (S_ISREG(st.st_mode)) {
        (static_cast<std::uint64_t>(st.st_size) > kSizeLimit ? out.oversized : out.add).push_back(path);
      } else {
        out.special.push_back(path);
      }
    }
    return out;
  } catch (const std::exception&) { return {}; }
}

Result<std::vector<std::string>> unreadable_paths(const std::filesystem::path& work_tree,
                                                  const std::vector<std::string>& paths) {
  try {
    std::vector<std::string> out;
    for (const auto& path : paths)
      if (!can_read(work_tree / path)) out.push_back(path);
    return out;
  } catch (const std::exception& e) { return Error(std::string("readability check panicked: ") + e.what()); }
}

std::vector<std::string> inaccessible_paths(const std::filesystem::path& work_tree,
                                            const std::vector<std::string>& paths) {
  try {
    std::vector<std::string> out;
    for (const auto& path : paths) {
      struct stat st {};
      if (::lstat((work_tree / path).c_str(), &st) != 0 && !is_absence(errno)) out.push_back(path);
    }
    return out;
  } catch (const std::exception&) { return {}; }
}

}  // namespace qz::adapters::checkpoint
