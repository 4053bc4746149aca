// net.connect over a real connection: bytes sent right behind the request line reach the port, the reply
// waits for the connection's running requests, and a refused dial answers and then closes. Over stream
// halves its upgrade handler does not serve, the method is refused and the connection reads on.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>

#include <cerrno>
#include <thread>

#include "daemon/server/conn_fixture.hpp"
#include "daemon/server/conn_loop.hpp"

namespace qz::server::testing {
namespace {

using json::Value;

// A TCP socket bound to 127.0.0.1 on a free port; listening unless told otherwise.
struct Loopback {
  int fd = -1;
  std::uint16_t port = 0;
  explicit Loopback(bool listen = true) {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) throw std::runtime_error("bind");
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    if (listen) ::listen(fd, 4);
  }
  ~Loopback() { ::close(fd); }
};

std::string connect_line(std::uint64_t id, std::uint16_t port) {
  return R"({"id":)" + std::to_string(id) + R"(,"method":"net.connect","params":{"port":)" + std::to_string(port) +
         "}}\n";
}

TEST_F(ConnTest, BytesRightBehindANetConnectLineReachThePort) {
  Loopback service;
  std::string got;
  std::thread serving([&] {
    int c = ::accept(service.fd, nullptr, nullptr);
    char buf[256];
    ssize_t n;
    while ((n = ::recv(c, buf, sizeof buf, 0)) > 0) got.append(buf, static_cast<std::size_t>(n));
    ::send(c, "PONG", 4, MSG_NOSIGNAL);  // after the client's end of stream, the way back still works
    ::close(c);
  });
  auto s = serve();
  ASSERT_TRUE(s.client.send(R"({"id":1,"method":"sub"})"
                            "\n"
                            R"({"id":2,"method":"wait"})"
                            "\n"));
  EXPECT_EQ(s.client.reply()["id"], 1);
  EXPECT_EQ(engine->subs()->size(), 1u);
  ASSERT_TRUE(s.client.send(connect_line(3, service.port) + "PING"));
  gate->notify_one();
  // The running request's reply is written before the upgrade's.
  EXPECT_EQ(s.client.reply(), (Value{{"id", 2}, {"result", "waited"}}));
  EXPECT_EQ(s.client.reply(), (Value{{"id", 3}, {"result", {{"ok", true}}}}));
  EXPECT_EQ(engine->subs()->size(), 0u);
  s.client.shutdown_write();
  EXPECT_EQ(s.client.rest(), "PONG");
  serving.join();
  EXPECT_EQ(got, "PING");
  join(s);
}

TEST_F(ConnTest, ARefusedNetConnectAnswersAndCloses) {
  Loopback idle(false);  // bound, not listening: nothing accepts on the port
  auto s = serve();
  ASSERT_TRUE(s.client.send(R"({"id":1,"method":"net.connect","params":{"port":0}})"
                            "\n"));
  EXPECT_EQ(s.client.reply(), error_reply(1, -32602, "invalid params: port must be 1-65535"));
  EXPECT_TRUE(s.client.ends());
  join(s);

  auto t = serve();
  ASSERT_TRUE(t.client.send(connect_line(2, idle.port)));
  EXPECT_EQ(t.client.reply(), error_reply(2, -32010, "nothing is listening on port " + std::to_string(idle.port)));
  EXPECT_TRUE(t.client.ends());
  join(t);
}

TEST_F(ConnTest, OverHalvesItsHandlerDoesNotServeNetConnectIsRefusedAndTheConnectionReadsOn) {
  Loopback service;
  // Plain Asio sockets, one per direction: halves of another kind than the local socket's, as a P2P
  // stream's are.
  using Socket = boost::asio::local::stream_protocol::socket;
  int in[2], out[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, in), 0);
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, out), 0);
  Socket r(ex(), boost::asio::local::stream_protocol(), in[1]);
  Socket w(ex(), boost::asio::local::stream_protocol(), out[1]);
  auto handler = spawn(
      ex(), serve_connection<Socket, Socket>("host-1", std::move(r), std::move(w), services, ConnAuth{}, options()));
  Client to(in[0]);
  Client from(out[0]);

  ASSERT_TRUE(to.send(connect_line(1, service.port)));
  EXPECT_EQ(from.reply(), error_reply(1, -32601, "unknown method: net.connect"));
  ASSERT_TRUE(to.send(R"({"id":2,"method":"pty.open","params":{"cols":80,"rows":24}})"
                      "\n"
                      R"({"id":3,"method":"echo","params":{"a":7}})"
                      "\n"));
  EXPECT_EQ(from.reply(), error_reply(2, -32000, std::string(kTerminalOff)));
  EXPECT_EQ(from.reply(), (Value{{"id", 3}, {"result", {{"a", 7}}}}));
  // Nothing dialled the port.
  ASSERT_EQ(::fcntl(service.fd, F_SETFL, ::fcntl(service.fd, F_GETFL) | O_NONBLOCK), 0);
  EXPECT_EQ(::accept(service.fd, nullptr, nullptr), -1);
  EXPECT_TRUE(errno == EAGAIN || errno == EWOULDBLOCK) << std::strerror(errno);

  to.shutdown_write();
  EXPECT_TRUE(from.ends());
  run([handler]() mutable -> rt::awaitable<void> { co_await handler.join(); });
}

}  // namespace
}  // namespace qz::server::testing
