#include "daemon/ssh/forward.hpp"

#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <array>

#include "daemon/net/connect.hpp"
#include "daemon/ports/ports.hpp"
#include "daemon/ssh/channel.hpp"
#include "daemon/ssh/conn.hpp"
#include "daemon/switches.hpp"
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

rt::awaitable<void> dial_and_pump(std::shared_ptr<Channel> channel, std::vector<asio::ip::address> candidates,
                                  std::uint16_t port, std::string host, std::uint64_t conn_id) {
  auto dial = net::dial_loopback(std::move(candidates), port);
  net::Dialled dialled = co_await std::move(dial);
  const std::initializer_list<log::Field> fields = {log::kv("conn_id", conn_id), log::kv("host", host),
                                                     log::kv("port", port)};
  if (!dialled.ok()) {
    log::debug(kForwardTarget, "ssh: direct-tcpip: " + dialled.error.message, fields);
    channel->refuse();
    co_return;
  }
  auto accept = channel->accept();
  bool accepted = co_await std::move(accept);
  if (!accepted) co_return;
  log::debug(kForwardTarget, "ssh: direct-tcpip opened", fields);
  auto pump = splice(channel, std::move(*dialled.socket));
  co_await std::move(pump);
  log::debug(kForwardTarget, "ssh: direct-tcpip closed", fields);
}

}  // namespace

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
  boost::system::error_code ec;
  auto addr = asio::ip::make_address(std::string(h), ec);
  if (ec) return std::string("not a loopback address");
  if (addr.is_v4() && addr.to_v4() == v4.to_v4()) return std::vector<asio::ip::address>{v4};
  if (addr.is_v6() && addr.to_v6().scope_id() == 0 && addr.to_v6() == v6.to_v6())
    return std::vector<asio::ip::address>{v6};
  return std::string("not a loopback address");
}

void direct_tcpip(std::shared_ptr<Channel> channel, std::string host, std::uint32_t port, const ConnContext& ctx) {
  Checked checked = check_direct_tcpip(host, port, ctx.ports.get());
  if (auto* why = std::get_if<std::string>(&checked)) {
    log::info(kForwardTarget, "ssh: direct-tcpip refused: " + *why,
              {log::kv("conn_id", ctx.conn_id), log::kv("host", host), log::kv("port", port)});
    channel->refuse();
    return;
  }
  auto candidates = std::get<std::vector<asio::ip::address>>(std::move(checked));
  ctx.tasks->spawn(ctx.ex, dial_and_pump(std::move(channel), std::move(candidates), static_cast<std::uint16_t>(port),
                                         std::move(host), ctx.conn_id));
}

}  // namespace qz::ssh::forward
