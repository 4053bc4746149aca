// The floor of the `hello` benchmark: a plain line echo on a Unix socket, a program of its own linked with
// nothing of the daemon's. It does the least a server answering one line with another must do: one thread
// accepts one connection after another and, for each, reads into one buffer, finds each line feed with
// memchr and sends the line back with its line feed in one blocking send. No poll, no queues, no threads.
//
//   line_echo SOCKET      listens on SOCKET (created here; the benchmark removes its folder)
//
// It ends at SIGTERM, which it also gets when the benchmark that started it dies.
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

namespace {

void serve(int fd) {
  std::vector<char> buf(1 << 16);
  std::size_t start = 0, end = 0;
  for (;;) {
    if (start == end) start = end = 0;
    if (end == buf.size()) {
      if (start == 0) buf.resize(buf.size() * 2);
      std::memmove(buf.data(), buf.data() + start, end - start);
      end -= start;
      start = 0;
    }
    const ssize_t n = ::read(fd, buf.data() + end, buf.size() - end);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    std::size_t scan = end;
    end += static_cast<std::size_t>(n);
    while (const void* nl = std::memchr(buf.data() + scan, '\n', end - scan)) {
      const std::size_t at = static_cast<std::size_t>(static_cast<const char*>(nl) - buf.data());
      const std::size_t len = at + 1 - start;
      if (::send(fd, buf.data() + start, len, MSG_NOSIGNAL) != static_cast<ssize_t>(len)) return;
      start = scan = at + 1;
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: line_echo SOCKET\n");
    return 2;
  }
  const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, argv[1], sizeof addr.sun_path - 1);
  if (::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listener, 16) != 0) {
    std::perror("line_echo: listen");
    return 1;
  }
  ::prctl(PR_SET_PDEATHSIG, SIGTERM);
  for (;;) {
    const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR) continue;
      return 1;
    }
    serve(fd);
    ::close(fd);
  }
}
