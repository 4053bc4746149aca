#pragma once
// A real connection handler (with a real engine) on one end of a socket pair, and a client of terminal
// streams on the other: it sends one request line, reads the reply, then speaks frames. The terminals run a
// real bash: SHELL names a script that starts it without the machine's login profile (slow on some
// machines, and not what these tests are about) and with the prompt "$ ".

#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "common/proc_helpers.hpp"
#include "daemon/pty/terminal.hpp"
#include "daemon/server/conn_fixture.hpp"
#include "daemon/switches/switches.hpp"

namespace qz::pty::testing {

struct TermFrame {
  std::uint8_t kind = 0;
  std::string payload;
};

inline std::string frame_bytes(std::uint8_t kind, std::string_view payload) {
  std::string f(1, static_cast<char>(kind));
  const auto n = static_cast<std::uint32_t>(payload.size());
  f += {static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8), static_cast<char>(n)};
  f += payload;
  return f;
}

inline std::string size_bytes(std::uint16_t cols, std::uint16_t rows) {
  return {static_cast<char>(cols >> 8), static_cast<char>(cols), static_cast<char>(rows >> 8), static_cast<char>(rows)};
}

class TermClient {
 public:
  explicit TermClient(int fd) : fd_(fd) {
    // Only a guard against a hung test: a shell echoing a 64 KiB line on a busy machine can be quiet long.
    timeval tv{120, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  ~TermClient() { close(); }
  TermClient(TermClient&& o) noexcept : fd_(std::exchange(o.fd_, -1)), buf_(std::move(o.buf_)) {}

  void close() {
    if (fd_ >= 0) ::close(std::exchange(fd_, -1));
  }
  void shutdown_write() { ::shutdown(fd_, SHUT_WR); }
  bool send(std::string_view bytes) {
    while (!bytes.empty()) {
      ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }
  bool type(std::string_view text) { return send(frame_bytes(0, text)); }
  bool resize(std::uint16_t cols, std::uint16_t rows) { return send(frame_bytes(1, size_bytes(cols, rows))); }

  json::Value reply() {
    for (;;) {
      if (auto nl = buf_.find('\n'); nl != std::string::npos) {
        std::string l = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        return json::Value::parse(l);
      }
      if (!fill()) return json::Value();
    }
  }

  // The next frame; none at the end of the stream.
  std::optional<TermFrame> next() {
    for (;;) {
      if (auto f = buffered()) return f;
      if (!fill()) return std::nullopt;
    }
  }

  // Reads frames until the output seen so far (kind 0 payloads) matches `pattern`; false at the end of the
  // stream first. Other kinds are kept in `frames`. The output is searched once per read, not per frame, and
  // a pattern without regex syntax only over what is new: a client that rescans everything per frame falls so
  // far behind a fast terminal that the daemon drops it as one that stopped reading.
  bool wait_for(const std::string& pattern) {
    const bool literal = pattern.find_first_of("\\^$.|?*+()[]{}") == std::string::npos;
    const std::regex re(literal ? std::string() : pattern);
    std::size_t from = 0;
    for (;;) {
      if (literal) {
        if (out.find(pattern, from) != std::string::npos) return true;
        from = out.size() >= pattern.size() ? out.size() - pattern.size() + 1 : 0;
      } else if (std::regex_search(out, re)) {
        return true;
      }
      auto f = next();
      if (!f) return false;
      take(*f);
      while (auto more = buffered()) take(*more);
    }
  }
  // Everything up to the end of the stream.
  void drain() {
    while (auto f = next()) take(*f);
  }
  // The first group of `pattern`'s match in the output.
  std::string match(const std::string& pattern) {
    std::smatch m;
    if (!std::regex_search(out, m, std::regex(pattern))) return {};
    return m[1];
  }

  std::string out;
  std::vector<TermFrame> frames;  // every frame but output, in order
  std::optional<std::uint32_t> exit_code;

 private:
  void take(const TermFrame& f) {
    if (f.kind == 0) out += f.payload;
    else frames.push_back(f);
    if (f.kind == 2 && f.payload.size() == 4) {
      auto b = [&](std::size_t i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(f.payload[i])); };
      exit_code = (b(0) << 24) | (b(1) << 16) | (b(2) << 8) | b(3);
    }
  }
  // A whole frame already read, if there is one.
  std::optional<TermFrame> buffered() {
    if (buf_.size() < 5) return std::nullopt;
    auto b = [&](std::size_t i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(buf_[i])); };
    const std::uint32_t n = (b(1) << 24) | (b(2) << 16) | (b(3) << 8) | b(4);
    if (buf_.size() < 5 + n) return std::nullopt;
    TermFrame f{static_cast<std::uint8_t>(buf_[0]), buf_.substr(5, n)};
    buf_.erase(0, 5 + n);
    return f;
  }
  bool fill() {
    char tmp[65536];
    ssize_t n;
    do n = ::recv(fd_, tmp, sizeof tmp, 0);
    while (n < 0 && errno == EINTR);
    if (n <= 0) return false;
    buf_.append(tmp, static_cast<std::size_t>(n));
    return true;
  }

  int fd_;
  std::string buf_;
};

// Live processes (zombies left out) of session `sid`, from /proc.
inline std::vector<int> session_members(int sid) {
  std::vector<int> out;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string stat = qz::testing::proc_file(entry.path() / "stat");
    auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream fields(stat.substr(close + 1));
    char state;
    long ppid, pgrp, session;
    if (fields >> state >> ppid >> pgrp >> session && session == sid && state != 'Z') out.push_back(std::stoi(name));
  }
  return out;
}

// Whether no process of the shell's session is left: its own group, its jobs' groups, the shell itself.
inline bool group_gone(int sid) {
  return qz::testing::eventually([sid] { return session_members(sid).empty() && ::kill(sid, 0) != 0; });
}

// The shell's pid, asked of the shell itself.
inline int shell_pid(TermClient& c) {
  c.type("echo pid=$((10000000+$$))\n");
  if (!c.wait_for("pid=1([0-9]{7})")) return -1;
  return std::stoi(c.match("pid=1([0-9]{7})"));
}

// Sets (or, given none, unsets) one variable of the test process's environment, which the daemon's
// terminals inherit, and puts back what was there.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* v = std::getenv(name)) saved_ = v;
    set(value);
  }
  ~ScopedEnv() { set(saved_ ? saved_->c_str() : nullptr); }
  void set(const char* value) { value ? ::setenv(name_, value, 1) : ::unsetenv(name_); }

 private:
  const char* name_;
  std::optional<std::string> saved_;
};

// SHELL names a bash that skips the machine's profile, for as long as this lives.
class FastShell {
 public:
  explicit FastShell(const std::filesystem::path& folder) {
    if (const char* s = std::getenv("SHELL")) saved_ = s;
    const auto script = folder / "shell.sh";
    std::ofstream(script) << "#!/bin/sh\nPS1='$ ' exec /bin/bash --noprofile --norc\n";
    std::filesystem::permissions(script, std::filesystem::perms::owner_all);
    path = script.string();
    ::setenv("SHELL", path.c_str(), 1);
  }
  ~FastShell() {
    if (saved_) ::setenv("SHELL", saved_->c_str(), 1);
    else ::unsetenv("SHELL");
  }
  std::string path;

 private:
  std::optional<std::string> saved_;
};

class TermTest : public server::testing::ConnTest {
 protected:
  TermTest() : fast_(dir.path()), shell(fast_.path) {}
  ~TermTest() override {
    run([e = engine]() -> rt::awaitable<void> { co_await e->shutdown(); });
    DISABLED = false;
    // Every terminal a test opened is gone before the next test counts them.
    EXPECT_TRUE(qz::testing::eventually([] { return ACTIVE.load() == 0; })) << ACTIVE.load();
  }

  struct Conn {
    TermClient client;
    rt::JoinHandle<void> handler;
  };

  Conn connect() {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) throw std::runtime_error("socketpair");
    sys::UnixStream s(ex(), boost::asio::local::stream_protocol(), fds[1]);
    auto [r, w] = sys::split(std::move(s));
    auto h = spawn(
        ex(), server::handle_connection("host-1", std::move(r), std::move(w), services, server::ConnAuth{}, options()));
    return Conn{TermClient(fds[0]), std::move(h)};
  }

  using ConnTest::join;
  void join(Conn& c) {
    auto h = c.handler;
    run([h]() mutable -> rt::awaitable<void> { co_await h.join(); });
  }

  // A connection that asked for `method` with `params`; its reply read.
  Conn request(const std::string& method, const std::string& params, json::Value& reply) {
    Conn c = connect();
    c.client.send(R"({"id":1,"method":")" + method + R"(","params":)" + params + "}\n");
    reply = c.client.reply();
    return c;
  }

  FastShell fast_;
  std::string shell;
};

}  // namespace qz::pty::testing
