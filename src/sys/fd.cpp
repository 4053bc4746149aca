#include "sys/fd.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace qz::sys {

void Fd::reset(int fd) noexcept {
  // Linux releases the descriptor even when close fails (EINTR included): never retried.
  if (fd_ >= 0 && fd_ != fd) ::close(fd_);
  fd_ = fd;
}

int Fd::close() noexcept {
  if (fd_ < 0) return 0;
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

}  // namespace qz::sys
