#pragma once
// The peak memory a piece of work adds, measured in a forked child so that earlier peaks of the calling
// process do not hide it.

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>

namespace qz::testing {

// KiB the work adds to the child's peak resident size; -1 when the child could not report. `work` runs in
// the child only and answers whether it did what was measured.
// A forked child maps the program's code anew, page by page as it first runs it: code the work runs for the
// first time would count as memory the work takes, so much that where the build lays out its code decides.
// Every readable code page is mapped before the measure starts.
inline void map_all_code() {
  std::FILE* maps = std::fopen("/proc/self/maps", "r");
  if (maps == nullptr) return;
  const long page = ::sysconf(_SC_PAGESIZE);
  char line[4096];
  while (std::fgets(line, sizeof line, maps)) {
    unsigned long lo = 0, hi = 0;
    char perms[5] = {};
    if (std::sscanf(line, "%lx-%lx %4s", &lo, &hi, perms) != 3 || perms[0] != 'r' || perms[2] != 'x') continue;
    for (unsigned long at = lo; at < hi; at += static_cast<unsigned long>(page))
      (void)*reinterpret_cast<const volatile char*>(at);
  }
  std::fclose(maps);
}

template <class Work>
long added_peak_kib(Work work) {
  int fds[2];
  if (::pipe(fds) != 0) return -1;
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    map_all_code();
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
