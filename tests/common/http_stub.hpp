#pragma once
// A scripted HTTP/1.1 server on 127.0.0.1 for tests that run a real program against a stand-in of the
// service it calls (a model service, a usage endpoint). Routes answer with a whole body or a streamed one
// (chunked, e.g. server-sent events) that the test paces; every request is logged. Each connection has a
// thread of its own while it is served (a paced stream holds one as long as the test likes), taken from
// threads that wait for the next connection: a benchmark's thousands of connections would otherwise start
// and end a thread each. Each answer closes its connection, which every HTTP client handles.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace qz::testing {

struct StubRequest {
  std::string method;
  std::string target;                          // path and query as sent
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;                            // de-chunked

  std::string path() const { return target.substr(0, target.find('?')); }
  std::string header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? std::string() : it->second;
  }
};

// Writes one chunk of a streamed answer; false once the client has gone.
class StubStream {
 public:
  explicit StubStream(int fd) : fd_(fd) {}
  bool write(const std::string& data) {
    if (data.empty()) return ok_;
    char size[32];
    std::snprintf(size, sizeof size, "%zx\r\n", data.size());
    return send_all(size) && send_all(data) && send_all("\r\n");
  }
  // One server-sent event: `event:` (when named) and a `data:` line, then the blank line.
  bool event(const std::string& name, const std::string& data) {
    std::string text;
    if (!name.empty()) text += "event: " + name + "\n";
    text += "data: " + data + "\n\n";
    return write(text);
  }
  bool ok() const { return ok_; }

 private:
  friend class HttpStub;
  bool send_all(const std::string& s) {
    size_t off = 0;
    while (ok_ && off < s.size()) {
      ssize_t n = ::send(fd_, s.data() + off, s.size() - off, MSG_NOSIGNAL);
      if (n <= 0) {
        ok_ = false;
        break;
      }
      off += static_cast<size_t>(n);
    }
    return ok_;
  }
  int fd_;
  bool ok_ = true;
};

struct StubReply {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;  // Content-Length/Transfer-Encoding are added
  std::string body;
  // When set, the body is streamed (chunked) by this function instead of `body`.
  std::function<void(StubStream&)> stream;

  static StubReply json(int status, std::string body) {
    return {status, {{"Content-Type", "application/json"}}, std::move(body), {}};
  }
  static StubReply sse(std::function<void(StubStream&)> f) {
    return {200, {{"Content-Type", "text/event-stream"}, {"Cache-Control", "no-cache"}}, {}, std::move(f)};
  }
};

using StubHandler = std::function<StubReply(const StubRequest&)>;

// A switch a streamed answer can wait on, so a test decides when a turn goes on (e.g. interrupts mid-turn).
// A waiter holds the gate's state itself: a test may open the gate and end (destroying it) while a stub's
// handler thread is still waking from its wait.
class StubGate {
 public:
  StubGate() = default;
  StubGate(const StubGate&) = delete;
  StubGate& operator=(const StubGate&) = delete;

  void open() {
    std::lock_guard lock(state_->m);
    state_->open = true;
    state_->cv.notify_all();
  }
  // True once opened; false when the deadline passes first.
  bool wait(std::chrono::milliseconds deadline = std::chrono::seconds(30)) {
    const std::shared_ptr<State> s = state_;
    std::unique_lock lock(s->m);
    return s->cv.wait_for(lock, deadline, [&] { return s->open; });
  }

 private:
  struct State {
    std::mutex m;
    std::condition_variable cv;
    bool open = false;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

class HttpStub {
 public:
  HttpStub() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(fd_, 64) != 0)
      throw std::runtime_error("http stub: cannot listen on 127.0.0.1");
    socklen_t len = sizeof sa;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len);
    port_ = ntohs(sa.sin_port);
    acceptor_ = std::thread([this] { accept_loop(); });
  }
  HttpStub(const HttpStub&) = delete;
  HttpStub& operator=(const HttpStub&) = delete;
  ~HttpStub() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    acceptor_.join();
    {
      std::lock_guard lock(m_);
      for (int c : open_fds_) ::shutdown(c, SHUT_RDWR);
      for (int c : waiting_) ::close(c);
      waiting_.clear();
      work_cv_.notify_all();
    }
    for (auto& t : workers_) t.join();
    ::close(fd_);
  }

  int port() const { return port_; }
  std::string origin() const { return "http://127.0.0.1:" + std::to_string(port_); }

  // Requests whose method matches and whose path starts with `path_prefix` go to `handler`; the route added
  // last wins, so a test can override one answer. Unrouted requests get 404.
  void route(std::string method, std::string path_prefix, StubHandler handler) {
    std::lock_guard lock(m_);
    routes_.push_back({std::move(method), std::move(path_prefix), std::move(handler)});
  }

  std::vector<StubRequest> requests() const {
    std::lock_guard lock(m_);
    return requests_;
  }
  // Waits until at least `n` requests were received; false at the deadline.
  bool wait_requests(size_t n, std::chrono::milliseconds deadline = std::chrono::seconds(30)) const {
    std::unique_lock lock(m_);
    return cv_.wait_for(lock, deadline, [&] { return requests_.size() >= n; });
  }

 private:
  struct Route {
    std::string method, prefix;
    StubHandler handler;
  };

  void accept_loop() {
    while (!stop_) {
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) {
        if (stop_) break;
        continue;
      }
      std::lock_guard lock(m_);
      if (stop_) {
        ::close(c);
        break;
      }
      open_fds_.push_back(c);
      waiting_.push_back(c);
      if (idle_ >= waiting_.size()) {
        work_cv_.notify_one();
      } else {
        workers_.emplace_back([this] { work(); });
      }
    }
  }

  // Serves connections one after another until the stub stops.
  void work() {
    std::unique_lock lock(m_);
    for (;;) {
      ++idle_;
      work_cv_.wait(lock, [&] { return stop_ || !waiting_.empty(); });
      --idle_;
      if (waiting_.empty()) return;
      int c = waiting_.front();
      waiting_.erase(waiting_.begin());
      lock.unlock();
      serve(c);
      lock.lock();
    }
  }

  static std::string lower(std::string s) {
    for (auto& ch : s) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    return s;
  }
  static std::string trim(const std::string& s) {
    auto b = s.find_first_not_of(" \t");
    auto e = s.find_last_not_of(" \t\r");
    return b == std::string::npos ? std::string() : s.substr(b, e - b + 1);
  }

  // Reads until `buf` holds at least `n` bytes; false on end of stream.
  static bool fill(int c, std::string& buf, size_t n) {
    char tmp[16384];
    while (buf.size() < n) {
      ssize_t r = ::recv(c, tmp, sizeof tmp, 0);
      if (r <= 0) return false;
      buf.append(tmp, static_cast<size_t>(r));
    }
    return true;
  }
  static bool read_until(int c, std::string& buf, const std::string& mark, size_t from, size_t& at) {
    char tmp[16384];
    for (;;) {
      at = buf.find(mark, from);
      if (at != std::string::npos) return true;
      ssize_t r = ::recv(c, tmp, sizeof tmp, 0);
      if (r <= 0) return false;
      buf.append(tmp, static_cast<size_t>(r));
    }
  }

  std::optional<StubRequest> read_request(int c) {
    std::string buf;
    size_t head_end = 0;
    if (!read_until(c, buf, "\r\n\r\n", 0, head_end)) return std::nullopt;
    StubRequest req;
    std::string head = buf.substr(0, head_end);
    size_t line_end = head.find("\r\n");
    std::string first = head.substr(0, line_end);
    auto sp1 = first.find(' '), sp2 = first.rfind(' ');
    if (sp1 == std::string::npos || sp2 == sp1) return std::nullopt;
    req.method = first.substr(0, sp1);
    req.target = first.substr(sp1 + 1, sp2 - sp1 - 1);
    for (size_t pos = line_end; pos != std::string::npos && pos < head.size();) {
      size_t next = head.find("\r\n", pos + 2);
      std::string line = head.substr(pos + 2, next == std::string::npos ? std::string::npos : next - pos - 2);
      auto colon = line.find(':');
      if (colon != std::string::npos) req.headers[lower(line.substr(0, colon))] = trim(line.substr(colon + 1));
      pos = next;
    }
    std::string rest = buf.substr(head_end + 4);
    if (lower(req.header("expect")) == "100-continue") {
      StubStream s(c);
      s.send_all("HTTP/1.1 100 Continue\r\n\r\n");
    }
    if (lower(req.header("transfer-encoding")).find("chunked") != std::string::npos) {
      size_t pos = 0;
      for (;;) {
        size_t eol = 0;
        if (!read_until(c, rest, "\r\n", pos, eol)) return std::nullopt;
        size_t size = std::stoul(rest.substr(pos, eol - pos), nullptr, 16);
        if (!fill(c, rest, eol + 2 + size + 2)) return std::nullopt;
        req.body += rest.substr(eol + 2, size);
        pos = eol + 2 + size + 2;
        if (size == 0) break;
      }
    } else if (auto len = req.header("content-length"); !len.empty()) {
      size_t n = std::stoul(len);
      if (!fill(c, rest, n)) return std::nullopt;
      req.body = rest.substr(0, n);
    }
    return req;
  }

  void serve(int c) {
    if (auto req = read_request(c)) {
      StubHandler handler;
      {
        std::lock_guard lock(m_);
        requests_.push_back(*req);
        cv_.notify_all();
        for (auto it = routes_.rbegin(); it != routes_.rend(); ++it)
          if (it->method == req->method && req->path().rfind(it->prefix, 0) == 0) {
            handler = it->handler;
            break;
          }
      }
      StubReply reply = handler ? handler(*req) : StubReply::json(404, R"({"error":"no route"})");
      std::string head = "HTTP/1.1 " + std::to_string(reply.status) + " Stub\r\n";
      for (auto& [k, v] : reply.headers) head += k + ": " + v + "\r\n";
      head += "Connection: close\r\n";
      StubStream out(c);
      if (reply.stream) {
        head += "Transfer-Encoding: chunked\r\n\r\n";
        if (out.send_all(head)) {
          reply.stream(out);
          out.send_all("0\r\n\r\n");
        }
      } else {
        head += "Content-Length: " + std::to_string(reply.body.size()) + "\r\n\r\n";
        out.send_all(head + reply.body);
      }
    }
    std::lock_guard lock(m_);
    open_fds_.erase(std::find(open_fds_.begin(), open_fds_.end(), c));
    ::shutdown(c, SHUT_WR);
    ::close(c);
  }

  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  mutable std::mutex m_;
  mutable std::condition_variable cv_;
  std::condition_variable work_cv_;
  std::vector<int> waiting_;  // accepted, not yet taken by a thread
  std::size_t idle_ = 0;      // threads waiting for a connection
  std::vector<Route> routes_;
  std::vector<StubRequest> requests_;
  std::vector<int> open_fds_;
  std::vector<std::thread> workers_;
  std::thread acceptor_;
};

// How many requests the stub took for `path` with a query (OpenCode's calls all carry its directory).
inline std::size_t requests_to(const HttpStub& stub, const std::string& path) {
  std::size_t n = 0;
  for (const auto& r : stub.requests())
    if (r.target.rfind(path + "?", 0) == 0) ++n;
  return n;
}

}  // namespace qz::testing
