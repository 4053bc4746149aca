#pragma once
// A full disk without root: writes past the kernel's file-size limit fail (EFBIG, with SIGXFSZ ignored) on
// real files, for this process while the object lives, or for another process (a daemon under test).

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/types.h>

namespace qz::testing {

class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t limit) {
    old_handler_ = ::signal(SIGXFSZ, SIG_IGN);
    ::getrlimit(RLIMIT_FSIZE, &old_);
    rlimit l = old_;
    l.rlim_cur = limit;
    EXPECT_EQ(::setrlimit(RLIMIT_FSIZE, &l), 0);
  }
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &old_);
    ::signal(SIGXFSZ, old_handler_);
  }
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;

 private:
  rlimit old_{};
  sighandler_t old_handler_;
};

// Sets the soft file-size limit of process `pid` (RLIM_INFINITY lifts it). The process must ignore SIGXFSZ,
// or a refused write ends it.
inline bool limit_file_size_of(pid_t pid, rlim_t limit) {
  rlimit old{};
  if (::prlimit(pid, RLIMIT_FSIZE, nullptr, &old) != 0) return false;
  rlimit l = old;
  l.rlim_cur = limit;
  return ::prlimit(pid, RLIMIT_FSIZE, &l, nullptr) == 0;
}

}  // namespace qz::testing
