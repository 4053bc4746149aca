// The floor of the benchmarks that page a chat over the socket: a program of its own, linked with nothing
// of ours, that listens on a Unix socket and answers each request line with the next of a list of replies
// it holds in memory, taken in turn (after the last, the first again), with the request's id put in:
//
//   send_replies SOCKET REPLIES
//
// REPLIES holds one reply a line, each as the daemon wrote it with its leading `{"id":N` cut off. A line
// that starts with `{` instead is a notification the daemon sent before the reply that follows it (an
// attach's snapshot or replay): it goes out as it is, ahead of that reply. A request line must start with
// `{"id":` and its digits. Each answer is one writev() of its notifications, the id's part and the kept
// reply, no copy: the least a server sending those bytes must do, with no file read and nothing decoded.
// Connections are served one after another.
#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

namespace {

bool send_all(int fd, iovec* iov, int count) {
  while (count > 0) {
    ssize_t n = ::writev(fd, iov, count);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    auto done = static_cast<std::size_t>(n);
    while (count > 0 && done >= iov->iov_len) {
      done -= iov->iov_len;
      ++iov;
      --count;
    }
    if (count > 0) {
      iov->iov_base = static_cast<char*>(iov->iov_base) + done;
      iov->iov_len -= done;
    }
  }
  return true;
}

struct Reply {
  std::vector<std::string> before;  // notification lines, line feeds kept
  std::string reply;
};

void serve(int fd, const std::vector<Reply>& replies, std::size_t& next) {
  std::vector<char> buf(1 << 16);
  std::size_t have = 0;
  for (;;) {
    if (have == buf.size()) buf.resize(buf.size() * 2);
    const ssize_t n = ::read(fd, buf.data() + have, buf.size() - have);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    std::size_t start = 0, scan = have;
    have += static_cast<std::size_t>(n);
    while (const void* nl = std::memchr(buf.data() + scan, '\n', have - scan)) {
      const std::size_t at = static_cast<std::size_t>(static_cast<const char*>(nl) - buf.data());
      const std::string_view line(buf.data() + start, at - start);
      constexpr std::string_view kHead = "{\"id\":";
      if (line.substr(0, kHead.size()) != kHead) return;
      std::size_t digits = kHead.size();
      while (digits < line.size() && line[digits] >= '0' && line[digits] <= '9') ++digits;
      const Reply& reply = replies[next];
      next = (next + 1) % replies.size();
      std::vector<iovec> iov;
      for (const auto& n : reply.before) iov.push_back({const_cast<char*>(n.data()), n.size()});
      iov.push_back({const_cast<char*>(line.data()), digits});
      iov.push_back({const_cast<char*>(reply.reply.data()), reply.reply.size()});
      if (!send_all(fd, iov.data(), static_cast<int>(iov.size()))) return;
      start = scan = at + 1;
    }
    if (start > 0) {
      std::memmove(buf.data(), buf.data() + start, have - start);
      have -= start;
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: send_replies SOCKET REPLIES\n");
    return 2;
  }
  std::signal(SIGPIPE, SIG_IGN);
  std::vector<Reply> replies;
  {
    std::ifstream in(argv[2], std::ios::binary);
    std::vector<std::string> before;
    for (std::string line; std::getline(in, line);) {
      if (!line.empty() && line[0] == '{') {
        before.push_back(line + "\n");
        continue;
      }
      replies.push_back({std::move(before), line + "\n"});
      before.clear();
    }
  }
  if (replies.empty()) {
    std::fprintf(stderr, "send_replies: no replies in %s\n", argv[2]);
    return 1;
  }
  const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, argv[1], sizeof addr.sun_path - 1);
  ::unlink(argv[1]);
  if (::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listener, 16) != 0) {
    std::perror("send_replies: listen");
    return 1;
  }
  std::size_t next = 0;
  for (;;) {
    const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR) continue;
      return 1;
    }
    serve(fd, replies, next);
    ::close(fd);
  }
}
