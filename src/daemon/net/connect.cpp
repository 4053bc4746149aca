#include "daemon/net/connect.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/ip/v6_only.hpp>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <exception>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "daemon/params/parse.hpp"
#include "daemon/listening_ports/ports.hpp"
#include "daemon/switches/switches.hpp"
#include "protocol/params/net.hpp"
#include "support/log.hpp"
#include "support/rt/mpsc.hpp"
#include "support/rt/strand.hpp"
#include "support/rt/time.hpp"
#include "support/rt/workers.hpp"
#include "sys/fd.hpp"

namespace qz::net {

namespace {

namespace asio = boost::asio;
using boost::system::error_code;
using boost::system::system_error;
using namespace boost::asio::experimental::awaitable_operators;

constexpr std::string_view kTarget = "qz::net";
constexpr std::int64_t kInvalidParams = -32602;

Dialled refuse(std::int64_t code, std::string message) {
  Dialled d;
  d.error = wire::RpcError{code, std::move(message)};
  return d;
}

asio::ip::address to_asio(const ports::IpAddr& a) {
  if (const auto* v4 = std::get_if<sys::Ipv4>(&a)) return asio::ip::address_v4(*v4);
  return asio::ip::address_v6(std::get<sys::Ipv6>(a));
}

// A close-on-exec socket of the address's family (Asio's own open would leak it into children).
Tcp::socket open_socket(const rt::Executor& ex, const asio::ip::address& addr, error_code& ec) {
  Tcp::socket s(ex);
  const int family = addr.is_v4() ? AF_INET : AF_INET6;
  sys::Fd fd(::socket(family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) {
    ec = error_code(errno, boost::system::system_category());
    return s;
  }
  s.assign(addr.is_v4() ? Tcp::v4() : Tcp::v6(), fd.get(), ec);
  if (!ec) fd.release();  // the socket object owns it now
  return s;
}

struct Attempt {
  std::optional<Tcp::socket> socket;
  error_code last;
};

rt::awaitable<Attempt> try_in_order(std::vector<asio::ip::address> addrs, std::uint16_t port) {
  auto ex = co_await asio::this_coro::executor;
  Attempt out;
  for (const auto& addr : addrs) {
    error_code ec;
    Tcp::socket s = open_socket(ex, addr, ec);
    if (!ec) {
      auto op = s.async_connect(Tcp::endpoint(addr, port), asio::redirect_error(asio::use_awaitable, ec));
      co_await std::move(op);
    }
    if (!ec) {
      out.socket.emplace(std::move(s));
      co_return out;
    }
    // Cancelled by the time limit: no value, so the caller reports the time-out.
    if (ec == asio::error::operation_aborted) throw system_error(ec);
    out.last = ec;
  }
  co_return out;
}

std::string describe(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const system_error& se) { return se.code().message(); } catch (const std::exception& ex) {
    return ex.what();
  } catch (...) { return "unknown failure"; }
}

// One relay shared by its two directions; serve_tcp outlives both.
template <class R, class W>
struct Relay {
  wire::BufferedReader<R> reader;
  W writer;
  Tcp::socket tcp;
};

// Client to service: what the reader already holds, then everything read through its buffer.
template <class R, class W>
rt::awaitable<void> client_to_service(std::shared_ptr<Relay<R, W>> r) {
  for (;;) {
    std::string_view pending = r->reader.buffered();
    if (pending.empty()) {
      error_code ec;
      auto op = r->reader.fill(ec);
      std::size_t n = co_await std::move(op);
      if (ec) throw system_error(ec);
      if (n == 0) break;
      continue;
    }
    error_code ec;
    auto op = asio::async_write(r->tcp, asio::buffer(pending.data(), pending.size()),
                                asio::redirect_error(asio::use_awaitable, ec));
    std::size_t n = co_await std::move(op);
    if (ec) throw system_error(ec);
    r->reader.consume(n);
  }
  error_code ec;
  r->tcp.shutdown(Tcp::socket::shutdown_send, ec);
  if (ec) throw system_error(ec);
}

// Service to client, through a buffer of the relay's own: a bulk transfer costs a read and a write per
// 256 KiB (several of a service's usual 64 KiB writes, which a stream in place sends as fewer, fuller
// rounds of packets); a read takes what is there, so small answers go as they come.
constexpr std::size_t kRelayChunk = 256 * 1024;

// `bytes` to the client's end: what it takes now goes at once, only the rest waits for room. They lie in the
// caller's buffer, which it keeps until this ends.
template <class R, class W>
rt::awaitable<void> to_client(std::shared_ptr<Relay<R, W>> r, std::string_view bytes) {
  error_code ec;
  bytes.remove_prefix(wire::detail::write_now(r->writer.stream(), bytes, ec));
  if (ec) throw system_error(ec);
  if (bytes.empty()) co_return;
  auto write = asio::async_write(r->writer.stream(), asio::buffer(bytes.data(), bytes.size()),
                                 asio::redirect_error(asio::use_awaitable, ec));
  co_await std::move(write);
  if (ec) throw system_error(ec);
}

template <class R, class W>
rt::awaitable<void> service_to_client(std::shared_ptr<Relay<R, W>> r) {
  // Not zeroed: only what a read filled is ever sent.
  const auto buf = std::make_unique_for_overwrite<char[]>(kRelayChunk);
  for (;;) {
    error_code ec;
    auto read =
        r->tcp.async_read_some(asio::buffer(buf.get(), kRelayChunk), asio::redirect_error(asio::use_awaitable, ec));
    std::size_t n = co_await std::move(read);
    if (ec == asio::error::eof) break;
    if (ec) throw system_error(ec);
    auto write = to_client(r, std::string_view(buf.get(), n));
    co_await std::move(write);
  }
  error_code ec;
  r->writer.stream().shutdown(asio::socket_base::shutdown_send, ec);
  if (ec) throw system_error(ec);
}

// One read of the service, on its way to a stream served in place.
struct ServiceRead {
  std::unique_ptr<char[]> data;  // kRelayChunk bytes, `size` of them read
  std::size_t size = 0;
};

// On a worker beside the stream's: the service's bytes, each read topped up with what else its socket holds
// now (fewer, fuller hand-overs: each costs both workers), to the stream side; the sender goes at the end.
rt::awaitable<void> read_service(std::shared_ptr<Tcp::socket> tcp, rt::Mpsc<ServiceRead>::Sender tx) {
  for (;;) {
    // Not zeroed: only what a read filled is ever sent.
    ServiceRead r{std::make_unique_for_overwrite<char[]>(kRelayChunk), 0};
    error_code ec;
    auto read =
        tcp->async_read_some(asio::buffer(r.data.get(), kRelayChunk), asio::redirect_error(asio::use_awaitable, ec));
    r.size = co_await std::move(read);
    if (ec == asio::error::eof) co_return;
    if (ec) throw system_error(ec);
    // An end or a failure met while topping up is acted on once what came before it is handed over: a
    // reset is reported only once, and read again it would look like an end.
    bool ended = false;
    error_code failed;
    while (r.size < kRelayChunk) {
      const auto n = wire::detail::read_now(*tcp, r.data.get() + r.size, kRelayChunk - r.size, failed);
      if (!n) break;
      if (*n == 0) {
        ended = true;
        break;
      }
      r.size += *n;
    }
    auto send = tx.send(std::move(r));
    // The stream side is gone: it says why.
    if (!co_await std::move(send)) co_return;
    if (failed) throw system_error(failed);
    if (ended) co_return;
  }
}

// On the stream's executor: the reads to the stream. A long one's buffer is handed over whole, so those
// bytes go to the peer from where they landed; a short one is copied, or a buffer held until the peer
// acknowledges it would be mostly empty.
rt::awaitable<void> give_to_stream(std::shared_ptr<Relay<wire::ByteReadHalf, wire::ByteWriteHalf>> r,
                                   rt::Mpsc<ServiceRead>::Receiver rx) {
  auto& stream = r->writer.stream();
  for (;;) {
    auto next = rx.recv();
    std::optional<ServiceRead> read = co_await std::move(next);
    if (!read) break;
    error_code ec;
    if (read->size >= kRelayChunk / 2) {
      if (stream.give_now(read->data, read->size, ec)) continue;
      if (ec) throw system_error(ec);
      auto give = stream.async_give(std::move(read->data), read->size, asio::redirect_error(asio::use_awaitable, ec));
      co_await std::move(give);
      if (ec) throw system_error(ec);
      continue;
    }
    auto write = to_client(r, std::string_view(read->data.get(), read->size));
    co_await std::move(write);
  }
  error_code ec;
  stream.shutdown(asio::socket_base::shutdown_send, ec);
  if (ec) throw system_error(ec);
}

// Service to a stream in place: the service is read on another worker than the stream's. That worker also
// encrypts and sends every packet of the endpoint's connections; reading the service there too (a tenth of
// its time on a bulk transfer) would hold the stream back while the other worker sits idle. The reads there
// have a socket of their own on the service's connection (a duplicate descriptor); the writes to the
// service stay where the client's bytes come in. Two reads wait for the stream side at most.
rt::awaitable<void> service_to_client(std::shared_ptr<Relay<wire::ByteReadHalf, wire::ByteWriteHalf>> r) {
  const rt::Executor beside = rt::other_worker(r->writer.stream().get_executor());
  error_code ec;
  const auto protocol = r->tcp.local_endpoint(ec).protocol();
  if (ec) throw system_error(ec);
  sys::Fd fd(::fcntl(r->tcp.native_handle(), F_DUPFD_CLOEXEC, 0));
  if (!fd) throw system_error(error_code(errno, boost::system::system_category()));
  auto reading = std::make_shared<Tcp::socket>(beside);
  reading->assign(protocol, fd.get(), ec);
  if (ec) throw system_error(ec);
  fd.release();  // the socket owns it now
  auto [tx, rx] = rt::Mpsc<ServiceRead>::channel(2);
  // Either side's failure cancels the other; the reads end on their worker, their socket closed there.
  auto both = rt::on_strand(beside, read_service(std::move(reading), std::move(tx))) &&
              give_to_stream(std::move(r), std::move(rx));
  co_await std::move(both);
}

// The client's end: a local socket is closed here; a stream in place ends with its halves.
void close_client(Relay<sys::ReadHalf, sys::WriteHalf>& r) {
  error_code ignored;
  r.reader.stream().stream().close(ignored);
}
void close_client(Relay<wire::ByteReadHalf, wire::ByteWriteHalf>&) {}

template <class R, class W>
rt::awaitable<void> relay_tcp(rt::Executor ex, wire::BufferedReader<R> reader, W writer, Tcp::socket tcp,
                              std::uint64_t conn_id, std::uint16_t port) {
  log::debug(kTarget, "net.connect opened", {log::kv("conn_id", conn_id), log::kv("port", port)});
  auto relay = std::make_shared<Relay<R, W>>(Relay<R, W>{std::move(reader), std::move(writer), std::move(tcp)});
  // The first direction to fail cancels the other; a direction that ends cleanly leaves the other running.
  auto group = asio::experimental::make_parallel_group(asio::co_spawn(ex, client_to_service(relay), asio::deferred),
                                                       asio::co_spawn(ex, service_to_client(relay), asio::deferred));
  auto wait = group.async_wait(asio::experimental::wait_for_one_error(), asio::use_awaitable);
  auto outcome = co_await std::move(wait);
  auto& [order, first, second] = outcome;
  std::exception_ptr failure = order[0] == 0 ? first : second;
  if (!failure) failure = order[0] == 0 ? second : first;
  error_code ignored;
  if (failure) {
    log::debug(kTarget, "net.connect aborted: " + describe(failure),
               {log::kv("conn_id", conn_id), log::kv("port", port)});
    // Closing with a zero linger resets the connection: the service must not mistake this for an end.
    relay->tcp.set_option(asio::socket_base::linger(true, 0), ignored);
  } else {
    log::debug(kTarget, "net.connect closed", {log::kv("conn_id", conn_id), log::kv("port", port)});
  }
  relay->tcp.close(ignored);
  close_client(*relay);
}

}  // namespace

rt::awaitable<Dialled> connect(json::Value params, std::shared_ptr<const ports::Ports> ports,
                               std::chrono::milliseconds timeout) {
  if (DISABLED.load()) co_return refuse(kNetDisabled, "net is disabled on this gateway");
  auto read = params::parse<protocol::params::PortParams>(std::move(params));
  if (!read.ok()) co_return refuse(kInvalidParams, read.error().message());
  const std::uint16_t port = read->port;
  if (port == 0) co_return refuse(kInvalidParams, "invalid params: port must be 1-65535");
  // The scan's address only orders the attempts: nothing but the two loopback addresses is ever dialled.
  std::optional<ports::IpAddr> seen = ports ? ports->dial_first(port) : std::nullopt;
  const auto v4 = to_asio(ports::kLoopback4);
  const auto v6 = to_asio(ports::kLoopback6);
  std::vector<asio::ip::address> order;
  if (seen && *seen == ports::kLoopback4) order = {v4, v6};
  else order = {v6, v4};
  auto op = dial_loopback(std::move(order), port, timeout);
  Dialled out = co_await std::move(op);
  co_return out;
}

rt::awaitable<Dialled> dial_loopback(std::vector<asio::ip::address> addrs, std::uint16_t port,
                                     std::chrono::milliseconds timeout) {
  auto op = rt::with_timeout(timeout, try_in_order(std::move(addrs), port));
  Result<Attempt> attempt = co_await std::move(op);
  const std::string p = std::to_string(port);
  if (!attempt.ok()) {
    auto secs = std::chrono::ceil<std::chrono::seconds>(timeout).count();
    co_return refuse(kDialFailed, "port " + p + " did not accept within " + std::to_string(secs) + "s");
  }
  Attempt a = std::move(attempt).value();
  if (a.socket) {
    error_code ignored;
    a.socket->set_option(Tcp::no_delay(true), ignored);
    Dialled d;
    d.socket.emplace(std::move(*a.socket));
    d.port = port;
    co_return d;
  }
  if (a.last == asio::error::connection_refused) co_return refuse(kDialFailed, "nothing is listening on port " + p);
  co_return refuse(kDialFailed, "could not connect to port " + p + ": " + a.last.message());
}

rt::awaitable<void> serve_tcp(wire::BufferedReader<sys::ReadHalf> reader, sys::WriteHalf writer, Tcp::socket tcp,
                              std::uint64_t conn_id, std::uint16_t port) {
  auto ex = co_await asio::this_coro::executor;
  auto op = relay_tcp(ex, std::move(reader), std::move(writer), std::move(tcp), conn_id, port);
  co_await std::move(op);
}

rt::awaitable<void> serve_tcp(wire::BufferedReader<wire::ByteReadHalf> reader, wire::ByteWriteHalf writer,
                              Tcp::socket tcp, std::uint64_t conn_id, std::uint16_t port) {
  // Both directions run where the stream's reads and writes complete (the service's reads beside them).
  auto ex = writer.stream().get_executor();
  auto op = relay_tcp(ex, std::move(reader), std::move(writer), std::move(tcp), conn_id, port);
  co_await std::move(op);
}

}  // namespace qz::net
