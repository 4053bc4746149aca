/*
 * Checks the Unix socket layer end to end: binding a private listener, connecting, accepting and
 * splitting a stream. Coroutine work goes through `run`, which drives the test's own io_context on
 * the calling thread until nothing is left to do. Tests that need a connected pair go through
 * `with_connection`, which binds, connects, accepts and then hands both ends to the test body.
 * Failures are compared by errno value.
 */
#include "sys/ipc.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/write.hpp>

#include <functional>
#include <optional>

#include <gtest/gtest.h>

#include "common/temp_dir.hpp"

namespace {

namespace asio = boost::asio;
using qz::testing::TempDir;

// Runs one coroutine to completion on a private io_context.
template <class T>
T run(asio::io_context& io, asio::awaitable<T> aw) {
  // Filled by the coroutine through a reference; an optional lets T lack a default constructor.
  // The reference stays good because `io.run()` finishes the coroutine before this frame ends.
  std::optional<T> out;
  asio::co_spawn(
      io, [&]() -> asio::awaitable<void> { out.emplace(co_await std::move(aw)); }, asio::detached);
  // An io_context that ran out of work stays stopped, and a second `run()` on it would return at
  // once. Restarting lets one test call this helper several times on the same context.
  io.restart();
  io.run();
  return std::move(*out);
}

// Chosen over the template for void coroutines, since an optional of void cannot exist. An
// exception from the coroutine is rethrown in the completion handler, so it leaves `io.run()` and
// reaches the test.
void run(asio::io_context& io, asio::awaitable<void> aw) {
  asio::co_spawn(io, std::move(aw), [](std::exception_ptr e) {
    if (e) std::rethrow_exception(e);
  });
  io.restart();
  io.run();
}

bool cloexec(int fd) { return (::fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0; }

TEST(Ipc, BindLeavesSocket0600AndTheUmaskAlone) {
  TempDir dir;
  asio::io_context io;
  // With a umask of 0 nothing is masked off, so the 0600 seen below must come from the bind
  // itself. The second `umask` call both restores the old value and returns what the bind left
  // behind, and it comes before the first assertion that can return early.
  mode_t before = ::umask(0);
  auto l = qz::sys::bind_private(io.get_executor(), dir / "qz.sock");
  mode_t after = ::umask(before);
  ASSERT_TRUE(l.ok()) << l.error().to_string();
  EXPECT_EQ(after, 0u);
  struct stat st;
  ASSERT_EQ(::stat((dir / "qz.sock").c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_TRUE(cloexec(l->native_handle()));
}

// The whole address is usable: 107 bytes on Linux, 103 on macOS.
TEST(Ipc, PathLimitIsTheAddressSize) {
  TempDir dir;
  asio::io_context io;
  std::string base = dir.path().native() + "/";
  // Pads the name to the exact limit: with a 20-byte base and a limit of 107, 87 letters are
  // added. The base must be shorter than the limit, or the unsigned subtraction wraps.
  std::string ok_path = base + std::string(qz::sys::max_socket_path - base.size(), 's');
  std::string long_path = ok_path + "t";
  ASSERT_EQ(ok_path.size(), sizeof(sockaddr_un::sun_path) - 1);

  auto bad = qz::sys::bind_private(io.get_executor(), long_path);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().os_error(), EINVAL);
  auto bad_conn = run(io, qz::sys::connect(io.get_executor(), long_path));
  ASSERT_FALSE(bad_conn.ok());
  EXPECT_EQ(bad_conn.error().os_error(), EINVAL);
  // The explicit length keeps the embedded NUL; built from the literal alone, the string would end
  // after "a".
  auto nul = qz::sys::bind_private(io.get_executor(), std::string("a\0b", 3));
  EXPECT_EQ(nul.error().os_error(), EINVAL);

  auto l = qz::sys::bind_private(io.get_executor(), ok_path);
  ASSERT_TRUE(l.ok()) << l.error().to_string();
  // Nobody accepts here: the kernel completes the connection against the listener's backlog, so
  // `l` only has to stay open.
  auto c = run(io, qz::sys::connect(io.get_executor(), ok_path));
  EXPECT_TRUE(c.ok());
}

TEST(Ipc, ExistingFileIsAddressInUseAndKept) {
  TempDir dir;
  asio::io_context io;
  qz::testing::write_file(dir / "qz.sock", "keep");
  auto l = qz::sys::bind_private(io.get_executor(), dir / "qz.sock");
  ASSERT_FALSE(l.ok());
  EXPECT_EQ(l.error().os_error(), EADDRINUSE);
  EXPECT_EQ(qz::testing::read_file(dir / "qz.sock"), "keep");
}

TEST(Ipc, ConnectFailures) {
  TempDir dir;
  asio::io_context io;
  auto missing = run(io, qz::sys::connect(io.get_executor(), dir / "none.sock"));
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().os_error(), ENOENT);
  {
    auto l = qz::sys::bind_private(io.get_executor(), dir / "dead.sock");
    ASSERT_TRUE(l.ok());
  }  // closed: the file stays, nobody listens
  auto refused = run(io, qz::sys::connect(io.get_executor(), dir / "dead.sock"));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().os_error(), ECONNREFUSED);
}

// Runs `body` on a connected pair: the client's end and the end the listener accepted.
void with_connection(std::function<asio::awaitable<void>(qz::sys::UnixStream, qz::sys::UnixStream)> body) {
  TempDir dir;
  asio::io_context io;
  auto l = qz::sys::bind_private(io.get_executor(), dir / "qz.sock");
  ASSERT_TRUE(l.ok());
  // The closure has to be a named local: the coroutine reaches its captures through it, also after
  // a suspension, so it must outlive `run`.
  auto test = [&]() -> asio::awaitable<void> {
    auto client = co_await qz::sys::connect(io.get_executor(), dir / "qz.sock");
    // Connecting first does not deadlock on the single thread, because the connection waits in the
    // backlog until it is accepted.
    auto server = co_await qz::sys::accept(*l);
    EXPECT_TRUE(client.ok());
    EXPECT_TRUE(server.ok());
    // The ASSERT macros use a plain `return`, which a coroutine does not allow, hence EXPECT
    // followed by this check.
    if (!client.ok() || !server.ok()) co_return;
    co_await body(std::move(*client), std::move(*server));
  };
  run(io, test());
}

TEST(Ipc, DroppingTheWriteHalfIsAHalfClose) {
  with_connection([](qz::sys::UnixStream client, qz::sys::UnixStream server) -> asio::awaitable<void> {
    EXPECT_TRUE(cloexec(client.native_handle()));
    EXPECT_TRUE(cloexec(server.native_handle()));
    auto [rd, wr] = qz::sys::split(std::move(client));
    co_await asio::async_write(wr.stream(), asio::buffer("hi", 2), asio::use_awaitable);
    { auto gone = std::move(wr); }
    std::string got(16, '\0');
    boost::system::error_code ec;
    // The buffer holds 16 bytes and only 2 were sent, so this read can end only through
    // end-of-file, with n = 2. If dropping `wr` left the direction open, it would wait forever.
    std::size_t n =
        co_await asio::async_read(server, asio::buffer(got), asio::redirect_error(asio::use_awaitable, ec));
    EXPECT_EQ(ec, asio::error::eof);
    EXPECT_EQ(got.substr(0, n), "hi");
    // The read half still receives after the write direction is shut.
    co_await asio::async_write(server, asio::buffer("back", 4), asio::use_awaitable);
    std::string back(4, '\0');
    co_await asio::async_read(rd.stream(), asio::buffer(back), asio::use_awaitable);
    EXPECT_EQ(back, "back");
  });
}

// A page of a chat's log (512 KiB by default) goes out while the client reads: the accepted side takes
// more than the default buffer (208 KiB) in one write, even a stock kernel's limit allowing 416 KiB.
TEST(Ipc, AnAcceptedConnectionTakesALargeReplyInOneWrite) {
  with_connection([](qz::sys::UnixStream client, qz::sys::UnixStream server) -> asio::awaitable<void> {
    // The client stays connected and reads nothing meanwhile.
    const std::string reply(300 * 1024, 'x');
    // A single attempt that does not wait for room: a buffer too small for all 300 KiB would show
    // up as a short count or -1.
    const ssize_t taken = ::send(server.native_handle(), reply.data(), reply.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    EXPECT_EQ(taken, static_cast<ssize_t>(reply.size()));
    EXPECT_TRUE(client.is_open());
    co_return;
  });
}

}  // namespace
