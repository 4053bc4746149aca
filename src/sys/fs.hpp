#pragma once
// Owner-only files and directories, single-instance locks and file identity. All calls block; async callers
// run them on the blocking pool. Failures come back as OS errors (kind io, os_error set); nothing is logged.

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "support/error.hpp"
#include "sys/fd.hpp"

namespace qz::sys {

// Replaces the whole content of the file at `path` by `bytes`, leaving it mode 0600 whatever the umask.
// The bytes go to a 0600 temporary file in the same folder, which is synced and renamed over the path, so a
// crash leaves either the old or the new content, never a truncated file. A final symbolic link is
// followed: the file it points to is replaced. The parent folder must exist.
// `Durability::cached` skips both syncs (the file's and the rename's), for a file that only saves work when
// it survives: readers still see the old or the new content whole, but a crash may lose the new one, or
// leave the file empty or torn. (A file already there is swapped with the new one, not renamed over: ext4
// would write the new one out to the disk at once.)
enum class Durability { synced, cached };
Result<void> write_private(const std::filesystem::path& path, std::string_view bytes,
                           Durability durability = Durability::synced);

// Creates the file at `path` with `bytes`, mode 0600 whatever the umask, without a temporary file: false
// (and nothing changed) when something already has that name, a symbolic link included. A write that fails
// removes the file again; a crash may leave it empty or torn, so this is for files whose readers check what
// they read. Not synced.
Result<bool> create_private(const std::filesystem::path& path, std::string_view bytes);

// Puts a new file holding `bytes` at `path`, mode `mode` whatever the umask, whole at once: the file is made
// unnamed in the folder and named only once its content is there, so no reader ever finds it partial and
// no temporary name is left behind. `exists` (nothing changed) when something already has the name, a
// symbolic link included; `unsupported` (nothing changed) where the file system or the platform can't make
// unnamed files, for the caller's own way; ENOENT when the folder is missing. Not synced.
enum class Placed { placed, exists, unsupported };
Result<Placed> place_new_file(const std::filesystem::path& path, std::string_view bytes, mode_t mode);

// The whole content of a file; the OS error (os_error ENOENT for a missing file) otherwise.
Result<std::string> read_file(const std::filesystem::path& path);
// read_file for a regular file nobody writes meanwhile, in as few reads as can be: the first read that comes
// back short is taken as the end, so a file under 16 KiB takes one read. Not for pipes or /proc files, whose
// reads may come back short before their end.
Result<std::string> read_regular_file(const std::filesystem::path& path);

// open(2) of `path` with `flags`, retried while a signal interrupts it: the descriptor, or -1 and errno.
int open_retry(const char* path, int flags);

// A folder held open, so that the files below it are reached by their names within it: a start-up opens
// three files in each of thousands of chat folders, and the kernel walks every part of a whole path each
// time. A default one, or one whose folder couldn't be opened, leaves every path to be taken whole.
class FolderAt {
 public:
  FolderAt() = default;
  explicit FolderAt(const std::filesystem::path& dir);
  struct Name {
    int dir;  // a descriptor of the folder, or AT_FDCWD
    const char* name;
  };
  // Where `path` is reached from: its name within this folder when it is below it, else `path` itself.
  // Valid while `path` and this folder are.
  Name name_of(const std::filesystem::path& path) const;

 private:
  Fd dir_;
  std::string prefix_;  // the folder's path with a separator after it
};

// Opens one of the daemon's own files read-only, leaving its access time alone: a start-up reads every
// chat's files, and on a relatime mount the first read of a day writes each one's inode to the journal,
// which about doubled the start's system time at 20,000 chats. A file of another owner refuses that
// (EPERM) and is opened plainly. -1 and errno when it can't be opened.
int open_own_for_reading(const char* path);
int open_own_for_reading(FolderAt::Name at);
// read_regular_file of one of the daemon's own files, opened as open_own_for_reading opens it.
Result<std::string> read_own_regular_file(const std::filesystem::path& path, const FolderAt& from = FolderAt());

// Sets the permission bits to exactly 0755 (follows symbolic links).
Result<void> set_executable(const std::filesystem::path& path);

// Sets the permission bits of an existing folder to exactly 0700 (follows symbolic links).
Result<void> set_private_dir(const std::filesystem::path& path);

// Creates one new directory with mode exactly 0700; the parent must exist, an existing path fails.
Result<void> create_private_dir(const std::filesystem::path& path);

// Creates the folder and every missing ancestor, each new one with mode exactly 0700 whatever the umask.
// Folders that already exist keep their mode (an ancestor may be the user's own). An existing folder is
// no failure; a file in the way is (ENOTDIR or EEXIST).
Result<void> create_private_dirs(const std::filesystem::path& path);

// Opens the file for `flags` (O_CREAT and O_CLOEXEC are added) and leaves it exactly 0600 whatever the
// umask, an existing file with a wider or narrower mode included.
Result<Fd> open_private(const std::filesystem::path& path, int flags);

// Sets an existing file to exactly 0600 (a final symbolic link is not followed); a missing file is no
// failure. For files another library creates next to ours, left over from an earlier run.
Result<void> restrict_if_present(const std::filesystem::path& path);

// Takes the exclusive advisory lock of an open descriptor without waiting: true when taken, false when
// another open file holds it (also one of this process). The lock lasts until the descriptor is closed.
Result<bool> try_lock_exclusive(int fd);

struct FileId {
  std::uint64_t dev = 0;
  std::uint64_t ino = 0;
  friend bool operator==(const FileId&, const FileId&) = default;
};

// Identity of the path itself (a final symbolic link is not followed); absent on any failure.
std::optional<FileId> file_id(const std::filesystem::path& path);
// Identity of what the path resolves to; absent on any failure, a dangling link included.
std::optional<FileId> followed_file_id(const std::filesystem::path& path);

// A platform string holding a copy of the bytes, without decoding.
std::string os_string_from_bytes(std::string_view bytes);

// The invalid-input error of a path holding a zero byte or otherwise unusable (os_error EINVAL).
Error invalid_input(std::string_view what);

// True when the path text holds a zero byte and so cannot be handed to the system.
bool has_nul(std::string_view path);

}  // namespace qz::sys
