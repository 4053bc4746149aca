/*
 * Lets one daemon dial another on the same machine through a local socket carried as a relay text.
 * open() picks the socket out of the target's relays, connects and wraps the stream in a request
 * client; the target's endpoint id plays no part in the dial.
 */
#include "daemon/collab/peers/local_endpoint.hpp"

#include <sodium.h>

#include <boost/asio/this_coro.hpp>

#include <array>
#include <span>
#include <utility>

#include "daemon/collab/peers/ndjson_stream.hpp"
#include "support/text.hpp"
#include "sys/ipc.hpp"

namespace qz::collab::peers {

namespace {
constexpr std::string_view kUnixScheme = "unix:";
}

std::string local_socket_relay(const std::filesystem::path& socket) { return std::string(kUnixScheme) + socket.string(); }

std::string local_endpoint_id(std::string_view machine_id) {
  // An empty result means libsodium could not start, so a caller must not take it for an id.
  if (sodium_init() < 0) return {};
  // SHA-256 turns an id of any length into the 32 bytes a key seed needs, so equal machine ids
  // give equal keys. The result is 64 lower-case hex digits, a form endpoint_key accepts.
  std::array<unsigned char, crypto_hash_sha256_BYTES> seed{};
  crypto_hash_sha256(seed.data(), reinterpret_cast<const unsigned char*>(machine_id.data()), machine_id.size());
  std::array<unsigned char, crypto_sign_PUBLICKEYBYTES> pk{};
  std::array<unsigned char, crypto_sign_SECRETKEYBYTES> sk{};
  crypto_sign_seed_keypair(pk.data(), sk.data(), seed.data());
  sodium_memzero(sk.data(), sk.size());
  return text::hex_encode(std::span<const std::uint8_t>(pk.data(), pk.size()));
}

std::optional<std::filesystem::path> local_socket_of(std::string_view relay) {
  if (!relay.starts_with(kUnixScheme)) return std::nullopt;
  std::filesystem::path path(relay.substr(kUnixScheme.size()));
  // A relative path would depend on the working directory of the process: "unix:/run/qz.sock"
  // names a socket, "unix:qz.sock" none.
  if (!path.is_absolute()) return std::nullopt;
  return path;
}

rt::awaitable<Result<std::shared_ptr<NdjsonConn>>> connect_local(std::filesystem::path socket) {
  auto ex = co_await boost::asio::this_coro::executor;
  auto connecting = sys::connect(ex, socket);
  auto stream = co_await std::move(connecting);
  if (!stream.ok()) co_return std::move(stream).error();
  auto [reader, writer] = sys::split(std::move(*stream));
  co_return start_ndjson(ex, std::move(reader), std::move(writer));
}

rt::awaitable<Result<Opened>> LocalSocketEndpoint::open(DialTarget target) {
  std::optional<std::filesystem::path> socket;
  // Relays of other kinds are skipped. Only the first usable socket is dialled; a failed connect
  // doesn't move on to a later one.
  for (const auto& relay : target.relays)
    if (!socket) socket = local_socket_of(relay);
  if (!socket) co_return Error(ErrorKind::invalid_params, "connecting: the link names no local socket");
  auto connecting = connect_local(*socket);
  auto conn = co_await std::move(connecting);
  if (!conn.ok()) co_return std::move(conn).context("connecting").error();
  // There is no separate connection object to keep, as the client owns both halves of the stream.
  co_return Opened{nullptr, std::move(*conn)};
}

}  // namespace qz::collab::peers
