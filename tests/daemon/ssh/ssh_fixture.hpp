#pragma once
// A running `qz serve` reached the way an editor reaches it: a stand-in of the Quillory app listens on a
// Unix socket, answers `qz ssh-proxy`'s request line, sends `ssh.open` on its own connection to the daemon
// and relays the bytes; OpenSSH's programs run with `ProxyCommand=qz ssh-proxy --socket STANDIN HOST_ID`.

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <iostream>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/temp_dir.hpp"
#include "daemon/run_qz.hpp"
#include "daemon/server/serve_process.hpp"

namespace qz::testing {

// Reads one line (without its line feed) from `fd`, byte by byte so nothing behind it is taken.
inline std::optional<std::string> read_line(int fd) {
  std::string line;
  for (;;) {
    char c;
    ssize_t n = ::read(fd, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    if (c == '\n') return line;
    line += c;
  }
}

inline bool send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Copies both ways between two sockets until both directions have ended (or `stop` is readable).
inline void relay(int a, int b, int stop) {
  bool a_open = true, b_open = true;
  char buf[65536];
  while (a_open || b_open) {
    pollfd fds[3] = {{a, static_cast<short>(a_open ? POLLIN : 0), 0},
                     {b, static_cast<short>(b_open ? POLLIN : 0), 0},
                     {stop, POLLIN, 0}};
    if (::poll(fds, 3, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[2].revents) return;
    for (int i = 0; i < 2; ++i) {
      if (!fds[i].revents) continue;
      int from = i == 0 ? a : b, to = i == 0 ? b : a;
      ssize_t n = ::read(from, buf, sizeof buf);
      if (n <= 0) {
        ::shutdown(to, SHUT_WR);
        (i == 0 ? a_open : b_open) = false;
        continue;
      }
      if (!send_all(to, std::string_view(buf, static_cast<std::size_t>(n)))) return;
    }
  }
}

// The app's side of the proxy socket.
class StandIn {
 public:
  StandIn(std::filesystem::path listen_at, std::filesystem::path daemon_socket)
      : path_(std::move(listen_at)), daemon_(std::move(daemon_socket)) {
    stop_ = ::eventfd(0, EFD_CLOEXEC);
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path_.c_str(), sizeof addr.sun_path - 1);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 64) != 0)
      throw std::runtime_error("stand-in: bind");
    accepting_ = std::thread([this] { accept_loop(); });
  }
  ~StandIn() {
    std::uint64_t one = 1;
    (void)!::write(stop_, &one, sizeof one);
    accepting_.join();
    std::vector<std::thread> ts;
    {
      std::lock_guard l(m_);
      ts.swap(relays_);
    }
    for (auto& t : ts) t.join();
    ::close(fd_);
    ::close(stop_);
  }
  const std::filesystem::path& path() const { return path_; }
  int served() const { return served_.load(); }

 private:
  void accept_loop() {
    for (;;) {
      pollfd fds[2] = {{fd_, POLLIN, 0}, {stop_, POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) continue;
      if (fds[1].revents) return;
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      std::lock_guard l(m_);
      relays_.emplace_back([this, c] { serve(c); });
    }
  }

  void serve(int client) {
    ++served_;
    auto request = read_line(client);
    int daemon = request ? connect_unix(daemon_) : -1;
    if (daemon >= 0 && send_all(daemon, R"({"id":1,"method":"ssh.open"})"
                                        "\n")) {
      auto reply = read_line(daemon);
      auto answer = reply ? nlohmann::json::parse(*reply, nullptr, false) : nlohmann::json();
      if (answer.is_object() && answer.contains("result")) {
        send_all(client, "{\"ok\":true}\n");
        relay(client, daemon, stop_);
      } else if (answer.is_object() && answer.contains("error")) {
        // The daemon's refusal, passed on as the app's own error.
        send_all(client, nlohmann::json{{"error", answer["error"]["message"]}}.dump() + "\n");
      }
    }
    if (daemon >= 0) ::close(daemon);
    ::close(client);
  }

  std::filesystem::path path_, daemon_;
  int fd_ = -1, stop_ = -1;
  std::thread accepting_;
  std::mutex m_;
  std::vector<std::thread> relays_;
  std::atomic<int> served_{0};
};

// A daemon, its stand-in app and an OpenSSH configuration that reaches the daemon as host "qz".
class SshWorld {
 public:
  explicit SshWorld(std::vector<std::string> serve_args = {}, std::vector<std::string> env = {})
      : serve_(data_.path(), std::move(serve_args), std::nullopt, std::move(env)) {
    if (!serve_.wait_listening()) throw std::runtime_error("qz serve did not start: " + serve_.err());
    standin_.emplace(dir_.path() / "app.sock", data_.path() / "qz.sock");
    std::ofstream cfg(config());
    cfg << "Host qz\n"
        << "  ProxyCommand " << QZ_EXECUTABLE << " ssh-proxy --socket " << standin_->path().string() << " %n\n"
        << "  StrictHostKeyChecking no\n"
        << "  UserKnownHostsFile " << (dir_.path() / "known_hosts").string() << "\n"
        << "  GlobalKnownHostsFile /dev/null\n"
        << "  BatchMode yes\n"
        << "  LogLevel ERROR\n"
        << "  User tester\n";
  }

  std::filesystem::path config() const { return dir_.path() / "ssh_config"; }
  const std::filesystem::path& dir() const { return dir_.path(); }
  const std::filesystem::path& data() const { return data_.path(); }
  ServeProcess& serve() { return serve_; }

  // Whether the daemon's log (its standard output) comes to hold `text`.
  bool log_shows(const std::string& text) {
    for (int i = 0; i < 3000; ++i) {
      if (serve_.out().find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::cerr << "daemon log:\n" << serve_.out();
    return false;
  }

  // Runs an OpenSSH program (ssh, sftp, scp) with this configuration first.
  Ran run(const std::string& program, std::vector<std::string> args, std::optional<std::string> input = std::nullopt) {
    RunSpec spec;
    spec.program = "/usr/bin/" + program;
    spec.args = {"-F", config().string()};
    spec.args.insert(spec.args.end(), args.begin(), args.end());
    spec.input = std::move(input);
    return run_program(spec);
  }

 private:
  TempDir data_;
  TempDir dir_;
  ServeProcess serve_;
  std::optional<StandIn> standin_;
};

}  // namespace qz::testing
