#pragma once
// A scripted stand-in for the daemon's local socket: it accepts connections, reads JSON-RPC request lines,
// records each one (connection, method, params) and answers it as the script says, each request on a thread
// of its own so a held answer (a long `wait`) holds up no other. `qz mcp`'s tests talk to it in place of
// `qz serve`, whose collaboration methods they do not need. With `answer_inline` (for a script that never
// blocks and answers nothing held or delayed) each answer is written from the connection's reader instead:
// one connection's requests answered in order, with no thread started per request.

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/json/json.hpp"

namespace qz::mcp::testing {

struct Reply {
  json::Value result = json::Value::object();
  std::optional<std::pair<std::int64_t, std::string>> error;  // answered as {code, message}
  bool silent = false;                                        // never answered
  bool hang_up = false;                                       // the connection is closed instead
  bool held = false;                                          // answered once release() is called
  std::chrono::milliseconds delay{0};

  static Reply ok(json::Value v) {
    Reply r;
    r.result = std::move(v);
    return r;
  }
  static Reply refuse(std::int64_t code, std::string message) {
    Reply r;
    r.error.emplace(code, std::move(message));
    return r;
  }
};

struct Seen {
  int conn = 0;  // 1 for the first connection accepted
  std::string method;
  json::Value params;
};

class StandInDaemon {
 public:
  using Script = std::function<Reply(const std::string& method, const json::Value& params)>;

  // `hello` and `collab.whoami` (contract 2) answered by default; everything else {}.
  static Reply defaults(const std::string& method, const json::Value&) {
    if (method == "collab.whoami") return Reply::ok(json::Value::object({{"contract", 2}, {"is_child", false}}));
    return Reply::ok(json::Value::object());
  }

  StandInDaemon(std::filesystem::path socket, Script script = defaults, bool answer_inline = false)
      : path_(std::move(socket)), script_(std::move(script)), inline_(answer_inline) {
    listen_fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path_.c_str(), sizeof addr.sun_path - 1);
    if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listen_fd_, 16) != 0)
      throw std::runtime_error("stand-in daemon: bind " + path_.string() + ": " + std::strerror(errno));
    if (::pipe2(stop_, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    acceptor_ = std::thread([this] { accept_loop(); });
  }

  ~StandInDaemon() { stop(); }

  // Stops accepting, closes every connection and removes the socket file (a daemon that went away).
  void stop() {
    if (stopped_.exchange(true)) return;
    (void)!::write(stop_[1], "x", 1);
    acceptor_.join();  // no connection is accepted after this
    std::vector<std::thread> threads;
    {
      std::lock_guard lock(mu_);
      for (int fd : conns_) ::shutdown(fd, SHUT_RDWR);
      cv_.notify_all();
      threads.swap(threads_);
    }
    for (auto& t : threads) t.join();
    ::close(listen_fd_);
    ::close(stop_[0]);
    ::close(stop_[1]);
    std::error_code ec;
    std::filesystem::remove(path_, ec);
  }

  // Serves `fd`, a connected stream from elsewhere (a P2P stream), as one more connection; takes it over.
  void adopt(int fd) {
    std::lock_guard lock(mu_);
    if (stopped_) {
      ::close(fd);
      return;
    }
    conns_.push_back(fd);
    const int n = ++accepted_;
    threads_.emplace_back([this, fd, n] { serve(fd, n); });
  }

  // Held requests are answered now, and later ones at once.
  void release() {
    std::lock_guard lock(mu_);
    released_ = true;
    cv_.notify_all();
  }

  void set_script(Script s) {
    std::lock_guard lock(mu_);
    script_ = std::move(s);
  }

  std::vector<Seen> seen() const {
    std::lock_guard lock(mu_);
    return seen_;
  }
  // The requests for `method`, in the order they arrived.
  std::vector<Seen> seen(const std::string& method) const {
    std::vector<Seen> out;
    for (auto& s : seen())
      if (s.method == method) out.push_back(s);
    return out;
  }
  std::vector<std::string> methods() const {
    std::vector<std::string> out;
    for (auto& s : seen()) out.push_back(s.method);
    return out;
  }
  int connections() const {
    std::lock_guard lock(mu_);
    return accepted_;
  }
  // Waits until `n` requests for `method` arrived.
  bool await(const std::string& method, std::size_t n = 1, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] {
      std::size_t c = 0;
      for (auto& s : seen_) c += s.method == method;
      return c >= n;
    });
  }

 private:
  void accept_loop() {
    for (;;) {
      pollfd p[2] = {{listen_fd_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
      if (::poll(p, 2, -1) < 0) continue;
      if (p[1].revents != 0) return;
      int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      int n;
      {
        std::lock_guard lock(mu_);
        conns_.push_back(fd);
        n = ++accepted_;
        threads_.emplace_back([this, fd, n] { serve(fd, n); });
      }
    }
  }

  void serve(int fd, int n) {
    std::string buf;
    std::size_t searched = 0;  // bytes of buf without a line feed: a long request is not scanned again
    std::vector<char> chunk(65536);
    std::vector<std::thread> requests;
    auto write_mu = std::make_shared<std::mutex>();
    for (;;) {
      ssize_t got = ::read(fd, chunk.data(), chunk.size());
      if (got <= 0) break;
      buf.append(chunk.data(), static_cast<std::size_t>(got));
      for (std::size_t nl; (nl = buf.find('\n', searched)) != std::string::npos; buf.erase(0, nl + 1), searched = 0) {
        auto v = json::parse(std::string_view(buf).substr(0, nl));
        if (!v.ok() || !v->is_object()) continue;
        json::Value req = std::move(*v);
        Script script;
        {
          std::lock_guard lock(mu_);
          seen_.push_back({n, req.value("method", ""), req.contains("params") ? req["params"] : json::Value()});
          script = script_;
          cv_.notify_all();
        }
        auto answer = [fd, req = std::move(req), script, write_mu, this] {
          Reply r = script(req.value("method", ""), req.contains("params") ? req["params"] : json::Value());
          if (r.held) {
            std::unique_lock lock(mu_);
            cv_.wait(lock, [&] { return released_ || stopped_.load(); });
          }
          if (r.delay.count() > 0) {
            std::unique_lock lock(mu_);
            cv_.wait_for(lock, r.delay, [&] { return stopped_.load(); });
          }
          if (r.silent) return;
          if (r.hang_up) {
            ::shutdown(fd, SHUT_RDWR);
            return;
          }
          json::Value out = json::Value::object();
          out["id"] = req["id"];
          if (r.error) {
            out["error"] = json::Value::object({{"code", r.error->first}, {"message", r.error->second}});
          } else {
            out["result"] = std::move(r.result);
          }
          std::string line = json::dump(out) + "\n";
          std::lock_guard lock(*write_mu);
          (void)!::send(fd, line.data(), line.size(), MSG_NOSIGNAL);
        };
        if (inline_) answer();
        else requests.emplace_back(std::move(answer));
      }
      searched = buf.size();
    }
    for (auto& t : requests) t.join();
    ::close(fd);
  }

  std::filesystem::path path_;
  Script script_;
  const bool inline_;
  int listen_fd_ = -1;
  int stop_[2] = {-1, -1};
  std::atomic<bool> stopped_{false};
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<int> conns_;
  std::vector<std::thread> threads_;  // one per connection, under mu_
  std::vector<Seen> seen_;
  int accepted_ = 0;
  bool released_ = false;
  std::thread acceptor_;
};

}  // namespace qz::mcp::testing
