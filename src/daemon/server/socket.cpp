/*
 * Takes the local socket through its life: check the path, clear a stale file, open, serve, tear
 * down, close. One ShutdownSignals object, installed before the bind, steers the later steps by
 * its running count: the first signal ends serve, the second cuts tear_down short. The task group
 * of connections is shared between the two, so clients accepted by serve stay connected until
 * tear_down stops them. Each way out after a successful open has to remove the socket file, which
 * closing the listener does not do.
 */
#include "daemon/server/socket.hpp"

#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <cerrno>
#include <cstdlib>
#include <utility>
#include <variant>

#include "daemon/server/signals.hpp"
#include "support/log.hpp"
#include "support/rt/rt.hpp"
#include "support/text.hpp"
#include "sys/ipc.hpp"

namespace qz::server {

namespace fsys = std::filesystem;
using namespace boost::asio::experimental::awaitable_operators;

namespace {

constexpr std::string_view target = "qz::server";

// The result of unlink is ignored: a file that is already gone is as good as removed.
void remove_socket(const fsys::path& socket) { ::unlink(socket.c_str()); }

// What the connections use goes first, then the connections still open, then what they left running.
rt::awaitable<void> stop_serving(std::function<rt::awaitable<void>()> teardown,
                                 std::shared_ptr<rt::TaskGroup> connections,
                                 std::function<rt::awaitable<void>()> settle) {
  // An empty function means there is nothing to do at this step; the connections are stopped all
  // the same.
  if (teardown) {
    auto op = teardown();
    co_await std::move(op);
  }
  auto disconnecting = connections->stop();
  co_await std::move(disconnecting);
  if (settle) {
    auto op = settle();
    co_await std::move(op);
  }
}

}  // namespace

Result<void> check_socket_path(const fsys::path& socket) {
  // The length is counted in bytes, not characters, and a path of exactly max_socket_path bytes
  // still passes.
  if (socket.native().size() <= sys::max_socket_path) return ok();
  return Error(ErrorKind::invalid_params, "the socket path " + socket.string() + " is " +
                                              std::to_string(socket.native().size()) + " bytes, over the " +
                                              std::to_string(sys::max_socket_path) +
                                              " a Unix socket path may have: use a shorter --data-dir");
}

std::string host_name_from(std::string_view node) {
  auto name = text::trim(node);
  if (name.empty() || !text::is_valid_utf8(name)) return "unknown";
  return std::string(name);
}

std::string hostname() {
  struct utsname u;
  // A failing uname takes the same road as an empty node name and gives "unknown".
  if (::uname(&u) != 0) return host_name_from("");
  return host_name_from(u.nodename);
}

rt::awaitable<Result<void>> bind_check_stale(fsys::path socket) {
  struct stat st;
  // lstat looks at the entry itself, so a symlink whose target is missing still counts as present
  // and goes on to the probe.
  if (::lstat(socket.c_str(), &st) != 0) co_return Result<void>();
  auto ex = co_await boost::asio::this_coro::executor;
  auto op = sys::connect(ex, socket);
  auto conn = co_await std::move(op);
  if (conn.ok()) {
    boost::system::error_code ignored;
    conn->close(ignored);
    co_return Error(ErrorKind::refused, socket.string() +
                                            " is already accepting connections (another `qz serve` running on this "
                                            "data dir?)");
  }
  // ENOENT means the file vanished after the lstat, which is the result wanted here.
  if (::unlink(socket.c_str()) != 0 && errno != ENOENT)
    co_return Error::from_errno("unlink", errno).context("removing stale socket " + socket.string());
  co_return Result<void>();
}

LocalSocket::LocalSocket(fsys::path socket, std::shared_ptr<ShutdownSignals> signals,
                         std::shared_ptr<sys::UnixListener> listener)
    : socket_(std::move(socket)), signals_(std::move(signals)), listener_(std::move(listener)) {}

Result<std::shared_ptr<LocalSocket>> LocalSocket::open(const rt::Executor& ex, fsys::path socket) {
  auto installed = ShutdownSignals::install(ex);
  if (!installed.ok()) return std::move(installed).error();
  std::shared_ptr<ShutdownSignals> signals = std::move(*installed);

  auto bound = sys::bind_private(ex, socket);
  if (!bound.ok()) return std::move(bound).context("binding " + socket.string()).error();
  auto listener = std::make_shared<sys::UnixListener>(std::move(*bound));
  return std::make_shared<LocalSocket>(std::move(socket), std::move(signals), std::move(listener));
}

// Needed because the bound file outlives its listener: left behind, it would be there for the next
// start to probe.
void LocalSocket::abandon() {
  listener_.reset();
  remove_socket(socket_);
}

rt::awaitable<void> LocalSocket::serve(ConnHandler handler, std::chrono::milliseconds accept_error_pause) {
  AcceptLoop loop;
  // The lambda holds its own reference to the listener, so accept never runs on a listener that
  // has been released.
  loop.accept = [listener = listener_] { return sys::accept(*listener); };
  // The count is kept from open() on, so a signal that came before serve stops the loop too.
  loop.stop = [signals = signals_] { return signals->reached(1); };
  loop.handler = std::move(handler);
  loop.error_pause = accept_error_pause;
  loop.connections = connections_;
  auto serving = run_accept_loop(std::move(loop));
  co_await std::move(serving);
  // New clients are refused from here on instead of waiting on a daemon that is going away.
  listener_.reset();
}

rt::awaitable<void> LocalSocket::tear_down(std::function<rt::awaitable<void>()> teardown,
                                           std::function<rt::awaitable<void>()> settle) {
  auto stopping = stop_serving(std::move(teardown), connections_, std::move(settle));
  // Counts signals in all, not from here on: the one that ended serve is the first, so a single
  // further signal completes this.
  auto second = signals_->reached(2);
  auto race = std::move(stopping) || std::move(second);
  auto first = co_await std::move(race);
  // The index tells which side of || finished: 0 is the orderly stop, 1 the second signal.
  if (first.index() == 1) {
    log::warn(target, "qz serve: second shutdown signal received, forcing immediate exit");
    // std::_Exit runs no destructors or exit handlers, so the socket has to be removed by hand
    // before it.
    remove_socket(socket_);
    std::_Exit(1);
  }
}

void LocalSocket::close() {
  // The file goes before the handlers change, because the handler installed next exits without
  // removing anything.
  remove_socket(socket_);
  ShutdownSignals::keep_handlers_until_exit();
}

}  // namespace qz::server
