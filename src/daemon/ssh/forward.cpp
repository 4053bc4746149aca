#include "daemon/ssh/forward.hpp"

// parallel_group uses async_result's macros and the completion traits of deferred.hpp without including them.
#include <boost/asio/async_result.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include <array>
#include <cstring>

#include "daemon/net/connect.hpp"
#include "daemon/listening_ports/ports.hpp"
#include "daemon/ssh/channel.hpp"
#include "daemon/ssh/conn.hpp"
#include "daemon/switches/switches.hpp"
#include "support/log.hpp"
#include "support/rt/rt.hpp"

namespace qz::ssh::forward {

namespace {

namespace asio = boost::asio;
using Tcp = asio::ip::tcp;
using Kind = ChannelEvent::Kind;
constexpr std::string_view kForwardTarget = "qz::ssh";
constexpr std::size_t kPumpBuffer = 8192;

bool is_localhost(std::string_view h) {
  if (h.size() != 9) return false;
  for (std::size_t i = 0; i < 9; ++i)
    if (std::tolower(static_cast<unsigned char>(h[i])) != "localhost"[i]) return false;
  return true;
}

struct Pump {
  std::shared_ptr<Channel> channel;
  Tcp::socket socket;
};

// Client to socket: the channel's data in order; its eof or end half-closes the socket.
rt::awaitable<void> to_socket(std::shared_ptr<Pump> p) {
  for (;;) {
    auto op = p->channel->next();
    std::optional<ChannelEvent> ev = co_await std::move(op);
    if (!ev || ev->kind == Kind::eof || ev->kind == Kind::close) break;
    if (ev->kind != Kind::data) continue;
    boost::system::error_code ec;
    auto w = asio::async_write(p->socket, asio::buffer(ev->bytes), asio::redirect_error(asio::use_awaitable, ec));
    co_await std::move(w);
    if (ec) throw boost::system::system_error(ec);
  }
  boost::system::error_code ignored;
  p->socket.shutdown(Tcp::socket::shutdown_send, ignored);
}

// Socket to client; the socket's end of stream becomes the channel's eof.
rt::awaitable<void> to_channel(std::shared_ptr<Pump> p) {
  std::array<char, kPumpBuffer> buf;
  for (;;) {
    boost::system::error_code ec;
    auto r = p->socket.async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
    std::size_t n = co_await std::move(r);
    if (ec == asio::error::eof) break;
    if (ec) throw boost::system::system_error(ec);
    auto w = p->channel->write(std::string(buf.data(), n));
    bool ok = co_await std::move(w);
    if (!ok) throw std::runtime_error("the channel is gone");
  }
  p->channel->send_eof();
}

rt::awaitable<void> splice(std::shared_ptr<Channel> channel, Tcp::socket socket) {
  auto ex = co_await asio::this_coro::executor;
  auto p = std::make_shared<Pump>(Pump{std::move(channel), std::move(socket)});
  auto group = asio::experimental::make_parallel_group(asio::co_spawn(ex, to_socket(p), asio::deferred),
                                                       asio::co_spawn(ex, to_channel(p), asio::deferred));
  auto wait = group.async_wait(asio::experimental::wait_for_one_error(), asio::use_awaitable);
  co_await std::move(wait);
  boost::system::error_code ignored;
  p->socket.close(ignored);
}

// Connects to the first candidate that accepts, all within `limit`.
std::variant<sys::Fd, std::string> dial_now(const std::vector<asio::ip::address>& candidates, std::uint16_t port,
                                            std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  const std::string p = std::to_string(port);
  int last = 0;
  for (const auto& addr : candidates) {
    sockaddr_storage sa{};
    socklen_t len = 0;
    if (addr.is_v4()) {
      auto* in = reinterpret_cast<sockaddr_in*>(&sa);
      in->sin_family = AF_INET;
      in->sin_port = htons(port);
      auto b = addr.to_v4().to_bytes();
      std::memcpy(&in->sin_addr, b.data(), 4);
      len = sizeof(sockaddr_in);
    } else {
      auto* in6 = reinterpret_cast<sockaddr_in6*>(&sa);
      in6->sin6_family = AF_INET6;
      in6->sin6_port = htons(port);
      auto b = addr.to_v6().to_bytes();
      std::memcpy(&in6->sin6_addr, b.data(), 16);
      len = sizeof(sockaddr_in6);
    }
    sys::Fd fd(::socket(sa.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd.valid()) {
      last = errno;
      continue;
    }
    if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&sa), len) != 0) {
      if (errno != EINPROGRESS) {
        last = errno;
        continue;
      }
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      pollfd pf{fd.get(), POLLOUT, 0};
      int n = left.count() > 0 ? ::poll(&pf, 1, static_cast<int>(left.count())) : 0;
      if (n == 0)
        return "port " + p + " did not accept within " +
               std::to_string(std::chrono::ceil<std::chrono::seconds>(limit).count()) + "s";
      int err = 0;
      socklen_t el = sizeof err;
      ::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &el);
      if (n < 0 || err != 0) {
        last = n < 0 ? errno : err;
        continue;
      }
    }
    int one = 1;
    ::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
  }
  if (last == ECONNREFUSED) return "nothing is listening on port " + p;
  return "could not connect to port " + p + ": " + std::strerror(last);
}

}  // namespace

std::optional<sys::Fd> dial_direct_tcpip(const std::string& host, std::uint32_t port, const ConnContext& ctx) {
  Checked checked = check_direct_tcpip(host, port, ctx.ports.get());
  if (auto* why = std::get_if<std::string>(&checked)) {
    log::info(kForwardTarget, "ssh: direct-tcpip refused: " + *why,
              {log::kv("conn_id", ctx.conn_id), log::kv("host", host), log::kv("port", port)});
    return std::nullopt;
  }
  auto dialled =
      dial_now(std::get<std::vector<asio::ip::address>>(checked), static_cast<std::uint16_t>(port), net::kDialTimeout);
  if (auto* error = std::get_if<std::string>(&dialled)) {
    log::debug(kForwardTarget, "ssh: direct-tcpip: " + *error,
               {log::kv("conn_id", ctx.conn_id), log::kv("host", host), log::kv("port", port)});
    return std::nullopt;
  }
  log::debug(kForwardTarget, "ssh: direct-tcpip opened",
             {log::kv("conn_id", ctx.conn_id), log::kv("host", host), log::kv("port", port)});
  return std::get<sys::Fd>(std::move(dialled));
}

void pump(std::shared_ptr<Channel> channel, sys::Fd socket, std::string host, std::uint32_t port,
          const ConnContext& ctx) {
  ctx.tasks->spawn(ctx.ex,
                   [channel = std::move(channel), fd = std::make_shared<sys::Fd>(std::move(socket)),
                    host = std::move(host), port, conn_id = ctx.conn_id]() mutable -> rt::awaitable<void> {
                     auto ex = co_await asio::this_coro::executor;
                     Tcp::socket sock(ex);
                     boost::system::error_code ec;
                     sockaddr_storage sa{};
                     socklen_t len = sizeof sa;
                     ::getsockname(fd->get(), reinterpret_cast<sockaddr*>(&sa), &len);
                     sock.assign(sa.ss_family == AF_INET6 ? Tcp::v6() : Tcp::v4(), fd->release(), ec);
                     if (ec) co_return;
                     auto op = splice(std::move(channel), std::move(sock));
                     co_await std::move(op);
                     log::debug(kForwardTarget, "ssh: direct-tcpip closed",
                                {log::kv("conn_id", conn_id), log::kv("host", host), log::kv("port", port)});
                   });
}

Checked check_direct_tcpip(std::string host, std::uint32_t port, const ports::Ports* ports) {
  if (net::DISABLED.load()) return std::string("net is disabled on this gateway (--no-net)");
  if (port == 0 || port > 65535) return std::string("not a port");
  std::string_view h = host;
  while (!h.empty() && h.front() == '[') h.remove_prefix(1);
  while (!h.empty() && h.back() == ']') h.remove_suffix(1);
  const auto v4 = asio::ip::make_address("127.0.0.1");
  const auto v6 = asio::ip::make_address("::1");
  if (is_localhost(h)) {
    auto seen = ports ? ports->dial_first(static_cast<std::uint16_t>(port)) : std::nullopt;
    if (seen && *seen == ports::kLoopback4) return std::vector<asio::ip::address>{v4, v6};
    return std::vector<asio::ip::address>{v6, v4};
  }
  // A zone is no part of a loopback address (the parser would drop it on ::1 and accept the rest).
  if (h.find('%') != std::string_view::npos) return std::string("not a loopback address");
  boost::system::error_code ec;
  auto addr = asio::ip::make_address(std::string(h), ec);
  if (ec) return std::string("not a loopback address");
  if (addr.is_v4() && addr.to_v4() == v4.to_v4()) return std::vector<asio::ip::address>{v4};
  if (addr.is_v6() && addr.to_v6().scope_id() == 0 && addr.to_v6() == v6.to_v6())
    return std::vector<asio::ip::address>{v6};
  return std::string("not a loopback address");
}

}  // namespace qz::ssh::forward
