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

Result<sys::Fd> connect_unix(const std::filesystem::path& path) {
  const auto& p = path.native();
  sockaddr_un addr{};
  if (p.size() >= sizeof addr.sun_path || p.find('\0') != std::string::npos) {
    return Error::from_errno("connect", EINVAL);
  }
  sys::Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return Error::from_errno("socket", errno);
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, p.data(), p.size());
  int rc;
  do {
    rc = ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return Error::from_errno("connect", errno);
  return fd;
}

Result<void> relay(sys::Fd sock, const RelayOptions& o) {
  if (!o.first_down.empty()) {
    auto w = sys::write_all(o.out_fd, o.first_down);
    if (!w.ok()) return std::move(w).context(o.down_context);
  }
  // The socket is written only as far as it takes bytes at once: a daemon that stops reading until its
  // answers are read must not find the relay stuck in a write, no longer reading them.
  if (int fl = ::fcntl(sock.get(), F_GETFL); fl < 0 || ::fcntl(sock.get(), F_SETFL, fl | O_NONBLOCK) < 0)
    return Error::from_errno("fcntl", errno).context(o.up_context);
  std::vector<char> up(o.up_chunk), down(o.down_chunk);
  std::string_view pending;  // input read but not yet taken by the socket (points into `up`)
  bool up_open = true;
  bool shut = false;
  auto end_up = [&] {
    up_open = false;
    pending = {};
    if (!shut) ::shutdown(sock.get(), SHUT_WR);
    shut = true;
  };
  // An error on the way up; a socket the other side closed is the end of the relay, not a failure of ours:
  // keep reading what it sent until its end.
  auto up_failed = [&](const char* what, int err) -> Result<void> {
    if (o.report_up_errors && err != EPIPE && err != ECONNRESET)
      return Error::from_errno(what, err).context(o.up_context);
    end_up();
    return {};
  };
  while (true) {
    const bool read_input = up_open && pending.empty();
    pollfd fds[2] = {{sock.get(), static_cast<short>(POLLIN | (pending.empty() ? 0 : POLLOUT)), 0},
                     {o.in_fd, POLLIN, 0}};
    int n = ::poll(fds, read_input ? 2 : 1, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::from_errno("poll", errno).context(o.down_context);
    }
    // The socket first: once the other side has closed, the relay is over whatever input is left.
    if ((fds[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
      ssize_t got = ::read(sock.get(), down.data(), down.size());
      if (got > 0) {
        auto w = sys::write_all(o.out_fd, {down.data(), static_cast<std::size_t>(got)});
        if (!w.ok()) return std::move(w).context(o.down_context);
        continue;
      }
      if (got == 0) return {};
      // A daemon that closes with our input still unread resets the socket; what it sent before is read
      // first, so the reset is its end of stream.
      if (errno == ECONNRESET) return {};
      if (errno != EINTR && errno != EAGAIN) return Error::from_errno("read", errno).context(o.down_context);
    }
    if (!pending.empty() && (fds[0].revents & POLLOUT) != 0) {
      ssize_t sent = ::send(sock.get(), pending.data(), pending.size(), MSG_NOSIGNAL);
      if (sent < 0) {
        if (errno == EINTR || errno == EAGAIN) continue;
        if (auto r = up_failed("write", errno); !r.ok()) return r;
        continue;
      }
      pending.remove_prefix(static_cast<std::size_t>(sent));
      continue;
    }
    if (read_input && fds[1].revents != 0) {
      ssize_t got = ::read(o.in_fd, up.data(), up.size());
      if (got < 0) {
        if (errno == EINTR || errno == EAGAIN) continue;
        if (auto r = up_failed("read", errno); !r.ok()) return r;
        continue;
      }
      if (got == 0) {
        end_up();
        continue;
      }
      pending = std::string_view(up.data(), static_cast<std::size_t>(got));
    }
  }
}

}  // namespace qz::cli
