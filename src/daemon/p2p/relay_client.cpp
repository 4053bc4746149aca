/*
 * Keeps one registered TLS connection to a relay alive and carries framed datagrams over it. run()
 * loops over session(), which opens and registers a connection, then runs a reader, a writer and a
 * pinger until the first of them ends; the reason it returns becomes the published state and is
 * followed by a back-off. Outgoing frames pass through a queue shared under a mutex with the
 * callers, and are accepted only while a registration stands. Incoming frames go straight from the
 * reader to the event callbacks. close() first gives the queue a short time to empty and then
 * stops the task group.
 */
#include "daemon/p2p/relay_client.hpp"

#include <openssl/ssl.h>
#include <sodium.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include <cstdlib>
#include <deque>
#include <mutex>

#include "support/error.hpp"
#include "support/log.hpp"
#include "support/rt/group.hpp"
#include "support/rt/sync.hpp"
#include "support/rt/task.hpp"
#include "support/rt/time.hpp"
#include "support/text.hpp"

namespace qz::p2p {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
using tcp = asio::ip::tcp;
using PeerId = std::array<std::uint8_t, 32>;

namespace {

constexpr std::string_view kRelayLog = "qz::p2p";
// Datagrams waiting for the relay connection: beyond this they are dropped, and QUIC sends them again.
constexpr std::size_t kQueueFrames = 256;

// A view, not a copy: the bytes behind the span must outlive the result.
std::string_view as_text(std::span<const std::uint8_t> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// Copies 32 bytes without looking at the length, so the caller must have checked that the payload
// holds at least that many.
PeerId id_at(std::string_view payload) {
  PeerId id{};
  std::copy_n(reinterpret_cast<const std::uint8_t*>(payload.data()), id.size(), id.begin());
  return id;
}

// The relay's name for TLS and where to connect; the default port of https.
struct Target {
  // Without the brackets of an IPv6 literal, the form that the resolver, make_address and the
  // certificate check take.
  std::string host;
  std::string port;
  std::uint16_t port_number = 443;
};

// A url with no port, or with a colon and nothing after it, keeps 443; one ending in :8443 gives
// port "8443" and port_number 8443. The text form is for the resolver, the number for the UDP
// probe.
Result<Target> target_of(const std::string& url) {
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed || parsed->scheme() != "https" || parsed->host().empty())
    return Error(ErrorKind::invalid_params, "a relay url must be https://host[:port]/");
  Target t;
  t.host = parsed->host_address();
  if (parsed->has_port() && !parsed->port().empty()) t.port_number = parsed->port_number();
  t.port = std::to_string(t.port_number);
  return t;
}

// Read again for each session. An empty result, from an unset or an empty variable, selects the
// system's authorities.
std::string ca_file() {
  const char* env = std::getenv("QZ_RELAY_CA_FILE");
  return env != nullptr ? std::string(env) : std::string();
}

// Ends a session with the reason it ended.
struct SessionEnd : std::runtime_error {
  using std::runtime_error::runtime_error;
};

}  // namespace

// The length field has two bytes, so a payload must stay below 65536 bytes; the send calls below
// hold theirs to kRelayMaxPayload. A payload of 300 bytes (0x012c) gives the type, 0x01, 0x2c and
// then the payload, 303 bytes in all.
std::string relay_frame(RelayFrame type, std::string_view payload) {
  std::string out;
  out.reserve(3 + payload.size());
  out += static_cast<char>(type);
  out += static_cast<char>((payload.size() >> 8) & 0xff);
  out += static_cast<char>(payload.size() & 0xff);
  out += payload;
  return out;
}

// Both sides must build exactly the same bytes or the signature fails. The challenge is raw and
// may itself contain a newline, so it comes last, where it needs no terminator.
std::string relay_register_message(std::string_view relay_url, std::span<const std::uint8_t> challenge) {
  std::string out = "qz-relay/1 register\n";
  out += relay_url;
  out += '\n';
  out += as_text(challenge);
  return out;
}

// Only the seed is kept in the key; libsodium signs with a 64-byte secret expanded from it, which
// is made anew for each call.
std::array<std::uint8_t, 64> relay_sign(const SecretKey& key, std::string_view message) {
  std::array<std::uint8_t, crypto_sign_SECRETKEYBYTES> expanded{};
  std::array<std::uint8_t, crypto_sign_PUBLICKEYBYTES> pub{};
  text::require_sodium();
  crypto_sign_seed_keypair(pub.data(), expanded.data(), key.seed.data());
  std::array<std::uint8_t, 64> sig{};
  crypto_sign_detached(sig.data(), nullptr, reinterpret_cast<const unsigned char*>(message.data()), message.size(),
                       expanded.data());
  // The expanded secret is as good as the key itself, so it is wiped before the stack frame is
  // given up. sodium_memzero is not optimised away as a plain memset could be.
  sodium_memzero(expanded.data(), expanded.size());
  return sig;
}

// State that outlasts single connections: run() and session() each hold a shared pointer to it, so
// it stays alive while either is suspended.
struct RelayClient::Impl : std::enable_shared_from_this<RelayClient::Impl> {
  rt::Executor ex;
  RelayUrl url;
  SecretKey key;
  RelayTiming timing;
  RelayEvents events;
  rt::WatchSender<RelayState> state_tx;

  std::mutex mu;  // the queue and `registered`, shared with the endpoint's strand
  std::deque<std::string> queue;
  // True only between a confirmed registration and the end of that session. While it is false
  // nothing enters the queue.
  bool registered = false;
  // Signalled after a frame is queued; the writer sleeps on it when it has nothing to send.
  rt::Notify wake_writer;
  rt::Notify drained;  // the writer found the queue empty

  Impl(rt::Executor e, RelayUrl u, SecretKey k, RelayTiming t, RelayEvents ev)
      : ex(std::move(e)), url(std::move(u)), key(k), timing(t), events(std::move(ev)) {
    auto [tx, rx] = rt::Watch<RelayState>::channel(RelayState{});
    state_tx = std::move(tx);
  }

  // Control frames (pings and address lists) skip the length limit, so a queue full of datagrams
  // cannot hold them back; they are still dropped while unregistered. The lock is released before
  // the writer is woken, so that it does not wake only to wait for the mutex.
  void enqueue(std::string frame, bool control) {
    {
      std::lock_guard lock(mu);
      if (!registered) return;
      if (!control && queue.size() >= kQueueFrames) return;
      queue.push_back(std::move(frame));
    }
    wake_writer.notify_one();
  }

  rt::awaitable<void> run();
  // `was_registered` is a local of run(), which awaits this at once.
  rt::awaitable<std::string> session(bool& was_registered);
};

// The stream of one session lives in session()'s frame, which awaits every step below that takes it.
using Stream = ssl::stream<tcp::socket>;

namespace {

// Reads exactly one frame, or throws SessionEnd. Only one call may be under way on a stream, since
// two would split the bytes of a frame between them.
rt::awaitable<std::pair<RelayFrame, std::string>> read_frame(Stream& s) {
  std::array<std::uint8_t, 3> head{};
  boost::system::error_code ec;
  co_await asio::async_read(s, asio::buffer(head), asio::redirect_error(asio::use_awaitable, ec));
  if (ec)
    throw SessionEnd(ec == asio::error::eof || ec == ssl::error::stream_truncated
                         ? "the relay closed the connection"
                         : "reading from the relay: " + ec.message());
  // Big-endian: header bytes 0x01 and 0x2c give 256 + 44 = 300. The limit is checked before the
  // payload is allocated, so a header cannot make the client reserve more than kRelayMaxPayload
  // bytes.
  const std::size_t len = (std::size_t{head[1]} << 8) | head[2];
  if (len > kRelayMaxPayload) throw SessionEnd("the relay sent a frame of " + std::to_string(len) + " bytes");
  std::string payload(len, '\0');
  if (len > 0) {
    co_await asio::async_read(s, asio::buffer(payload), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) throw SessionEnd("reading from the relay: " + ec.message());
  }
  // The enum has a fixed underlying type, so a type byte without an enumerator is still a valid
  // value; the reader's default case takes it.
  co_return std::pair<RelayFrame, std::string>{static_cast<RelayFrame>(head[0]), std::move(payload)};
}

// Takes the bytes by value so that they live in this coroutine's frame until the write is through.
// An SSL stream allows one write at a time: registration writes before the writer task exists, and
// after that only the writer does.
rt::awaitable<void> write_all(Stream& s, std::string bytes) {
  boost::system::error_code ec;
  co_await asio::async_write(s, asio::buffer(bytes), asio::redirect_error(asio::use_awaitable, ec));
  if (ec) throw SessionEnd("writing to the relay: " + ec.message());
}

// The bytes go through uint8_t first because char may be signed and would otherwise spread its
// sign bit over the code. A payload starting 0x01 0x92 reads as 402. The text comes from the relay
// and need not be valid UTF-8, hence the lossy conversion.
std::string refusal(const std::string& payload) {
  if (payload.size() < 2) return "the relay refused";
  const unsigned code =
      (static_cast<unsigned>(static_cast<std::uint8_t>(payload[0])) << 8) | static_cast<std::uint8_t>(payload[1]);
  return "the relay refused (" + std::to_string(code) + "): " + text::lossy_utf8(payload.substr(2));
}

// Connects, checks the relay's certificate and protocol, and registers; gives the probe token.
rt::awaitable<std::string> open_session(std::shared_ptr<RelayClient::Impl> self, Stream& stream, Target target) {
  auto ex = co_await asio::this_coro::executor;
  tcp::resolver resolver(ex);
  boost::system::error_code ec;
  auto found = co_await resolver.async_resolve(target.host, target.port, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) throw SessionEnd("resolving " + target.host + ": " + ec.message());
  co_await asio::async_connect(stream.next_layer(), found, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) throw SessionEnd("connecting: " + ec.message());
  co_await stream.async_handshake(ssl::stream_base::client, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) throw SessionEnd("TLS: " + ec.message());
  // OpenSSL leaves the pointer null when the server selected no protocol; that counts as an empty
  // name and fails the comparison.
  const unsigned char* alpn = nullptr;
  unsigned alpn_len = 0;
  SSL_get0_alpn_selected(stream.native_handle(), &alpn, &alpn_len);
  if (std::string_view(reinterpret_cast<const char*>(alpn), alpn == nullptr ? 0 : alpn_len) != kRelayAlpn)
    throw SessionEnd("the server does not speak " + std::string(kRelayAlpn));

  auto [type, challenge] = co_await read_frame(stream);
  // An error frame can come in place of either expected answer, so it is looked for first, to pass
  // on the relay's own reason rather than a general one.
  if (type == RelayFrame::error) throw SessionEnd(refusal(challenge));
  if (type != RelayFrame::challenge || challenge.size() != kRelayNonceLen)
    throw SessionEnd("the relay sent no challenge");
  // Views the bytes of `challenge`, which stays alive in this frame until the signature is made.
  const auto nonce = std::span(reinterpret_cast<const std::uint8_t*>(challenge.data()), challenge.size());
  const auto sig = relay_sign(self->key, relay_register_message(self->url.text, nonce));
  // 32 bytes of public key followed by 64 of signature, 96 in all.
  std::string reg = std::string(as_text(self->key.public_key)) + std::string(as_text(sig));
  co_await write_all(stream, relay_frame(RelayFrame::register_, reg));
  auto [answer, token] = co_await read_frame(stream);
  if (answer == RelayFrame::error) throw SessionEnd(refusal(token));
  if (answer != RelayFrame::registered) throw SessionEnd("the relay did not confirm the registration");
  co_return token;
}

}  // namespace

// Runs one connection from start to end and returns the reason it ended. Failures of the relay or
// the network come back as text; other exceptions pass through to run().
rt::awaitable<std::string> RelayClient::Impl::session(bool& was_registered) {
  auto self = shared_from_this();
  auto ex = co_await asio::this_coro::executor;
  auto target = target_of(url.text);
  if (!target.ok()) co_return target.error().to_string();

  ssl::context ctx(ssl::context::tls_client);
  boost::system::error_code ec;
  // Without this an OpenSSL client finishes the handshake even when the certificate does not
  // verify.
  ctx.set_verify_mode(ssl::verify_peer);
  // A file named by the environment replaces the system's authorities; it does not add to them.
  if (const std::string ca = ca_file(); !ca.empty()) ctx.load_verify_file(ca, ec);
  else ctx.set_default_verify_paths(ec);
  if (ec) co_return "loading the certificate authorities: " + ec.message();
  Stream stream(ex, ctx);
  // The name is checked against the certificate, and sent (SNI) unless it is an address.
  stream.set_verify_callback(ssl::host_name_verification(target->host));
  boost::system::error_code not_ip;
  (void)asio::ip::make_address(target->host, not_ip);
  if (not_ip) SSL_set_tlsext_host_name(stream.native_handle(), target->host.c_str());
  // ALPN lists are sent as a length byte before each name: here 10, then the ten characters of
  // "qz-relay/1".
  std::string alpn_wire;
  alpn_wire += static_cast<char>(kRelayAlpn.size());
  alpn_wire += kRelayAlpn;
  SSL_set_alpn_protos(stream.native_handle(), reinterpret_cast<const unsigned char*>(alpn_wire.data()),
                      static_cast<unsigned>(alpn_wire.size()));

  std::string token;
  const std::string late = "no registration within " + std::to_string(timing.connect_timeout.count()) + " ms";
  // Measured here as well as by with_timeout, because the catch below must tell a read cut short
  // by the limit from a real failure.
  const auto opening_since = rt::Clock::now();
  try {
    auto opening = rt::with_timeout(timing.connect_timeout, open_session(self, stream, *target));
    auto opened = co_await std::move(opening);
    if (!opened.ok()) co_return late;
    token = std::move(*opened);
  } catch (const SessionEnd& e) {
    // The limit's cancellation ends a pending read as a failure of its own: it still means the relay was late.
    if (rt::Clock::now() - opening_since >= timing.connect_timeout) co_return late;
    co_return e.what();
  }

  // Set before anything that can end the session later, so run() starts its back-off afresh
  // however this connection ends.
  was_registered = true;
  {
    // The flag and the queue change under one lock, so no frame meant for an earlier connection
    // can go out on this one.
    std::lock_guard lock(mu);
    registered = true;
    queue.clear();
  }
  // The attempt count is carried over, not reset: it counts ended connections over the client's
  // whole life.
  state_tx.send(RelayState{RelayState::Phase::registered, "", state_tx.get().attempt});
  log::debug(kRelayLog, "p2p relay registered", {log::kv("relay", url.text)});
  const std::string probe = std::string(kRelayProbeMagic) + token;
  bool observed = false;
  // The silence limit counts from the registration until the first frame arrives.
  rt::Clock::time_point heard = rt::Clock::now();
  // The probe goes to the address this connection reached, on the relay's port, over UDP.
  boost::system::error_code peer_ec;
  const std::string relay_ip = stream.next_layer().remote_endpoint(peer_ec).address().to_string();
  const std::uint16_t relay_port = target->port_number;
  if (events.probe) events.probe(relay_ip, relay_port, probe);

  // Runs until the stream fails or the relay sends an error frame. A frame too short for its type
  // is skipped and does not end the session.
  auto reader = [self, &stream, &observed, &heard]() -> rt::awaitable<std::string> {
    try {
      for (;;) {
        auto [type, payload] = co_await read_frame(stream);
        // Any frame proves the relay alive, not just a pong.
        heard = rt::Clock::now();
        switch (type) {
          case RelayFrame::recv:
            // The source id takes the first 32 bytes; more than 32 are required, so an id with no
            // datagram behind it is not reported.
            if (payload.size() > 32 && self->events.datagram) self->events.datagram(id_at(payload), payload.substr(32));
            break;
          case RelayFrame::addrs:
            // An id alone is valid here and reports an empty list of addresses.
            if (payload.size() >= 32 && self->events.peer_addrs) {
              std::vector<std::string> addrs;
              for (auto line : text::split(std::string_view(payload).substr(32), '\n'))
                if (!line.empty()) addrs.push_back(std::string(line));
              self->events.peer_addrs(id_at(payload), std::move(addrs));
            }
            break;
          case RelayFrame::no_peer:
            if (payload.size() == 32 && self->events.no_peer) self->events.no_peer(id_at(payload));
            break;
          case RelayFrame::observed:
            observed = true;
            if (self->events.observed) self->events.observed(payload);
            break;
          case RelayFrame::pong: break;
          case RelayFrame::error: co_return refusal(payload);
          default:
            // Frames of later versions are skipped.
            break;
        }
      }
    } catch (const SessionEnd& e) { co_return e.what(); }
  };
  auto writer = [self, &stream]() -> rt::awaitable<std::string> {
    try {
      for (;;) {
        std::string batch;
        {
          std::lock_guard lock(self->mu);
          // Takes all waiting frames at once, so three queued datagrams leave in a single write.
          // Each frame carries its own length, so joining them loses nothing, and the lock is not
          // held while the write is awaited.
          while (!self->queue.empty()) {
            batch += self->queue.front();
            self->queue.pop_front();
          }
        }
        if (batch.empty()) {
          // Reached only after the previous batch has been written; it wakes close() to look at
          // the queue again.
          self->drained.notify_one();
          co_await self->wake_writer.notified();
          continue;
        }
        co_await write_all(stream, std::move(batch));
      }
    } catch (const SessionEnd& e) { co_return e.what(); }
  };
  auto pinger = [self, &observed, &heard, relay_ip, relay_port, probe]() -> rt::awaitable<std::string> {
    for (;;) {
      co_await rt::sleep_for(self->timing.ping_interval);
      // Checked once per interval, before the next ping. With 15 s and 45 s, a relay last heard 44
      // s ago passes this check and is given up at the next, so the end comes between 45 and about
      // 60 s of silence.
      if (rt::Clock::now() - heard >= self->timing.silence_limit) co_return "the relay stopped answering";
      // Goes through the queue and not straight to the stream, where it could overlap a write in
      // progress.
      self->enqueue(relay_frame(RelayFrame::ping, ""), true);
      // A lost probe is sent again until the relay has seen one.
      if (!observed && self->events.probe) self->events.probe(relay_ip, relay_port, probe);
    }
  };
  // The three lambdas live in this frame until the group is done: their coroutines use their captures.
  auto group = asio::experimental::make_parallel_group(asio::co_spawn(ex, reader(), asio::deferred),
                                                       asio::co_spawn(ex, writer(), asio::deferred),
                                                       asio::co_spawn(ex, pinger(), asio::deferred));
  // wait_for_one cancels the other two when one ends, but the group completes only after all three
  // have finished, so none still uses the stream or the locals captured by reference. order[0] is
  // the index of the first to end: 2 means the pinger, whose reason is r3.
  auto [order, e1, r1, e2, r2, e3, r3] =
      co_await group.async_wait(asio::experimental::wait_for_one(), asio::use_awaitable_t<rt::Executor>());
  {
    // From here send_datagram() returns false, and what was still queued is dropped.
    std::lock_guard lock(mu);
    registered = false;
    queue.clear();
  }
  boost::system::error_code ignored;
  stream.next_layer().close(ignored);
  const std::exception_ptr errors[] = {e1, e2, e3};
  const std::string* reasons[] = {&r1, &r2, &r3};
  // The reader and writer turn SessionEnd into a reason themselves, so an exception found here is
  // of another kind and is passed on.
  if (errors[order[0]]) std::rethrow_exception(errors[order[0]]);
  co_return *reasons[order[0]];
}

// Has no exit of its own: it ends when the task group stops it or an exception leaves session().
rt::awaitable<void> RelayClient::Impl::run() {
  auto self = shared_from_this();
  auto backoff = timing.backoff_min;
  for (;;) {
    bool was_registered = false;
    auto running = session(was_registered);
    std::string why = co_await std::move(running);
    const auto attempt = state_tx.get().attempt + 1;
    state_tx.send(RelayState{RelayState::Phase::failed, why, attempt});
    // The first failure, and a drop after a registration, are worth a warning; the retries are not.
    if (attempt == 1 || was_registered)
      log::warn(kRelayLog, "p2p relay connection ended: " + why, {log::kv("relay", url.text)});
    else log::debug(kRelayLog, "p2p relay connection ended: " + why, {log::kv("relay", url.text)});
    // With the default limits, failures in a row wait 1, 2, 4, 8, 16, 32 and then 60 s each time;
    // a session that got as far as registering brings the wait back to 1 s.
    if (was_registered) backoff = timing.backoff_min;
    co_await rt::sleep_for(backoff);
    backoff = std::min(backoff * 2, timing.backoff_max);
    // Keeps the last reason, so a watcher still sees why the client is connecting again.
    state_tx.send(RelayState{RelayState::Phase::connecting, why, attempt});
  }
}

std::shared_ptr<RelayClient> RelayClient::start(rt::Executor ex, RelayUrl url, SecretKey key, RelayTiming timing,
                                                RelayEvents events) {
  auto impl = std::make_shared<Impl>(ex, std::move(url), key, timing, std::move(events));
  auto tasks = std::make_shared<rt::TaskGroup>();
  tasks->spawn(ex, [impl]() { return impl->run(); });
  // The constructor is private, which make_shared cannot reach.
  return std::shared_ptr<RelayClient>(new RelayClient(impl, tasks));
}

RelayClient::~RelayClient() = default;

const std::string& RelayClient::url() const { return impl_->url.text; }

// The id counts toward the limit: 32 + 4064 = 4096 is the largest that fits, and a datagram of
// 4065 bytes is refused. True means queued, not delivered: the frame is lost if the session ends
// before it is written.
bool RelayClient::send_datagram(const PeerId& to, std::span<const std::uint8_t> datagram) {
  if (datagram.size() + to.size() > kRelayMaxPayload) return false;
  std::string payload = std::string(as_text(to)) + std::string(as_text(datagram));
  {
    std::lock_guard lock(impl_->mu);
    // Tested under the same lock as the push, so concurrent senders cannot together pass the
    // limit, and the caller learns of a drop.
    if (!impl_->registered || impl_->queue.size() >= kQueueFrames) return false;
    impl_->queue.push_back(relay_frame(RelayFrame::send, payload));
  }
  impl_->wake_writer.notify_one();
  return true;
}

// The payload is the id followed by one address per line, so an address must not contain a
// newline. A list too long for one frame is dropped whole, without notice to the caller.
void RelayClient::send_addrs(const PeerId& to, const std::vector<std::string>& addrs) {
  std::string payload(as_text(to));
  for (const auto& a : addrs) payload += a + "\n";
  if (payload.size() > kRelayMaxPayload) return;
  impl_->enqueue(relay_frame(RelayFrame::addrs, payload), true);
}

rt::WatchReceiver<RelayState> RelayClient::state() { return impl_->state_tx.subscribe(); }

// Works on local copies of the shared pointers, so both objects outlive the waits even if the
// client is released meanwhile.
rt::awaitable<void> RelayClient::close() {
  auto impl = impl_;
  // What is queued (the close of every connection, say) goes out first, if the relay takes it soon.
  auto pending = [impl] {
    std::lock_guard lock(impl->mu);
    return impl->registered && !impl->queue.empty();
  };
  // One deadline for the whole wait: each round below gets only what remains of it, so repeated
  // wake-ups cannot stretch it. An unregistered client does not wait at all.
  const auto limit = rt::Clock::now() + impl->timing.close_grace;
  while (pending() && rt::Clock::now() < limit) {
    auto waiting = rt::with_timeout(limit - rt::Clock::now(), impl->drained.notified());
    (void)co_await std::move(waiting);
  }
  auto tasks = tasks_;
  auto stopping = tasks->stop();
  co_await std::move(stopping);
}

}  // namespace qz::p2p
