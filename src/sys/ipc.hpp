#pragma once
// Unix-domain socket helpers for the daemon's qz.sock and its clients. Only the transport server, the
// command-line tools and the SSH forwarder include this header (it pulls in Asio).

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/local/stream_protocol.hpp>

#include <filesystem>
#include <memory>
#include <utility>

#include "support/error.hpp"

namespace qz::sys {

using UnixListener = boost::asio::local::stream_protocol::acceptor;
using UnixStream = boost::asio::local::stream_protocol::socket;

// The longest socket path the platform's address holds (without the terminating zero): sun_path is 104
// bytes on macOS, 108 on Linux.
#ifdef __APPLE__
inline constexpr std::size_t max_socket_path = 103;
#else
inline constexpr std::size_t max_socket_path = 107;
#endif

// Binds on `path`, sets the socket file to mode 0600, then listens. The process umask is never touched
// (other threads create files meanwhile), so between bind and chmod the file has the umask's mode: the
// caller must bind inside a folder only its user can enter (mode 0700), which this call does not check or
// create. An existing file at the path fails with EADDRINUSE and is left alone. Paths over max_socket_path or
// holding a zero byte fail with EINVAL.
Result<UnixListener> bind_private(const boost::asio::any_io_executor& ex, const std::filesystem::path& path);

// Accepts one connection as a close-on-exec, non-blocking stream with a send buffer of up to 1 MiB (as the
// kernel's limit allows). The listener must outlive the await (it is the accepting loop's own).
boost::asio::awaitable<Result<UnixStream>> accept(UnixListener& listener);

// Connects to the socket at `path` (same path rules as bind_private).
boost::asio::awaitable<Result<UnixStream>> connect(boost::asio::any_io_executor ex, std::filesystem::path path);

// Two halves of one stream for two tasks. Dropping the write half shuts the write direction down (the peer
// reads end-of-stream); the socket closes when both halves are gone.
class ReadHalf {
 public:
  explicit ReadHalf(std::shared_ptr<UnixStream> s) : s_(std::move(s)) {}
  UnixStream& stream() { return *s_; }

 private:
  std::shared_ptr<UnixStream> s_;
};

class WriteHalf {
 public:
  explicit WriteHalf(std::shared_ptr<UnixStream> s) : s_(std::move(s)) {}
  WriteHalf(WriteHalf&&) noexcept = default;
  WriteHalf& operator=(WriteHalf&& other) noexcept;
  ~WriteHalf();
  UnixStream& stream() { return *s_; }

 private:
  void shutdown_write();
  std::shared_ptr<UnixStream> s_;
};

std::pair<ReadHalf, WriteHalf> split(UnixStream stream);

}  // namespace qz::sys
