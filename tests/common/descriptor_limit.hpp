#pragma once
// A process out of file descriptors, without opening thousands: the soft RLIMIT_NOFILE lowered to just
// above the descriptors in use, for this process while the object lives, or for another process (a daemon
// under test). A new descriptor takes the lowest free number, which must stay below the limit.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/types.h>
#include <unistd.h>

#include <filesystem>
#include <set>
#include <string>

namespace qz::testing {

class NoDescriptorFree {
 public:
  NoDescriptorFree() {
    ::getrlimit(RLIMIT_NOFILE, &was_);
    rlimit l = was_;
    // Lowered to each free number found until none is left below the limit.
    for (;;) {
      const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
      if (fd < 0) break;
      ::close(fd);
      l.rlim_cur = static_cast<rlim_t>(fd);
      EXPECT_EQ(::setrlimit(RLIMIT_NOFILE, &l), 0);
    }
  }
  ~NoDescriptorFree() { ::setrlimit(RLIMIT_NOFILE, &was_); }
  NoDescriptorFree(const NoDescriptorFree&) = delete;
  NoDescriptorFree& operator=(const NoDescriptorFree&) = delete;

 private:
  rlimit was_{};
};

// Sets the soft descriptor limit of process `pid` so that exactly `more` further descriptors fit.
inline bool allow_more_fds_of(pid_t pid, int more) {
  std::set<int> taken;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec))
    taken.insert(std::stoi(e.path().filename().string()));
  if (ec) return false;
  int limit = 0;
  for (int free_seen = 0; free_seen < more; ++limit)
    if (!taken.contains(limit)) ++free_seen;
  rlimit l{};
  if (::prlimit(pid, RLIMIT_NOFILE, nullptr, &l) != 0) return false;
  l.rlim_cur = static_cast<rlim_t>(limit);
  return ::prlimit(pid, RLIMIT_NOFILE, &l, nullptr) == 0;
}

// Gives process `pid` its hard descriptor limit as its soft one.
inline bool lift_fd_limit_of(pid_t pid) {
  rlimit l{};
  if (::prlimit(pid, RLIMIT_NOFILE, nullptr, &l) != 0) return false;
  l.rlim_cur = l.rlim_max;
  return ::prlimit(pid, RLIMIT_NOFILE, &l, nullptr) == 0;
}

}  // namespace qz::testing
