#include "daemon/ssh/serve.hpp"

#include <sys/socket.h>

#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <array>

#include "daemon/listening_ports/ports.hpp"
#include "daemon/ssh/conn.hpp"
#include "daemon/ssh/groups.hpp"
#include "support/log.hpp"
#include "support/rt/rt.hpp"

namespace qz::ssh {

namespace {

namespace asio = boost::asio;
using error_code = boost::system::error_code;
constexpr std::string_view kServeTarget = "qz::ssh";

struct Relay {
  wire::BufferedReader<sys::ReadHalf> reader;
  sys::WriteHalf writer;
  sys::UnixStream lib;  // our end of the pair
  std::shared_ptr<Conn> conn;
};

// Client to the library: what the reader already holds, then everything it reads.
rt::awaitable<void> client_to_lib(std::shared_ptr<Relay> r) {
  for (;;) {
    std::string_view pending = r->reader.buffered();
    if (pending.empty()) {
      error_code ec;
      auto op = r->reader.fill(ec);
      std::size_t n = co_await std::move(op);
      if (ec || n == 0) break;
      continue;
    }
    r->conn->note_client_bytes(pending.size());
    error_code ec;
    auto op = asio::async_write(r->lib, asio::buffer(pending.data(), pending.size()),
                                asio::redirect_error(asio::use_awaitable, ec));
    std::size_t n = co_await std::move(op);
    if (ec) break;
    r->reader.consume(n);
  }
  error_code ignored;
  r->lib.shutdown(sys::UnixStream::shutdown_send, ignored);
}

rt::awaitable<void> lib_to_client(std::shared_ptr<Relay> r) {
  std::array<char, 65536> buf;
  for (;;) {
    error_code ec;
    auto read = r->lib.async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
    std::size_t n = co_await std::move(read);
    if (ec || n == 0) break;
    auto write = asio::async_write(r->writer.stream(), asio::buffer(buf.data(), n),
                                   asio::redirect_error(asio::use_awaitable, ec));
    co_await std::move(write);
    if (ec) break;
  }
  error_code ignored;
  r->writer.stream().shutdown(sys::UnixStream::shutdown_send, ignored);
}

}  // namespace

rt::awaitable<void> serve(std::shared_ptr<const Settings> settings, Slot slot,
                          wire::BufferedReader<sys::ReadHalf> reader, sys::WriteHalf writer,
                          std::shared_ptr<ports::Ports> ports, std::uint64_t conn_id) {
  log::info(kServeTarget, "ssh opened", {log::kv("conn_id", conn_id)});
  auto ex = co_await asio::this_coro::executor;
  // Non-blocking on both ends: the library writes all its pending output at once when the stream is
  // writable, and on a blocking end that write would wait for the client, who may be waiting for us to
  // read what it sends.
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, pair) != 0) {
    std::string why = "handshake: " + std::string(std::strerror(errno));
    log::info(kServeTarget, "ssh closed", {log::kv("conn_id", conn_id), log::kv("why", why)});
    co_return;
  }
  sys::Fd lib_end(pair[0]);
  sys::UnixStream ours(ex);
  ours.assign(asio::local::stream_protocol(), pair[1]);

  auto groups = std::make_shared<Groups>(ex);
  auto tasks = std::make_shared<rt::TaskGroup>();
  ConnContext ctx;
  ctx.conn_id = conn_id;
  ctx.groups = groups;
  ctx.ports = std::move(ports);
  ctx.ex = ex;
  ctx.tasks = tasks;

  auto [end_tx, end_rx] = rt::Oneshot<std::string>::channel();
  auto sender = std::make_shared<rt::Oneshot<std::string>::Sender>(std::move(end_tx));
  auto conn =
      Conn::start(settings, std::move(lib_end), ctx, [sender](std::string why) { sender->send(std::move(why)); });
  auto relay = std::make_shared<Relay>(Relay{std::move(reader), std::move(writer), std::move(ours), conn});
  tasks->spawn(ex, client_to_lib(relay));
  tasks->spawn(ex, lib_to_client(relay));

  // Whatever ends this task (the connection's end, or the daemon's stop), the groups end, the thread is
  // joined and the slot goes back.
  struct Cleanup {
    std::shared_ptr<Conn> conn;
    std::shared_ptr<Groups> groups;
    std::shared_ptr<rt::TaskGroup> tasks;
    std::shared_ptr<Relay> relay;
    rt::Executor ex;
    bool done = false;
    ~Cleanup() {
      if (done) return;
      conn->stop();
      error_code ignored;
      relay->lib.shutdown(sys::UnixStream::shutdown_both, ignored);
      groups->end_all();
      rt::post_blocking(ex, [conn = conn] { conn->join(); });
    }
  } cleanup{conn, groups, tasks, relay, ex};

  auto wait = end_rx.recv();
  Result<std::string> ended = co_await std::move(wait);
  std::string why = ended.ok() ? *ended : std::string("the connection thread ended");
  cleanup.done = true;
  // Shut down, not closed: the relay's tasks may still be inside an operation on these sockets on another
  // thread, and closing one beside them is a data race. Both of them then see the end; the sockets close
  // with the relay.
  error_code ignored;
  relay->lib.shutdown(sys::UnixStream::shutdown_both, ignored);
  relay->reader.stream().stream().shutdown(sys::UnixStream::shutdown_both, ignored);
  groups->end_all();
  auto join = rt::spawn_blocking([conn] { conn->join(); });
  co_await std::move(join);
  co_await tasks->stop();
  slot.release();
  log::info(kServeTarget, "ssh closed", {log::kv("conn_id", conn_id), log::kv("why", why)});
}

}  // namespace qz::ssh
