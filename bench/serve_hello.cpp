// `hello` round trips on the socket of the daemon program itself (`qz serve` over an empty data dir, its
// own process with its own runtime, as clients meet it), one after another on one connection, against a
// plain line echo on a Unix socket of the same kind: one thread that accepts, reads, finds each line feed
// with memchr and sends the line back. The echo is the fair floor for `hello`, whose answer the daemon holds
// ready: it is the least a server answering one line with another must do. Both are read by the same
// client (line_client.hpp: to the line feed, the id checked); the daemon's first answer is checked in full.
// p50 and p99 are reported; the goal is a p50 of at least half the echo's and a p99 within three times.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "line_client.hpp"
#include "ratio_main.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;

int connect_to(const fs::path& path) { return qz::bench::connect_unix(path.c_str()); }

fs::path temp_dir(const char* name) {
  std::string tmpl = (fs::temp_directory_path() / name).string() + "-XXXXXX";
  if (!::mkdtemp(tmpl.data())) std::abort();
  return tmpl;
}

void BM_Hello_ours(benchmark::State& state) {
  const fs::path dir = temp_dir("qz-bench-hello");
  const char* argv[] = {QZ_BIN, "serve", "--data-dir", dir.c_str(), nullptr};
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  for (int fd : {0, 1, 2}) posix_spawn_file_actions_addopen(&fa, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
  pid_t pid = 0;
  if (::posix_spawn(&pid, QZ_BIN, &fa, nullptr, const_cast<char**>(argv), environ) != 0) std::abort();
  posix_spawn_file_actions_destroy(&fa);
  int fd = -1;
  while ((fd = connect_to(dir / "qz.sock")) < 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  {
    qz::bench::LineClient client(fd);
    if (client.call("{\"id\":0,\"method\":\"hello\"}\n", 0).rfind("{\"id\":0,\"result\":", 0) != 0) std::abort();
  }
  qz::bench::timed_hellos(state, fd);
  ::close(fd);
  ::kill(pid, SIGTERM);
  int status = 0;
  ::waitpid(pid, &status, 0);
  std::error_code ec;
  fs::remove_all(dir, ec);
}

void BM_Hello_floor(benchmark::State& state) {
  const fs::path dir = temp_dir("qz-bench-echo");
  const fs::path path = dir / "echo.sock";
  const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  if (::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listener, 4) != 0) std::abort();
  std::thread echo([listener] {
    const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return;
    qz::bench::LineReader lines(fd);
    // The line goes back with the line feed that follows it in the read buffer.
    for (std::string_view line; (line = lines.next()).data() != nullptr;)
      if (::send(fd, line.data(), line.size() + 1, MSG_NOSIGNAL) != static_cast<ssize_t>(line.size() + 1)) break;
    ::close(fd);
  });
  const int fd = connect_to(path);
  if (fd < 0) std::abort();
  qz::bench::timed_hellos(state, fd);
  ::close(fd);
  echo.join();
  ::close(listener);
  std::error_code ec;
  fs::remove_all(dir, ec);
}

}  // namespace

BENCHMARK(BM_Hello_ours)->Name("ServeHello/ours")->UseRealTime()->Unit(benchmark::kMicrosecond)->Repetitions(5);
BENCHMARK(BM_Hello_floor)->Name("ServeHello/floor")->UseRealTime()->Unit(benchmark::kMicrosecond)->Repetitions(5);

QZ_BENCH_RATIO_MAIN()
