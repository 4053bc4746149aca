#pragma once
// Waiting on real processes in tests without sleeping for fixed seconds.

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace qz::testing {

// Polls `cond` every 5 ms until it holds or `limit` passes; answers whether it held.
inline bool eventually(const std::function<bool()>& cond, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return cond();
}

inline bool alive(int pid) { return ::kill(pid, 0) == 0; }

// A /proc file whole, empty when it can't be read. Not through a stream iterator: a process that ends
// while its file is read fails the read (ESRCH), which a filebuf throws past such an iterator.
inline std::string proc_file(const std::filesystem::path& path) {
  std::string out;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return out;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

// Threads of this process whose name starts with `prefix` (the kernel keeps 15 bytes of it) that have not
// ended. A joined thread can still be listed for a moment while the kernel finishes its exit: it has given
// up its memory by then (its statm reads all zeros), so it is not counted.
inline int live_threads_named(const std::string& prefix) {
  int n = 0;
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", ec)) {
    std::string name = proc_file(task.path() / "comm");
    if (name.rfind(prefix, 0) != 0) continue;
    const std::string statm = proc_file(task.path() / "statm");
    if (!statm.empty() && statm.rfind("0 ", 0) != 0) ++n;
  }
  return n;
}

// The processes /proc lists in process group `pgid`, zombies included.
inline int group_members(int pgid) {
  int n = 0;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc", ec)) {
    std::ifstream in(e.path() / "stat");
    std::string stat;
    if (!std::getline(in, stat)) continue;
    // "pid (comm) state ppid pgrp ...": comm may hold spaces and parentheses, so read after the last ')'.
    const auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 1));
    std::string state;
    int ppid = 0, pgrp = 0;
    if (rest >> state >> ppid >> pgrp && pgrp == pgid) ++n;
  }
  return n;
}

// The pids whose /proc/PID/`file` holds `text`.
inline std::vector<std::string> proc_files_holding(const std::string& file, const std::string& text) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = e.path().filename();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(e.path() / file, std::ios::binary);
    std::stringstream bytes;
    bytes << in.rdbuf();
    if (bytes.str().find(text) != std::string::npos) out.push_back(name);
  }
  return out;
}

// The pids whose command lines hold `text` (a secret that must reach a child only through its environment).
inline std::vector<std::string> command_lines_holding(const std::string& text) {
  return proc_files_holding("cmdline", text);
}

// The pids whose environment holds the entry `entry` ("HOME=/tmp/x/home"): what a test's daemon started.
inline std::vector<std::string> environments_holding(const std::string& entry) {
  std::vector<std::string> out;
  for (auto& pid : proc_files_holding("environ", entry)) {
    std::ifstream in("/proc/" + pid + "/environ", std::ios::binary);
    std::string one;
    while (std::getline(in, one, '\0'))
      if (one == entry) {
        out.push_back(pid);
        break;
      }
  }
  return out;
}

}  // namespace qz::testing
