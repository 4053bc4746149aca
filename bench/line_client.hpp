#pragma once
// The client both sides of a line-protocol benchmark share, doing only what any client must: send the
// request, read to the line feed (each byte looked at once, received straight into one reused buffer),
// and check that the answer carries the request's id. Whatever else a side's answer holds is checked once
// before the timed loop, never per call, so that neither side's figure includes the client's reading of
// a large answer.
//
// And the plain read-and-split loop the line-reader floors are: read() into a buffer, memchr for each
// line feed, nothing decoded and nothing copied per line.

#include <fcntl.h>
#include <spawn.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <sys/un.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <charconv>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace qz::bench {

// Whether `line` carries `"id":<id>` as a member at its start or its end: where the daemon (first) and
// JSON-RPC 2.0 servers that write the id last put it. Looks at a few dozen bytes whatever the line's size.
inline bool has_id(std::string_view line, std::uint64_t id) {
  char want[40] = "\"id\":";
  auto [end, ec] = std::to_chars(want + 5, want + sizeof want, id);
  const std::string_view key(want, static_cast<std::size_t>(end - want));
  auto member_at = [&](std::size_t at) {
    if (at + key.size() >= line.size() || line.substr(at, key.size()) != key) return false;
    const char next = line[at + key.size()];
    return next == ',' || next == '}';
  };
  constexpr std::size_t kWindow = 48;
  for (std::size_t at = 0; at < std::min(kWindow, line.size()); ++at)
    if (member_at(at)) return true;
  for (std::size_t at = line.size() > kWindow ? line.size() - kWindow : 0; at < line.size(); ++at)
    if (member_at(at)) return true;
  return false;
}

// Reads lines from a stream socket or pipe into one buffer that is reused (and grows only once to the
// longest line).
class LineReader {
 public:
  explicit LineReader(int fd) : fd_(fd), buf_(1 << 16) {}

  // The next line without its line feed, valid until the next call; empty data() at the end of input.
  std::string_view next() {
    if (start_ > 0 && start_ == end_) start_ = end_ = scanned_ = 0;
    for (;;) {
      if (const void* nl = std::memchr(buf_.data() + scanned_, '\n', end_ - scanned_)) {
        const std::size_t at = static_cast<std::size_t>(static_cast<const char*>(nl) - buf_.data());
        std::string_view line(buf_.data() + start_, at - start_);
        start_ = scanned_ = at + 1;
        return line;
      }
      scanned_ = end_;
      if (start_ > 0) {
        // Keep the part of the line read so far at the buffer's start.
        std::memmove(buf_.data(), buf_.data() + start_, end_ - start_);
        end_ -= start_;
        scanned_ = end_;
        start_ = 0;
      }
      if (end_ == buf_.size()) buf_.resize(buf_.size() * 2);
      const ssize_t n = ::read(fd_, buf_.data() + end_, buf_.size() - end_);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return {};
      end_ += static_cast<std::size_t>(n);
    }
  }

 private:
  int fd_;
  std::vector<char> buf_;
  std::size_t start_ = 0, scanned_ = 0, end_ = 0;
};

// Starts `QZ serve --data-dir DATA` with `envp`, its standard streams on /dev/null; its pid, or aborts.
inline pid_t spawn_serve(const char* qz, const std::string& data, char* const* envp) {
  const char* argv[] = {qz, "serve", "--data-dir", data.c_str(), nullptr};
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  for (int fd : {0, 1, 2}) posix_spawn_file_actions_addopen(&fa, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
  pid_t pid = -1;
  if (::posix_spawn(&pid, qz, &fa, nullptr, const_cast<char**>(argv), envp) != 0) std::abort();
  posix_spawn_file_actions_destroy(&fa);
  return pid;
}

// Stops a daemon `spawn_serve` started, as a user does (SIGTERM), and reaps it.
inline void stop_serve(pid_t pid) {
  ::kill(pid, SIGTERM);
  int status = 0;
  ::waitpid(pid, &status, 0);
}

// A connection to the Unix socket at `path`; -1 when nothing listens there (yet).
inline int connect_unix(const char* path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path, sizeof addr.sun_path - 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

inline void send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) std::abort();
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

inline void write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) std::abort();
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

// One request on a socket and its answer line; aborts when the connection ends or the id is not the
// request's.
class LineClient {
 public:
  explicit LineClient(int fd) : fd_(fd), reader_(fd) {}

  std::string_view call(std::string_view request, std::uint64_t id) {
    send_all(fd_, request);
    const std::string_view line = reader_.next();
    if (line.data() == nullptr || !has_id(line, id)) std::abort();
    return line;
  }

 private:
  int fd_;
  LineReader reader_;
};

// The lines of `fd` up to its end, split with read() and memchr; each line is handed to `on_line` as a
// view into the read buffer (a line split across two reads is first moved to the buffer's start).
template <class OnLine>
std::size_t split_lines(int fd, OnLine&& on_line) {
  std::vector<char> buf(1 << 16);
  std::size_t have = 0, lines = 0;
  for (;;) {
    if (have == buf.size()) buf.resize(buf.size() * 2);
    const ssize_t n = ::read(fd, buf.data() + have, buf.size() - have);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    std::size_t start = 0, scan = have;
    have += static_cast<std::size_t>(n);
    while (const void* nl = std::memchr(buf.data() + scan, '\n', have - scan)) {
      const std::size_t at = static_cast<std::size_t>(static_cast<const char*>(nl) - buf.data());
      on_line(std::string_view(buf.data() + start, at - start));
      ++lines;
      start = scan = at + 1;
    }
    if (start > 0) {
      std::memmove(buf.data(), buf.data() + start, have - start);
      have -= start;
    }
  }
  return lines;
}

// Each timed call's latency, reported as the "p50_us" and "p99_us" counters.
class Latencies {
 public:
  template <class Call>
  void time(Call&& call) {
    const auto t0 = std::chrono::steady_clock::now();
    call();
    add(std::chrono::steady_clock::now() - t0);
  }
  // One call timed by the caller (one that cannot be wrapped in a function, a coroutine's).
  void add(std::chrono::steady_clock::duration took) {
    us_.push_back(std::chrono::duration<double, std::micro>(took).count());
  }
  // Takes in another's latencies (one per thread of a concurrent run).
  void merge(const Latencies& other) { us_.insert(us_.end(), other.us_.begin(), other.us_.end()); }
  void report(benchmark::State& state) {
    if (us_.empty()) return;
    std::sort(us_.begin(), us_.end());
    state.counters["p50_us"] = us_[us_.size() / 2];
    state.counters["p99_us"] = us_[us_.size() * 99 / 100];
  }

 private:
  std::vector<double> us_;
};

// `hello` round trips one after another on `fd`, each with its own id (from 1), with their 50th and 99th
// percentiles.
inline void timed_hellos(benchmark::State& state, int fd) {
  LineClient client(fd);
  Latencies latencies;
  std::uint64_t id = 0;
  std::string request;
  for (auto _ : state) {
    ++id;
    request = "{\"id\":" + std::to_string(id) + ",\"method\":\"hello\"}\n";
    latencies.time([&] { client.call(request, id); });
  }
  latencies.report(state);
}

}  // namespace qz::bench
