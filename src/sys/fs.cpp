/*
 * Creates, replaces, reads and restricts files and folders through direct system calls, so that
 * modes, symbolic links and errno stay under control. Writers open a descriptor held by Fd, fix
 * its mode, send the bytes through write_all and only then give the file its final name, except
 * create_private, which writes under that name and unlinks it on failure. Readers share one loop,
 * which differs in how it opens the file and when it stops. Errors are built from errno before
 * cleanup runs, because cleanup may change it. Apart from a random generator kept for each thread,
 * the functions share no state.
 */
#include "sys/fs.hpp"

#include "sys/fd.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <random>

namespace qz::sys {

namespace fsys = std::filesystem;

Error invalid_input(std::string_view what) { return Error::from_errno(what, EINVAL); }

// c_str() ends at the first zero byte for the system, so "a\0b" would silently name the file "a".
bool has_nul(std::string_view path) { return path.find('\0') != std::string_view::npos; }

namespace {

Error os_error(std::string_view what, const fsys::path& path, int err) {
  return Error::from_errno(std::string(what) + " " + path.native(), err);
}

// The path a write replaces: a final symbolic link chain followed, so the file it names is replaced, not
// the link; and whether a regular file is there now.
struct FinalPath {
  fsys::path path;
  bool regular = false;
};

Result<FinalPath> resolve_final_link(fsys::path path) {
  // The limit ends link cycles: a chain of 39 links still resolves, since the fortieth pass sees
  // the file itself, while 40 links give ELOOP.
  for (int hops = 0; hops < 40; ++hops) {
    struct stat st;
    // A path that cannot be examined is passed on as not regular, so write_private can create a
    // missing file and its own open or rename reports other trouble.
    if (::lstat(path.c_str(), &st) != 0) return FinalPath{std::move(path), false};
    if (!S_ISLNK(st.st_mode)) return FinalPath{std::move(path), S_ISREG(st.st_mode)};
    std::string target(PATH_MAX, '\0');
    ssize_t n = ::readlink(path.c_str(), target.data(), target.size());
    if (n < 0) return os_error("reading link", path, errno);
    target.resize(static_cast<std::size_t>(n));
    fsys::path t(target);
    // A relative target counts from the folder of the link: /a/l pointing to ../b/f becomes
    // /a/../b/f, left for the kernel to resolve.
    path = t.is_absolute() ? t : path.parent_path() / t;
  }
  return os_error("resolving", path, ELOOP);
}

std::string temp_suffix() {
  // One generator for each thread needs no lock. The process id in the name keeps a forked child,
  // which inherits the generator's state, from producing its parent's names.
  thread_local std::mt19937_64 rng{std::random_device{}()};
  // The longest text is 11 characters of process id, a dash and 16 hex digits, which fits with its
  // terminator.
  char buf[32];
  std::snprintf(buf, sizeof buf, "%d-%016llx", static_cast<int>(::getpid()), static_cast<unsigned long long>(rng()));
  return buf;
}

int fchmod_retry(int fd, mode_t mode) {
  int r;
  do r = ::fchmod(fd, mode);
  while (r != 0 && errno == EINTR);
  return r;
}

int chmod_retry(const char* path, mode_t mode) {
  int r;
  do r = ::chmod(path, mode);
  while (r != 0 && errno == EINTR);
  return r;
}

// Swaps the file at `tmp` in for the regular file at `target`, then removes what is left at `tmp`: as
// whole for readers as a rename over it. ext4 writes a file renamed over another out at once (its guard
// against one found empty after a crash), which costs a file that only saves work the time of a write to
// the disk. False, nothing changed, when the swap is unsupported.
bool swapped_in(const fsys::path& tmp, const fsys::path& target) {
#if defined(RENAME_EXCHANGE)
  // Both names must exist for an exchange. Any failure returns false, and the caller's plain
  // rename then either succeeds or supplies the error to report.
  if (::renameat2(AT_FDCWD, tmp.c_str(), AT_FDCWD, target.c_str(), RENAME_EXCHANGE) != 0) return false;
  ::unlink(tmp.c_str());
  return true;
#else
  return false;
#endif
}

}  // namespace

Result<void> write_private(const fsys::path& path, std::string_view bytes, Durability durability) {
  if (has_nul(path.native())) return invalid_input("path contains a zero byte");
  QZ_TRY(const FinalPath final_path, resolve_final_link(path));
  const fsys::path& target = final_path.path;
  fsys::path dir = target.parent_path();
  // The temporary file shares the target's folder because rename cannot cross file systems. A
  // target named "a" gets a name starting with ".a.tmp-".
  fsys::path tmp = dir / ("." + target.filename().native() + ".tmp-" + temp_suffix());

  // O_EXCL turns a name collision into an error instead of writing into somebody else's file.
  Fd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (!fd) return os_error("opening", tmp, errno);
  auto fail = [&](Error e) {
    fd.reset();
    ::unlink(tmp.c_str());
    return e;
  };
  // The umask may have removed bits from the mode given to open, so it is set again on the
  // descriptor.
  if (fchmod_retry(fd.get(), 0600) != 0) return fail(os_error("setting the mode of", tmp, errno));
  if (auto r = write_all(fd.get(), bytes); !r) return fail(std::move(r).error());
  const bool sync = durability == Durability::synced;
  if (sync && ::fsync(fd.get()) != 0) return fail(os_error("syncing", tmp, errno));
  // Closing comes before the file takes the target's name, so a write error that shows only at
  // close still leaves the old content in place.
  if (int err = fd.close(); err != 0) return fail(os_error("closing", tmp, err));
  // With nothing regular at the target there is nothing to exchange, and the rename below does the
  // work; it also takes over when the exchange fails.
  if (!sync && final_path.regular && swapped_in(tmp, target)) return {};
  if (::rename(tmp.c_str(), target.c_str()) != 0) return fail(os_error("renaming over", target, errno));
  // Make the rename itself durable; a failure here leaves the new content in place, so it is not reported.
  if (!sync) return {};
  // A bare file name has an empty parent, which stands for the current folder.
  if (Fd dfd(::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)); dfd) ::fsync(dfd.get());
  return {};
}

Result<bool> create_private(const fsys::path& path, std::string_view bytes) {
  if (has_nul(path.native())) return invalid_input("path contains a zero byte");
  Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) {
    if (errno == EEXIST) return false;
    return os_error("creating", path, errno);
  }
  // Unlinking by name removes this call's own file: the exclusive open above succeeded only
  // because nothing had that name.
  auto fail = [&](Error e) {
    fd.reset();
    ::unlink(path.c_str());
    return e;
  };
  if (fchmod_retry(fd.get(), 0600) != 0) return fail(os_error("setting the mode of", path, errno));
  if (auto r = write_all(fd.get(), bytes); !r) return fail(std::move(r).error());
  if (int err = fd.close(); err != 0) return fail(os_error("closing", path, err));
  return true;
}

Result<Placed> place_new_file(const fsys::path& path, std::string_view bytes, mode_t mode) {
#if defined(O_TMPFILE)
  if (has_nul(path.native())) return invalid_input("path contains a zero byte");
  const fsys::path folder = path.parent_path().empty() ? fsys::path(".") : path.parent_path();
  // The unnamed file disappears when its descriptor closes, so the early returns below need no
  // cleanup. Adding O_EXCL here would forbid the later linkat.
  Fd fd(::open(folder.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, mode));
  if (!fd) {
    // Older kernels take the flag for O_DIRECTORY and fail with EISDIR; some file systems have no such files.
    if (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL) return Placed::unsupported;
    return os_error("creating a file in", folder, errno);
  }
  if (fchmod_retry(fd.get(), mode) != 0) return os_error("setting the mode of a new file for", path, errno);
  if (auto r = write_all(fd.get(), bytes); !r) return std::move(r).error();
  // Naming the descriptor's file needs no privilege through /proc (AT_EMPTY_PATH would).
  const std::string self = "/proc/self/fd/" + std::to_string(fd.get());
  // AT_SYMLINK_FOLLOW links the open file behind the /proc entry, not the entry itself. Unlike
  // rename, linkat never replaces an existing name.
  if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, path.c_str(), AT_SYMLINK_FOLLOW) == 0) return Placed::placed;
  // Saved because the access call below can overwrite errno.
  const int err = errno;
  if (err == EEXIST) return Placed::exists;
  // ENOENT can mean a missing target folder or a missing /proc; only the second lets the caller
  // fall back to its own way.
  if (err == ENOENT && ::access(self.c_str(), F_OK) != 0) return Placed::unsupported;  // no /proc
  return os_error("naming", path, err);
#else
  (void)path;
  (void)bytes;
  (void)mode;
  return Placed::unsupported;
#endif
}

namespace {

// `until_short`: the first read that fills less than the buffer ends it. `own`: opened as one of the
// daemon's own files (open_own_for_reading), named from that folder.
Result<std::string> read_all(const fsys::path& path, bool until_short, const FolderAt* own = nullptr) {
  if (has_nul(path.native())) return invalid_input("path contains a zero byte");
  Fd fd(own ? open_own_for_reading(own->name_of(path)) : ::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return os_error("reading", path, errno);
  std::string out;
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return os_error("reading", path, errno);
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
    // A file of 20,000 bytes ends after reads of 16,384 and 3,616. One of exactly 16,384 fills the
    // buffer and needs another read, which returns 0.
    if (until_short && static_cast<std::size_t>(n) < sizeof buf) break;
  }
  return out;
}

}  // namespace

Result<std::string> read_file(const fsys::path& path) { return read_all(path, false); }

Result<std::string> read_regular_file(const fsys::path& path) { return read_all(path, true); }

namespace {

int openat_retry(FolderAt::Name at, int flags) {
  int fd;
  do fd = ::openat(at.dir, at.name, flags);
  while (fd < 0 && errno == EINTR);
  return fd;
}

}  // namespace

int open_retry(const char* path, int flags) { return openat_retry(FolderAt::Name{AT_FDCWD, path}, flags); }

// O_PATH gives a descriptor that serves only as a starting point for lookups, without needing read
// permission on the folder.
FolderAt::FolderAt(const fsys::path& dir) : dir_(open_retry(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC)) {
  // The failure is not reported: name_of sees the empty dir_ and hands out whole paths.
  if (!dir_) return;
  prefix_ = dir.native();
  if (prefix_.empty() || prefix_.back() != '/') prefix_ += '/';
}

FolderAt::Name FolderAt::name_of(const fsys::path& path) const {
  const std::string& whole = path.native();
  // The separator ending the prefix keeps /a/bc from matching the folder /a/b, while /a/b/c/f
  // yields c/f. The folder's own path is no longer than the prefix and stays whole.
  if (dir_ && whole.size() > prefix_.size() && whole.compare(0, prefix_.size(), prefix_) == 0)
    return {dir_.get(), whole.c_str() + prefix_.size()};
  return {AT_FDCWD, whole.c_str()};
}

int open_own_for_reading(FolderAt::Name at) {
  const int fd = openat_retry(at, O_RDONLY | O_CLOEXEC | O_NOATIME);
  // Only EPERM leads to the second open; another failure returns at once with its errno intact.
  return fd < 0 && errno == EPERM ? openat_retry(at, O_RDONLY | O_CLOEXEC) : fd;
}

int open_own_for_reading(const char* path) { return open_own_for_reading(FolderAt::Name{AT_FDCWD, path}); }

Result<std::string> read_own_regular_file(const fsys::path& path, const FolderAt& from) {
  return read_all(path, true, &from);
}

Result<void> set_executable(const fsys::path& path) {
  if (has_nul(path.native())) return invalid_input("path contains a zero byte");
  if (chmod_retry(path.c_str(), 0755) != 0) return os_error("chmod", path, errno);
  return {};
}

Result<void> set_private_dir(const fsys::path& path) {
  if (has_nul(path.native())) return invalid_input("path contains a zero byte");
  if (chmod_retry(path.c_str(), 0700) != 0) return os_error("setting the mode of", path, errno);
  return {};
}

Result<void> create_private_dir(const fsys::path& path) {
  if (has_nul(path.native())) return invalid_input("path contains a zero byte");
  if (::mkdir(path.c_str(), 0700) != 0) return os_error("mkdir", path, errno);
  // mkdir applies the umask, which can only take bits away; chmod puts them back.
  if (chmod_retry(path.c_str(), 0700) != 0) return os_error("chmod", path, errno);
  return {};
}

Result<void> create_private_dirs(const fsys::path& path) {
  if (has_nul(path.native())) return invalid_input("path contains a zero byte");
  if (path.empty()) return {};
  struct stat st;
  // stat follows links, so a link to a folder counts as an existing folder.
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return os_error("creating", path, ENOTDIR);
  }
  if (errno != ENOENT) return os_error("creating", path, errno);
  // Ancestors first; a path without a parent part ("a", "/") stops the climb.
  const fsys::path parent = path.parent_path();
  // With only /a present, /a/b/c first recurses to make /a/b. For "a/b/" the parent is "a/b", so
  // the call below then meets EEXIST and accepts the folder.
  if (!parent.empty() && parent != path) QZ_TRY_VOID(create_private_dirs(parent));
  if (::mkdir(path.c_str(), 0700) != 0) {
    // Another process (or thread) made it meanwhile: its mode is its creator's business.
    if (errno == EEXIST && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return os_error("creating", path, errno);
  }
  if (chmod_retry(path.c_str(), 0700) != 0) return os_error("setting the mode of", path, errno);
  return {};
}

Result<Fd> open_private(const fsys::path& path, int flags) {
  if (has_nul(path.native())) return invalid_input("path contains a zero byte");
  Fd fd;
  // While the open fails, fd stays empty and reset makes no system call, so errno is still that of
  // open when the loop tests it.
  do fd.reset(::open(path.c_str(), flags | O_CREAT | O_CLOEXEC, 0600));
  while (!fd && errno == EINTR);
  if (!fd) return os_error("opening", path, errno);
  struct stat st;
  // The mask takes in the set-id and sticky bits too, so 04600 is corrected as well. A failed
  // fstat also leads to fchmod, whose result decides.
  if (::fstat(fd.get(), &st) != 0 || (st.st_mode & 07777) != 0600) {
    if (fchmod_retry(fd.get(), 0600) != 0) return os_error("setting the mode of", path, errno);
  }
  return fd;
}

Result<void> restrict_if_present(const fsys::path& path) {
  if (has_nul(path.native())) return invalid_input("path contains a zero byte");
  Fd fd;
  // O_NONBLOCK keeps the open from waiting on a FIFO without a writer. A symbolic link fails with
  // ELOOP and is reported, unlike a missing file.
  do fd.reset(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  while (!fd && errno == EINTR);
  if (!fd) {
    if (errno == ENOENT) return {};
    return os_error("opening", path, errno);
  }
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return os_error("setting the mode of", path, errno);
  // Checking and changing through one descriptor keeps both on the same file even if the path is
  // renamed meanwhile.
  if ((st.st_mode & 07777) != 0600 && fchmod_retry(fd.get(), 0600) != 0)
    return os_error("setting the mode of", path, errno);
  return {};
}

Result<bool> try_lock_exclusive(int fd) {
  // flock belongs to the open file description: a second open of the file is refused, while a
  // duplicated descriptor shares the lock.
  if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return true;
  if (errno == EWOULDBLOCK) return false;
  return Error::from_errno("flock", errno);
}

namespace {
std::optional<FileId> id_of(const fsys::path& path, bool follow) {
  if (has_nul(path.native())) return std::nullopt;
  struct stat st;
  int r = follow ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st);
  if (r != 0) return std::nullopt;
  // Inode numbers repeat across file systems, so the device is part of the identity.
  return FileId{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}
}  // namespace

std::optional<FileId> file_id(const fsys::path& path) { return id_of(path, false); }
std::optional<FileId> followed_file_id(const fsys::path& path) { return id_of(path, true); }

std::string os_string_from_bytes(std::string_view bytes) { return std::string(bytes); }

}  // namespace qz::sys
