#include "sys/ipc.hpp"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cerrno>
#include <cstring>

#include "sys/fd.hpp"
#include "sys/fs.hpp"

namespace qz::sys {

namespace asio = boost::asio;
using stream_protocol = asio::local::stream_protocol;

namespace {

// What an accepted connection asks for as its send buffer (accept below says why).
constexpr int kAcceptedSendBuffer = 1 << 20;

Result<sockaddr_un> socket_address(const std::filesystem::path& path) {
  const std::string& s = path.native();
  if (s.find('\0') != std::string::npos) return invalid_input("socket path contains a zero byte");
  if (s.size() > max_socket_path)
    return invalid_input("socket path is longer than " + std::to_string(max_socket_path) + " bytes");
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, s.data(), s.size());
  return addr;
}

}  // namespace

Result<UnixListener> bind_private(const asio::any_io_executor& ex, const std::filesystem::path& path) {
  QZ_TRY(sockaddr_un addr, socket_address(path));
  Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) return Error::from_errno("socket", errno);
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0)
    return Error::from_errno("bind " + path.native(), errno);
  // Owner-only before it listens: no other user can connect in between.
  int r;
  do r = ::chmod(path.c_str(), 0600);
  while (r != 0 && errno == EINTR);
  if (r != 0) {
    int err = errno;
    ::unlink(path.c_str());
    return Error::from_errno("chmod " + path.native(), err);
  }
  if (::listen(fd.get(), SOMAXCONN) != 0) {
    int err = errno;
    ::unlink(path.c_str());
    return Error::from_errno("listen", err);
  }
  UnixListener listener(ex);
  boost::system::error_code ec;
  listener.assign(stream_protocol(), fd.get(), ec);
  if (ec) return Error::from_errno("registering the listener", ec.value());
  fd.release();
  return listener;
}

asio::awaitable<Result<UnixStream>> accept(UnixListener& listener) {
  for (;;) {
    Fd fd(::accept4(listener.native_handle(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
    if (fd) {
      // A larger send buffer than the default (about 208 KiB) lets one write hand the client a whole
      // page or snapshot while it reads, instead of waiting for it to drain the buffer two or three times.
      // The kernel keeps to its own limit (net.core.wmem_max); a refusal leaves the default.
      ::setsockopt(fd.get(), SOL_SOCKET, SO_SNDBUF, &kAcceptedSendBuffer, sizeof kAcceptedSendBuffer);
      UnixStream s(listener.get_executor());
      boost::system::error_code ec;
      s.assign(stream_protocol(), fd.get(), ec);
      if (ec) co_return Error::from_errno("registering a connection", ec.value());
      fd.release();
      co_return std::move(s);
    }
    int err = errno;
    if (err == EINTR || err == ECONNABORTED) continue;
    if (err != EAGAIN && err != EWOULDBLOCK) co_return Error::from_errno("accept", err);
    boost::system::error_code ec;
    co_await listener.async_wait(UnixListener::wait_read, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return Error::from_errno("accept", ec.value());
  }
}

asio::awaitable<Result<UnixStream>> connect(asio::any_io_executor ex, std::filesystem::path path) {
  auto addr = socket_address(path);
  if (!addr) co_return std::move(addr).error();
  Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) co_return Error::from_errno("socket", errno);
  bool pending = false;
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&*addr), sizeof(sockaddr_un)) != 0) {
    if (errno != EINPROGRESS) co_return Error::from_errno("connect " + path.native(), errno);
    pending = true;
  }
  UnixStream s(ex);
  boost::system::error_code ec;
  s.assign(stream_protocol(), fd.get(), ec);
  if (ec) co_return Error::from_errno("registering the connection", ec.value());
  fd.release();
  if (pending) {
    co_await s.async_wait(UnixStream::wait_write, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return Error::from_errno("connect " + path.native(), ec.value());
  }
  int soerr = 0;
  socklen_t len = sizeof soerr;
  if (::getsockopt(s.native_handle(), SOL_SOCKET, SO_ERROR, &soerr, &len) != 0)
    co_return Error::from_errno("connect " + path.native(), errno);
  if (soerr != 0) co_return Error::from_errno("connect " + path.native(), soerr);
  co_return std::move(s);
}

void WriteHalf::shutdown_write() {
  if (!s_) return;
  boost::system::error_code ec;
  s_->shutdown(UnixStream::shutdown_send, ec);
  s_.reset();
}

WriteHalf& WriteHalf::operator=(WriteHalf&& other) noexcept {
  if (this != &other) {
    shutdown_write();
    s_ = std::move(other.s_);
  }
  return *this;
}

WriteHalf::~WriteHalf() { shutdown_write(); }

std::pair<ReadHalf, WriteHalf> split(UnixStream stream) {
  // Asio marks a socket non-blocking in its own state of it on its first operation: the halves' first read
  // and first write, on two threads, would both write that state. Marked here, before there are two, it is
  // only read.
  boost::system::error_code ec;
  stream.native_non_blocking(true, ec);
  auto shared = std::make_shared<UnixStream>(std::move(stream));
  return {ReadHalf(shared), WriteHalf(shared)};
}

}  // namespace qz::sys
