#include "daemon/cli/relay.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace qz::cli {
namespace {

struct Fd {
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// Writes every byte; a write that takes none is an error of its own.
Result<void> write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN) {
        pollfd p{fd, POLLOUT, 0};
        ::poll(&p, 1, -1);
        continue;
      }
      return Error::from_errno("write", errno);
    }
    if (n == 0) return Error(ErrorKind::io, "write zero byte into writer");
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

}  // namespace

Result<int> connect_unix(const std::filesystem::path& path) {
  const auto& p = path.native();
  sockaddr_un addr{};
  if (p.size() >= sizeof addr.sun_path || p.find('\0') != std::string::npos) {
    return Error::from_errno("connect", EINVAL);
  }
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Error::from_errno("socket", errno);
  Fd owner(fd);
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, p.data(), p.size());
  int rc;
  do {
    rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return Error::from_errno("connect", errno);
  owner.fd = -1;
  return fd;
}

Result<void> relay(int sock_fd, const RelayOptions& o) {
  Fd sock(sock_fd);
  if (!o.first_down.empty()) {
    auto w = write_all(o.out_fd, o.first_down);
    if (!w.ok()) return std::move(w).context(o.down_context);
  }
  std::vector<char> up(o.up_chunk), down(o.down_chunk);
  bool up_open = true;
  while (true) {
    pollfd fds[2] = {{sock.fd, POLLIN, 0}, {o.in_fd, POLLIN, 0}};
    int n = ::poll(fds, up_open ? 2 : 1, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::from_errno("poll", errno).context(o.down_context);
    }
    // The socket first: once the other side has closed, the relay is over whatever input is left.
    if (fds[0].revents != 0) {
      ssize_t got = ::read(sock.fd, down.data(), down.size());
      if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      // A daemon that closes with our input still unread resets the socket; what it sent before is read
      // first, so the reset is its end of stream.
      if (got < 0 && errno == ECONNRESET) return {};
      if (got < 0) return Error::from_errno("read", errno).context(o.down_context);
      if (got == 0) return {};
      auto w = write_all(o.out_fd, {down.data(), static_cast<std::size_t>(got)});
      if (!w.ok()) return std::move(w).context(o.down_context);
      continue;
    }
    if (up_open && fds[1].revents != 0) {
      ssize_t got = ::read(o.in_fd, up.data(), up.size());
      if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      Result<void> step;
      if (got < 0) {
        step = Error::from_errno("read", errno);
      } else if (got == 0) {
        up_open = false;
        ::shutdown(sock.fd, SHUT_WR);
        continue;
      } else {
        step = write_all(sock.fd, {up.data(), static_cast<std::size_t>(got)});
      }
      if (!step.ok()) {
        up_open = false;
        // A socket the other side closed is the end of the relay, not a failure of ours: keep reading
        // what it sent until its end.
        int err = step.error().os_error();
        if (o.report_up_errors && err != EPIPE && err != ECONNRESET) return std::move(step).context(o.up_context);
        ::shutdown(sock.fd, SHUT_WR);
      }
    }
  }
}

}  // namespace qz::cli
