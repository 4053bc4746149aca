#pragma once
// A child that replays a recorded stream on its standard output (`cat` of the recording), and the floor
// every frames benchmark is measured against: a plain read-and-split loop over the same pipe (read() into
// one buffer, memchr for each line feed, lines counted), on the benchmark's own thread. It is the fair floor
// for a line reader: the least any reader of those lines must do, with no checks, no copies and no runtime;
// it decodes and maps nothing, so it is a lower bound, not a peer doing the same work.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <utility>

#include "line_client.hpp"

namespace qz::bench {

// The child's pid and the read end of its standard output.
inline std::pair<pid_t, int> replay(const std::string& recording) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) std::abort();
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
  const char* argv[] = {"cat", recording.c_str(), nullptr};
  pid_t pid = 0;
  if (::posix_spawnp(&pid, "cat", &fa, nullptr, const_cast<char**>(argv), environ) != 0) std::abort();
  posix_spawn_file_actions_destroy(&fa);
  ::close(fds[1]);
  return {pid, fds[0]};
}

inline void reap(pid_t pid) {
  int status = 0;
  ::waitpid(pid, &status, 0);
}

// Lines per second of the plain read-and-split loop over `recording`, which holds `lines` lines.
inline void floor_lines(benchmark::State& state, const std::string& recording, long lines) {
  long seen = 0;
  for (auto _ : state) {
    auto [pid, fd] = replay(recording);
    std::size_t bytes = 0;
    seen = static_cast<long>(split_lines(fd, [&bytes](std::string_view line) { bytes += line.size(); }));
    benchmark::DoNotOptimize(bytes);
    ::close(fd);
    reap(pid);
  }
  if (seen != lines) state.SkipWithError(("lost lines: " + std::to_string(seen)).c_str());
  state.SetItemsProcessed(int64_t(state.iterations()) * lines);
}

}  // namespace qz::bench
