#pragma once
// The peak memory a piece of work adds, measured in a forked child so that earlier peaks of the calling
// process do not hide it.

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace qz::testing {

// KiB the work adds to the child's peak resident size; -1 when the child could not report. `work` runs in
// the child only and answers whether it did what was measured.
template <class Work>
long added_peak_kib(Work work) {
  int fds[2];
  if (::pipe(fds) != 0) return -1;
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    rusage before{}, after{};
    ::getrusage(RUSAGE_SELF, &before);
    const bool done = work();
    ::getrusage(RUSAGE_SELF, &after);
    const long added = done ? after.ru_maxrss - before.ru_maxrss : -1;
    (void)!::write(fds[1], &added, sizeof added);
    ::_exit(0);
  }
  ::close(fds[1]);
  long added = -1;
  if (::read(fds[0], &added, sizeof added) != static_cast<ssize_t>(sizeof added)) added = -1;
  ::close(fds[0]);
  ::waitpid(pid, nullptr, 0);
  return added;
}

}  // namespace qz::testing
