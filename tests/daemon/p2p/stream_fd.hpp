#pragma once
// A QUIC stream's local end as a blocking descriptor, for tests that read and write with plain calls.

#include <fcntl.h>

#include "sys/ipc.hpp"

namespace qz::testing {

inline int blocking_fd(sys::UnixStream& stream) {
  const int fd = stream.release();
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return fd;
}

}  // namespace qz::testing
