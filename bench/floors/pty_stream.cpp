// The floor of the terminal-output benchmark: a small program of its own, linked with nothing of the
// daemon's, that does the least a terminal server must do to bring a shell's output to a client over a Unix
// socket, in the daemon's frames so that the same client reads both:
//
//   pty_stream_floor SOCKET SHELL
//
// listens on SOCKET and serves one connection after another: it reads the request line (not parsed) and
// the input frame behind it, starts SHELL on a pseudo-terminal with forkpty() (200 columns, 50 rows), writes
// the input to the terminal, then reads the terminal in one plain loop on one thread, each read (up to 16 KiB)
// sent at once as one output frame, and after the terminal's end the shell's exit code as the exit frame.
// No poll, no threads, no queues: the read loop is blocking, and the socket write is a blocking send.
#include <pty.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

bool send_all(int fd, const char* p, std::size_t n) {
  while (n > 0) {
    const ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
    if (w <= 0) return false;
    p += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

void put_header(char* at, unsigned char kind, std::uint32_t len) {
  at[0] = static_cast<char>(kind);
  at[1] = static_cast<char>(len >> 24);
  at[2] = static_cast<char>(len >> 16);
  at[3] = static_cast<char>(len >> 8);
  at[4] = static_cast<char>(len);
}

// The request line and the one input frame behind it; the input's bytes, or none when the client left.
bool read_request(int fd, std::string& input) {
  std::string buf;
  char tmp[4096];
  for (;;) {
    const std::size_t nl = buf.find('\n');
    if (nl != std::string::npos && buf.size() >= nl + 6) {
      const auto* h = reinterpret_cast<const unsigned char*>(buf.data() + nl + 1);
      const std::size_t len = (std::size_t(h[1]) << 24) | (std::size_t(h[2]) << 16) | (std::size_t(h[3]) << 8) | h[4];
      if (buf.size() >= nl + 6 + len) {
        input = buf.substr(nl + 6, len);
        return true;
      }
    }
    const ssize_t n = ::read(fd, tmp, sizeof tmp);
    if (n <= 0) return false;
    buf.append(tmp, static_cast<std::size_t>(n));
  }
}

void serve_one(int client, const char* shell) {
  std::string input;
  if (!read_request(client, input)) return;
  int master = -1;
  winsize ws{50, 200, 0, 0};
  const pid_t pid = ::forkpty(&master, nullptr, nullptr, &ws);
  if (pid == 0) {
    ::execl(shell, shell, static_cast<char*>(nullptr));
    ::_exit(127);
  }
  if (pid < 0 || ::write(master, input.data(), input.size()) != static_cast<ssize_t>(input.size())) return;
  static char frame[5 + 16384];
  for (;;) {
    const ssize_t n = ::read(master, frame + 5, 16384);
    if (n <= 0) break;
    put_header(frame, 0, static_cast<std::uint32_t>(n));
    if (!send_all(client, frame, 5 + static_cast<std::size_t>(n))) break;
  }
  // Closed first: a client that left mid-stream hangs the shell up instead of leaving it blocked on a
  // full terminal while this waits for it.
  ::close(master);
  int status = 0;
  ::waitpid(pid, &status, 0);
  char exit[9];
  put_header(exit, 2, 4);
  const std::uint32_t code = WIFEXITED(status) ? static_cast<std::uint32_t>(WEXITSTATUS(status)) : 1;
  exit[5] = static_cast<char>(code >> 24);
  exit[6] = static_cast<char>(code >> 16);
  exit[7] = static_cast<char>(code >> 8);
  exit[8] = static_cast<char>(code);
  send_all(client, exit, sizeof exit);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: pty_stream_floor SOCKET SHELL\n");
    return 2;
  }
  const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, argv[1], sizeof addr.sun_path - 1);
  ::unlink(argv[1]);
  if (::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listener, 4) != 0) return 1;
  for (;;) {
    const int client = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) continue;
    serve_one(client, argv[2]);
    ::close(client);
  }
}
