#include "sys/sync.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace qz::sys {

Result<void> sync_to_disk(int fd) {
#if defined(__APPLE__)
  if (::fcntl(fd, F_FULLFSYNC) == 0) return ok();
  // Some file systems (network, FAT) refuse the full flush; fsync is the most they offer.
  if (errno != ENOTSUP && errno != EINVAL && errno != ENOTTY) return Error::from_errno("fcntl(F_FULLFSYNC)", errno);
  if (::fsync(fd) != 0) return Error::from_errno("fsync", errno);
  return ok();
#else
  struct stat st;
  if (::fstat(fd, &st) != 0) return Error::from_errno("fstat", errno);
  // A folder's entries are metadata, which fdatasync need not write.
  const bool folder = S_ISDIR(st.st_mode);
  int rc;
  do { rc = folder ? ::fsync(fd) : ::fdatasync(fd); } while (rc != 0 && errno == EINTR);
  if (rc != 0) return Error::from_errno(folder ? "fsync" : "fdatasync", errno);
  return ok();
#endif
}

}  // namespace qz::sys
