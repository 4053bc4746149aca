#pragma once
// A `qz serve` running in the background for one test: its output goes to files, the test signals it and
// waits for its end. A daemon still running when the object goes away is killed, and so is whatever it
// started that still runs.

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/temp_dir.hpp"
#include "sys/marked_processes.hpp"

namespace qz::testing {

// A connected client socket, or -1.
inline int connect_unix(const std::filesystem::path& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Sends `line` and a line feed, then reads one line back (without its line feed); empty after 20 s.
inline std::string exchange_line(int fd, const std::string& line) {
  std::string out = line + "\n";
  for (std::size_t off = 0; off < out.size();) {
    ssize_t n = ::send(fd, out.data() + off, out.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return {};
    off += static_cast<std::size_t>(n);
  }
  std::string got;
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 20000) <= 0) return {};
    char c;
    if (::read(fd, &c, 1) != 1) return got;
    if (c == '\n') return got;
    got += c;
  }
}

class ServeProcess {
 public:
  // Runs `qz serve --data-dir <data_dir>` with `extra` arguments after it, under `umask` when given, with
  // the variables of `env` ("NAME=value") set over the test's own environment.
  explicit ServeProcess(const std::filesystem::path& data_dir, std::vector<std::string> extra = {},
                        std::optional<std::string> umask = std::nullopt, std::vector<std::string> env = {})
      : socket_(data_dir / "qz.sock"), data_dir_(data_dir) {
    std::vector<std::string> args;
    if (umask) args = {"/bin/sh", "-c", "umask " + *umask + " && exec \"$0\" \"$@\"", QZ_EXECUTABLE};
    else args = {QZ_EXECUTABLE};
    for (const char* a : {"serve", "--data-dir"}) args.emplace_back(a);
    args.push_back(data_dir.string());
    args.insert(args.end(), extra.begin(), extra.end());
    start(std::move(args), std::move(env));
  }
  // Runs another program that serves `socket` (argv[0] a path), e.g. a test's own daemon build.
  ServeProcess(std::vector<std::string> args, std::filesystem::path socket) : socket_(std::move(socket)) {
    start(std::move(args), {});
  }

  ~ServeProcess() {
    if (pid_ > 0 && !status_) {
      ::kill(pid_, SIGKILL);
      wait();
      // Killed, the daemon leaves its harnesses to the next daemon on its data dir. None comes after a test's
      // end: they are ended here, and waited for, before they write into folders the test then removes. (A
      // test that kills its daemon itself sees to what it left, as a rule with that next daemon.)
      if (data_dir_)
        sys::kill_marked(sys::kDaemonMarkVar, sys::daemon_mark_for(*data_dir_), 20, std::chrono::seconds(10));
    }
  }

  ServeProcess(const ServeProcess&) = delete;
  ServeProcess& operator=(const ServeProcess&) = delete;

 private:
  void start(std::vector<std::string> args, std::vector<std::string> env) {
    ::signal(SIGPIPE, SIG_IGN);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, (logs_ / "out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&fa, 2, (logs_ / "err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    env.emplace_back("NO_COLOR=1");
    auto overridden = [&env](const char* e) {
      if (std::strncmp(e, "SPDLOG_LEVEL=", 13) == 0) return true;
      for (const auto& kv : env) {
        const std::size_t name = kv.find('=');
        if (name != std::string::npos && std::strncmp(e, kv.c_str(), name + 1) == 0) return true;
      }
      return false;
    };
    std::vector<std::string> env_s;
    for (char** e = environ; *e != nullptr; ++e) {
      if (!overridden(*e)) env_s.emplace_back(*e);
    }
    env_s.insert(env_s.end(), env.begin(), env.end());
    std::vector<char*> envp;
    for (auto& e : env_s) envp.push_back(e.data());
    envp.push_back(nullptr);
    if (::posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
  }

 public:
  // Waits until the socket accepts a connection: true; false when the daemon ended first (or after 60 s).
  bool wait_listening() {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
      if (int fd = connect_unix(socket_); fd >= 0) {
        ::close(fd);
        return true;
      }
      if (exited()) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }

  void signal(int sig) { ::kill(pid_, sig); }
  pid_t pid() const { return pid_; }

  // The exit status, or 128 + the signal that ended it. A daemon killed while it was starting a program
  // is gone only once that child has let go of its copies of the daemon's descriptors (when it runs its
  // program): until then the next daemon on the data dir finds the lock held and the old socket listening.
  int wait() {
    if (!status_) {
      int st = 0;
      while (::waitpid(pid_, &st, 0) < 0 && errno == EINTR) {}
      status_ = decode(st);
      if (WIFSIGNALED(st) && data_dir_) wait_lock_free(*data_dir_ / "qz.lock");
    }
    return *status_;
  }

  // The exit status as wait() gives it, or none while the daemon still runs after `guard` (only a guard
  // against a hung test: a daemon that does not stop is the fault it shows).
  std::optional<int> wait_for(std::chrono::seconds guard) {
    const auto deadline = std::chrono::steady_clock::now() + guard;
    while (!exited()) {
      if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return wait();
  }

  const std::filesystem::path& socket() const { return socket_; }
  std::string out() const { return read_file(logs_ / "out"); }
  std::string err() const { return read_file(logs_ / "err"); }

 private:
  static int decode(int st) { return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st); }

  static void wait_lock_free(const std::filesystem::path& lock) {
    const int fd = ::open(lock.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (::flock(fd, LOCK_EX | LOCK_NB) != 0 && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ::close(fd);  // lets the lock go, if it was taken
  }

  bool exited() {
    if (status_) return true;
    int st = 0;
    if (::waitpid(pid_, &st, WNOHANG) == pid_) {
      status_ = decode(st);
      return true;
    }
    return false;
  }

  std::filesystem::path socket_;
  std::optional<std::filesystem::path> data_dir_;
  TempDir logs_;
  pid_t pid_ = -1;
  std::optional<int> status_;
};

}  // namespace qz::testing
