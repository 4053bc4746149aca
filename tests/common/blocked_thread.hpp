#pragma once
// Telling that a thread of this process sleeps on a given std::mutex, so a test can make an overlap happen
// instead of hoping a fixed sleep was long enough: a thread blocked in lock() sleeps in a futex wait on the
// mutex's own word, and Linux shows the call and its arguments in /proc/self/task/<tid>/syscall.

#include <sys/syscall.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <mutex>
#include <string>

namespace qz::testing {

// The calling thread's kernel id.
inline pid_t thread_id() { return static_cast<pid_t>(::syscall(SYS_gettid)); }

// Whether thread `tid` of this process sleeps in a futex wait on `m`.
inline bool blocked_on(pid_t tid, std::mutex& m) {
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/syscall");
  long call = -1;
  std::string word;
  // "running" (not in a call) does not read as a number.
  if (!(in >> call >> word) || call != SYS_futex) return false;
  return std::stoull(word, nullptr, 16) == reinterpret_cast<std::uintptr_t>(m.native_handle());
}

}  // namespace qz::testing
