/*
 * Finds processes by looking through /proc for an exact NAME=VALUE entry in their environment, and
 * can kill those it finds. Listing and killing share one scan; killing repeats it, keeps a pidfd
 * for each process signalled, and finally waits on those descriptors. Separately, a mutex-guarded
 * optional string holds the daemon's own mark.
 */
#include "sys/marked_processes.hpp"

#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <string>

#include "support/text.hpp"
#include "sys/fd.hpp"
#include "sys/fs.hpp"

namespace qz::sys {

namespace {

bool environ_holds(int pid, const std::string& entry) {
  auto env = read_file("/proc/" + std::to_string(pid) + "/environ");
  if (!env.ok()) return false;  // gone, a zombie, or not ours to read
  const std::string& block = env.value();
  // Entries are compared whole, so "A=1" matches neither "A=12" nor "BA=1".
  for (std::size_t at = 0; at < block.size();) {
    std::size_t end = block.find('\0', at);
    if (end == std::string::npos) end = block.size();
    if (block.compare(at, end - at, entry) == 0) return true;
    at = end + 1;
  }
  return false;
}

std::string marker_entry(std::string_view name, std::string_view value) {
  std::string e(name);
  e += '=';
  e += value;
  return e;
}

std::vector<int> scan_for_marker(const std::string& entry) {
  std::vector<int> found;
  const int self = static_cast<int>(::getpid());
  std::error_code ec;
  // A failure to open or advance the listing ends the scan with the pids found so far.
  for (std::filesystem::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    const int pid = std::atoi(name.c_str());
    // Skips init as well as the caller, so kill_marked cannot signal either.
    if (pid <= 1 || pid == self) continue;
    if (environ_holds(pid, entry)) found.push_back(pid);
  }
  return found;
}

}  // namespace

std::vector<int> processes_marked(std::string_view name, std::string_view value) {
  if (name.empty()) return {};
  return scan_for_marker(marker_entry(name, value));
}

std::size_t kill_marked(std::string_view name, std::string_view value, int rounds,
                        std::chrono::milliseconds exit_within) {
  if (name.empty()) return 0;
  const std::string entry = marker_entry(name, value);
  std::map<int, Fd> killed;
  for (int round = 0; round < rounds; ++round) {
    bool fresh = false;
    for (int pid : scan_for_marker(entry)) {
      if (killed.count(pid) != 0) continue;  // still dying
      // Opened first, then checked again: the descriptor pins the process the check saw.
      Fd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
      if (!pidfd.valid() || !environ_holds(pid, entry)) continue;
      if (::syscall(SYS_pidfd_send_signal, pidfd.get(), SIGKILL, nullptr, 0) == 0) {
        killed.emplace(pid, std::move(pidfd));
        fresh = true;
      }
    }
    // Processes that could not be opened or signalled do not count as fresh, so they alone cannot
    // keep the rounds going.
    if (!fresh) break;
  }
  // A pidfd turns readable once its process has ended.
  const auto deadline = std::chrono::steady_clock::now() + exit_within;
  // The deadline is shared by all processes, not granted to each; with the default of zero no wait
  // takes place.
  for (auto& [pid, fd] : killed) {
    for (;;) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      pollfd p{fd.get(), POLLIN, 0};
      // Capped at one second so the value fits poll's int: 2500 ms left means waits of about 1000,
      // 1000 and 500. A timeout or a signal goes round again and recomputes what is left.
      const int r = ::poll(&p, 1, static_cast<int>(std::min<std::int64_t>(left.count(), 1000)));
      if (r > 0 || (r < 0 && errno != EINTR)) break;
    }
  }
  return killed.size();
}

namespace {

// Guards the mark below; readers get a copy, so none holds a reference while it is replaced.
std::mutex mark_mutex;
std::optional<std::string> mark;

}  // namespace

void set_daemon_mark(std::string value) {
  std::lock_guard l(mark_mutex);
  mark = std::move(value);
}

std::optional<std::string> daemon_mark() {
  std::lock_guard l(mark_mutex);
  return mark;
}

std::string daemon_mark_for(const std::filesystem::path& data_dir) {
  std::error_code ec;
  // Resolving links gives the same mark for different spellings of one existing folder.
  const std::filesystem::path canonical = std::filesystem::canonical(data_dir, ec);
  return text::lossy_utf8((ec ? data_dir : canonical).native());
}

}  // namespace qz::sys
