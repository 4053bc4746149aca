/*
 * Closes, duplicates and creates descriptors under a single owner and pushes whole buffers through
 * them, turning errno into a returned code or an Error.
 */
#include "sys/fd.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace qz::sys {

// Passing the number already held leaves it open.
void Fd::reset(int fd) noexcept {
  // Linux releases the descriptor even when close fails (EINTR included): never retried.
  if (fd_ >= 0 && fd_ != fd) ::close(fd_);
  fd_ = fd;
}

int Fd::close() noexcept {
  if (fd_ < 0) return 0;
  // release() empties the object before the system call, so the destructor cannot close the same
  // number a second time.
  if (::close(release()) != 0 && errno != EINTR) return errno;
  return 0;
}

Result<Fd> Fd::duplicate(int lowest) const {
  int fd = ::fcntl(fd_, F_DUPFD_CLOEXEC, lowest);
  if (fd < 0) return Error::from_errno("duplicating a descriptor", errno);
  return Fd(fd);
}

Result<Pipe> make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return Error::from_errno("pipe", errno);
  return Pipe{Fd(fds[0]), Fd(fds[1])};
}

Result<void> write_all(int fd, std::string_view bytes) {
  // Linux writes at most this much at once whatever is asked.
  constexpr std::size_t max_chunk = 0x7ffff000;
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), std::min(bytes.size(), max_chunk));
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN) {
        // The result of poll goes unchecked, since the next write reports whatever is wrong.
        pollfd p{fd, POLLOUT, 0};
        ::poll(&p, 1, -1);
        continue;
      }
      return Error::from_errno("write", errno);
    }
    // Retrying here could loop forever without progress.
    if (n == 0) return Error(ErrorKind::io, "failed to write whole buffer");
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

}  // namespace qz::sys
