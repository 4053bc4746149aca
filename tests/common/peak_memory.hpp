#pragma once
// The peak memory a piece of work adds, measured in a forked child so that earlier peaks of the calling
// process do not hide it.

#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>

namespace qz::testing {

// A forked child shares the parent's pages of mapped files (the program's code and read-only data, its
// libraries) without mapping them: each one the child first touches adds to its resident size. The code a
// piece of work runs for the first time would count as memory it adds, more of it the less the code is
// optimised. This maps them in beforehand.
inline void map_in_mapped_files() {
  std::FILE* maps = std::fopen("/proc/self/maps", "r");
  if (maps == nullptr) return;
  char line[4352];
  while (std::fgets(line, sizeof line, maps) != nullptr) {
    unsigned long start = 0, end = 0, offset = 0, inode = 0;
    unsigned major = 0, minor = 0;
    char perms[5] = {};
    if (std::sscanf(line, "%lx-%lx %4s %lx %x:%x %lu", &start, &end, perms, &offset, &major, &minor, &inode) != 7)
      continue;
    // Anonymous memory was copied with the fork, and is counted already.
    if (perms[0] != 'r' || inode == 0) continue;
    // Fails (harmlessly) on pages past a file's end.
    ::madvise(reinterpret_cast<void*>(start), end - start, MADV_POPULATE_READ);
  }
  std::fclose(maps);
}

// KiB the work adds to the child's peak resident size; -1 when the child could not report. `work` runs in
// the child only and answers whether it did what was measured.
template <class Work>
long added_peak_kib(Work work) {
  int fds[2];
  if (::pipe(fds) != 0) return -1;
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    map_in_mapped_files();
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
