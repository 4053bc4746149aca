/*
 * Records the status of a work tree's root and of everything below it in one byte string, so that
 * two looks can be compared as plain text. look_at fixes the time limit and opens the root; Walk
 * then goes down depth first, each folder reached through its parent's descriptor. A false from
 * any step ends the whole recursion, and result() turns it into a Look without a witness.
 */
#include "adapters/checkpoint/witness.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/vfs.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "sys/fd.hpp"

namespace qz::adapters::checkpoint {

namespace {

// File systems whose times this kernel stamps from its own clock.
bool local_times(int fd) {
  struct statfs fs {};
  if (::fstatfs(fd, &fs) != 0) return false;
  // f_type is a signed type on some platforms, and magic numbers such as that of btrfs
  // (0x9123683E) have the top bit set; the cast keeps sign extension from spoiling the comparison.
  switch (static_cast<std::uint32_t>(fs.f_type)) {
    case EXT4_SUPER_MAGIC:  // ext2, ext3 and ext4
    case XFS_SUPER_MAGIC:
    case BTRFS_SUPER_MAGIC:
    case F2FS_SUPER_MAGIC:
    case TMPFS_MAGIC:
    case OVERLAYFS_SUPER_MAGIC: return true;
    default: return false;
  }
}

struct CloseDir {
  void operator()(DIR* d) const { ::closedir(d); }
};

class Walk {
 public:
  Walk(std::int64_t limit_ns, std::size_t max_entries) : limit_ns_(limit_ns), max_entries_(max_entries) {}

  // False once the walk can give no witness.
  bool add(const std::string& path, const struct stat& st) {
    // The root is counted too: a limit of 4096 allows the root and 4095 entries below it.
    if (++entries_ > max_entries_) {
      too_big_ = true;
      return false;
    }
    const std::int64_t times[] = {ns(st.st_mtim), ns(st.st_ctim)};
    // One late time unsettles the witness for good but does not stop the walk. The change time
    // counts as well, since a program can set a file's modification time back.
    for (const std::int64_t t : times) settled_ = settled_ && t < limit_ns_;
    // Chosen fields at a fixed width, not the raw struct: its padding and access time could differ
    // between looks at an unchanged tree.
    const std::uint64_t fields[] = {static_cast<std::uint64_t>(st.st_dev),  static_cast<std::uint64_t>(st.st_ino),
                                    static_cast<std::uint64_t>(st.st_mode), static_cast<std::uint64_t>(st.st_size),
                                    static_cast<std::uint64_t>(times[0]),   static_cast<std::uint64_t>(times[1])};
    // No path can hold a NUL, so it marks where the path ends and the 48 status bytes begin;
    // records can't run into each other.
    out_ += path;
    out_.push_back('\0');
    out_.append(reinterpret_cast<const char*>(fields), sizeof fields);
    return true;
  }

  // The folder open at `fd` (whose own status is in already), and everything below it.
  bool folder(sys::Fd fd, const struct stat& st, const std::string& path, dev_t parent_dev) {
    // The file system is asked about at the root and wherever the device differs from the parent
    // folder's, which is where a mount begins.
    if ((path.empty() || st.st_dev != parent_dev) && !local_times(fd.get())) return false;
    std::vector<std::string> names;
    {
      // closedir closes the descriptor its stream was made from, so the stream gets a duplicate
      // and `fd` stays usable for the calls below. The stream is gone before the descent starts.
      const int listed = ::dup(fd.get());
      if (listed < 0) return false;
      std::unique_ptr<DIR, CloseDir> dir(::fdopendir(listed));
      if (!dir) {
        // A failed fdopendir leaves the descriptor with the caller; this object closes it.
        sys::Fd unused(listed);
        return false;
      }
      // readdir returns null both at the end and on an error, and only errno tells them apart.
      errno = 0;
      while (const dirent* e = ::readdir(dir.get())) {
        const std::string_view name = e->d_name;
        if (name == "." || name == "..") continue;
        // The work tree's own repository is never git's to list; one further down makes a nested repository.
        if (name == ".git") {
          if (path.empty()) continue;
          return false;
        }
        names.emplace_back(name);
      }
      if (errno != 0) return false;
    }
    // readdir's order is the file system's: sorted, equal folders give equal witnesses.
    std::sort(names.begin(), names.end());
    for (const auto& name : names) {
      struct stat child {};
      if (::fstatat(fd.get(), name.c_str(), &child, AT_SYMLINK_NOFOLLOW) != 0) return false;
      const std::string child_path = path.empty() ? name : path + "/" + name;
      if (!add(child_path, child)) return false;
      if (!S_ISDIR(child.st_mode)) continue;
      // O_NOFOLLOW makes the open fail if a link has taken the folder's place since the status was
      // read.
      sys::Fd opened(::openat(fd.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      struct stat now {};
      // What was opened must be what was looked at.
      if (!opened || ::fstat(opened.get(), &now) != 0 || now.st_dev != child.st_dev || now.st_ino != child.st_ino)
        return false;
      if (!folder(std::move(opened), child, child_path, st.st_dev)) return false;
    }
    return true;
  }

  // Call once, at the end: the collected bytes are moved out.
  Look result(bool ok) {
    Look out;
    out.too_big = too_big_;
    if (ok) out.witness = Witness{std::move(out_), settled_};
    return out;
  }

 private:
  static std::int64_t ns(const timespec& t) { return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec; }

  std::int64_t limit_ns_;
  std::size_t max_entries_;
  std::size_t entries_ = 0;
  bool settled_ = true;
  bool too_big_ = false;
  std::string out_;
};

}  // namespace

Look look_at(const std::filesystem::path& work_tree, std::chrono::system_clock::time_point now,
             std::chrono::nanoseconds settle, std::size_t max_entries) {
  // With `now` at 100 s and `settle` at 2 s the limit is 98 s, and an entry stamped exactly 98 s
  // already counts as unsettled.
  const auto limit = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()) - settle;
  Walk walk(limit.count(), max_entries);
  sys::Fd root(::open(work_tree.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  struct stat st {};
  if (!root || ::fstat(root.get(), &st) != 0 || !walk.add("", st)) return walk.result(false);
  // The root is given its own device as its parent's; its empty path is what forces the
  // file-system check.
  const bool ok = walk.folder(std::move(root), st, "", st.st_dev);
  return walk.result(ok);
}

}  // namespace qz::adapters::checkpoint
