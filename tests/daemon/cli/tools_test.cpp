// `qz pipe` and `qz ssh-proxy` against real Unix sockets served by the test.

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <thread>

#include "common/temp_dir.hpp"
#include "daemon/run_qz.hpp"

namespace qz {
namespace {

using testing::run_qz;
using testing::TempDir;

// Accepts one connection on `path` and hands it to `serve` on its own thread.
class OneShotServer {
 public:
  // The socket is bound and listening before the constructor returns, so a client started
  // afterwards can connect even if the thread has not reached accept yet.
  OneShotServer(const std::filesystem::path& path, std::function<void(int)> serve) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // addr is zeroed and the copy stops one byte short of the array, so sun_path stays terminated.
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 4) != 0) {
      throw std::runtime_error("bind failed");
    }
    thread_ = std::thread([this, serve = std::move(serve)] {
      int conn = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (conn < 0) return;
      serve(conn);
      ::close(conn);
    });
  }
  // Shutting down the listening socket wakes an accept that no client ever answered; a connection
  // already accepted is not affected. The join then waits for `serve` to return, so whatever it
  // wrote through captured references can be read once the server is destroyed. The descriptor is
  // closed last because the thread uses it until then.
  ~OneShotServer() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }

 private:
  int fd_ = -1;
  std::thread thread_;
};

// A read error ends the loop just as end of stream does, and the bytes gathered so far are
// returned.
std::string read_to_end(int fd) {
  std::string out;
  char buf[65536];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
  return out;
}

// send may take only part of the data, hence the loop. MSG_NOSIGNAL turns a closed peer into an
// error return instead of a SIGPIPE that would end the test process. Failure is silent here;
// callers notice it in the output they compare.
void write_all(int fd, std::string_view s) {
  while (!s.empty()) {
    ssize_t n = ::send(fd, s.data(), s.size(), MSG_NOSIGNAL);
    if (n <= 0) return;
    s.remove_prefix(static_cast<std::size_t>(n));
  }
}

TEST(Pipe, WithoutADaemonFailsNamingTheSocket) {
  TempDir dir;
  // Trace level would let log lines through, so the single newline counted below shows that stderr
  // holds the message alone.
  auto ran = run_qz({"pipe", "--data-dir", dir.path().string()}, {{"SPDLOG_LEVEL", "trace"}});
  EXPECT_EQ(ran.status, 1);
  EXPECT_TRUE(ran.out.empty());
  EXPECT_TRUE(ran.err.starts_with("qz pipe: connecting to the gateway at " + (dir / "qz.sock").string() + ": "))
      << ran.err;
  EXPECT_TRUE(ran.err.ends_with(" (is `qz serve` running?)\n")) << ran.err;
  EXPECT_EQ(std::count(ran.err.begin(), ran.err.end(), '\n'), 1);  // no log line either
}

TEST(Pipe, RelaysBothWaysByteForByte) {
  TempDir dir;
  std::string input;
  // 40000 bytes are 156 full rounds of the 256 byte values plus 64 more, so NUL and high bytes are
  // covered.
  for (int i = 0; i < 40000; ++i) input += static_cast<char>(i % 256);  // not text, and no short lines
  input += "\n";
  std::string seen;
  {
    // The inner scope matters: leaving it joins the server thread, and only then is `seen`
    // compared.
    OneShotServer server(dir / "qz.sock", [&](int fd) {
      seen = read_to_end(fd);  // the client's end of input reaches us as end of stream
      write_all(fd, "answer:" + seen);
    });
    auto ran = run_qz({"pipe", "--data-dir", dir.path().string()}, {}, input);
    EXPECT_EQ(ran.status, 0) << ran.err;
    EXPECT_EQ(ran.out, "answer:" + input);
    EXPECT_TRUE(ran.err.empty()) << ran.err;
  }
  EXPECT_EQ(seen, input);
}

// A daemon answers as it reads and stops reading while its answers are not read (here each read comes back
// four times over before the next read): the relay must keep reading answers while the daemon takes no input.
TEST(Pipe, ReadsAnswersWhileTheDaemonTakesNoInput) {
  TempDir dir;
  std::string input;
  // 4 MiB of input becomes 16 MiB of answers, far more than socket buffers normally hold.
  for (int i = 0; i < (4 << 20); ++i) input += static_cast<char>('a' + i % 26);
  bool echoed = true;
  {
    OneShotServer server(dir / "qz.sock", [&](int fd) {
      // Past this the relay is stuck: give up and close, so that the test ends instead of hanging.
      timeval limit{20, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
      std::vector<char> buf(65536);
      ssize_t got;
      while ((got = ::read(fd, buf.data(), buf.size())) > 0) {
        const std::string once(buf.data(), static_cast<std::size_t>(got));
        // One full read of 64 KiB turns into 256 KiB that must be sent before the next read, which
        // is what stalls the input side.
        const std::string answer = once + once + once + once;
        std::string_view rest = answer;
        while (!rest.empty()) {
          ssize_t n = ::send(fd, rest.data(), rest.size(), MSG_NOSIGNAL);
          if (n <= 0) {
            echoed = false;
            return;
          }
          rest.remove_prefix(static_cast<std::size_t>(n));
        }
      }
      write_all(fd, "done\n");
    });
    auto ran = run_qz({"pipe", "--data-dir", dir.path().string()}, {}, input);
    EXPECT_EQ(ran.status, 0) << ran.err;
    // The 5 extra bytes are "done\n", sent once the server has seen the end of the input.
    EXPECT_EQ(ran.out.size(), 4 * input.size() + 5);
    EXPECT_TRUE(ran.out.ends_with("done\n"));
  }
  EXPECT_TRUE(echoed);
}

// The server writes its line and closes without reading the 4 MiB of input. The relay must still
// deliver that line and count the close as a normal end, although part of its input can no longer
// be sent.
TEST(Pipe, DaemonClosingEndsTheRelayWithSuccess) {
  TempDir dir;
  OneShotServer server(dir / "qz.sock", [](int fd) { write_all(fd, "bye\n"); });
  auto ran = run_qz({"pipe", "--data-dir", dir.path().string()}, {}, std::string(4 << 20, 'x'));
  EXPECT_EQ(ran.status, 0) << ran.err;
  EXPECT_EQ(ran.out, "bye\n");
}

struct ProxyCase {
  const char* name;
  std::string reply;
  std::string message;  // after "qz ssh-proxy: "
};

TEST(SshProxy, RefusalsAndUnreadableAnswers) {
  const std::string odd = "Quillory sent an answer this qz doesn't understand";
  // A reply counts only once its newline arrives, so valid JSON without one is reported as a
  // closed connection. The padded reply would also be valid, but its 70012 bytes exceed the
  // accepted line length, and it ends with that same message. An `ok` must be the JSON value true,
  // not the string.
  const ProxyCase cases[] = {
      {"error string", "{\"error\":\"machine offline\"}\n", "machine offline"},
      {"error number", "{\"error\":42}\n", "42"},
      {"error wins over ok", "{\"ok\":true,\"error\":\"no\"}\n", "no"},
      {"ok false", "{\"ok\":false}\n", odd},
      {"ok as a string", "{\"ok\":\"true\"}\n", odd},
      {"not JSON", "hello\n", odd},
      {"not an object", "[true]\n", odd},
      {"closed without a line", "{\"ok\":true}", "Quillory closed the connection"},
      {"over the limit", std::string(70000, ' ') + "{\"ok\":true}\n", "Quillory closed the connection"},
  };
  // The server accepts a single connection, so each case gets its own directory and socket.
  for (const auto& c : cases) {
    TempDir dir;
    std::string request;
    {
      OneShotServer server(dir / "app.sock", [&](int fd) {
        char buf[256];
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n > 0) request.assign(buf, static_cast<std::size_t>(n));
        write_all(fd, c.reply);
      });
      // The quote in the host id checks JSON escaping: m-"1 must arrive as m-\"1.
      auto ran = run_qz({"ssh-proxy", "--socket", (dir / "app.sock").string(), "m-\"1"});
      EXPECT_EQ(ran.status, 255) << c.name;
      EXPECT_EQ(ran.err, "qz ssh-proxy: " + c.message + "\n") << c.name;
      EXPECT_TRUE(ran.out.empty()) << c.name;
    }
    EXPECT_EQ(request, "{\"v\":1,\"host_id\":\"m-\\\"1\"}\n") << c.name;
  }
}

TEST(SshProxy, NotRunningAndRelay) {
  TempDir dir;
  auto missing = run_qz({"ssh-proxy", "--socket", (dir / "none.sock").string(), "m-1"});
  EXPECT_EQ(missing.status, 255);
  EXPECT_EQ(missing.err, "qz ssh-proxy: Quillory isn't running — open it and try again\n");

  std::string from_client;
  {
    OneShotServer server(dir / "app.sock", [&](int fd) {
      char buf[256];
      (void)::read(fd, buf, sizeof buf);
      write_all(fd, "{\"ok\":true}\nEARLY");  // stream bytes in the same write as the reply
      // This returns only when the client's input has ended, so LATE proves that the relay goes on
      // reading after it has closed its sending side.
      std::string rest = read_to_end(fd);
      from_client = rest;
      write_all(fd, "LATE");
    });
    auto ran = run_qz({"ssh-proxy", "--socket", (dir / "app.sock").string(), "m-1"}, {}, std::string("SSH-2.0-x\r\n"));
    EXPECT_EQ(ran.status, 0) << ran.err;
    // The reply line is consumed, while EARLY, which came with it, must reach stdout first.
    EXPECT_EQ(ran.out, "EARLYLATE");
  }
  // An exact match also shows that no stream bytes were sent along with the request, since the
  // server's first read discards what it gets.
  EXPECT_EQ(from_client, "SSH-2.0-x\r\n");
}

}  // namespace
}  // namespace qz
