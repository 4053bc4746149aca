// The endpoint's TLS identity: two keys' self-signed certificates complete a TLS 1.3 handshake over a real
// socket pair, each side reads back the other's endpoint id, and a peer offering another ALPN is refused.

#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "common/temp_dir.hpp"
#include "daemon/p2p/tls_identity.hpp"

namespace qz {
namespace {

using testing::TempDir;

struct Side {
  gnutls_session_t session = nullptr;
  int fd = -1;
  ~Side() {
    if (session) gnutls_deinit(session);
    if (fd >= 0) ::close(fd);
  }
};

// Runs one handshake; the result is gnutls's code.
int handshake(Side& side) {
  int rc;
  do { rc = gnutls_handshake(side.session); } while (rc < 0 && gnutls_error_is_fatal(rc) == 0);
  return rc;
}

struct Pair {
  Side server, client;
};

void make_pair(Pair& pair, const p2p::TlsCredentials& server_creds, const p2p::TlsCredentials& client_creds,
               const char* client_alpn = nullptr) {
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  pair.server.fd = fds[0];
  pair.client.fd = fds[1];
  ASSERT_EQ(gnutls_init(&pair.server.session, GNUTLS_SERVER), 0);
  ASSERT_EQ(gnutls_init(&pair.client.session, GNUTLS_CLIENT), 0);
  ASSERT_TRUE(p2p::configure_session(pair.server.session, server_creds, true).ok());
  ASSERT_TRUE(p2p::configure_session(pair.client.session, client_creds, false).ok());
  if (client_alpn) {
    const gnutls_datum_t other{reinterpret_cast<unsigned char*>(const_cast<char*>(client_alpn)),
                               static_cast<unsigned>(std::strlen(client_alpn))};
    ASSERT_EQ(gnutls_alpn_set_protocols(pair.client.session, &other, 1, 0), 0);
  }
  gnutls_transport_set_int(pair.server.session, pair.server.fd);
  gnutls_transport_set_int(pair.client.session, pair.client.fd);
}

TEST(P2pTls, BothSidesLearnTheOthersEndpointId) {
  TempDir a_dir, b_dir;
  auto a = p2p::load_or_create_secret(a_dir.path());
  auto b = p2p::load_or_create_secret(b_dir.path());
  ASSERT_TRUE(a.ok() && b.ok());
  auto a_creds = p2p::TlsCredentials::make(*a);
  auto b_creds = p2p::TlsCredentials::make(*b);
  ASSERT_TRUE(a_creds.ok()) << a_creds.error().to_string();
  ASSERT_TRUE(b_creds.ok());
  Pair pair;
  make_pair(pair, **a_creds, **b_creds);
  auto server = std::async(std::launch::async, [&] { return handshake(pair.server); });
  ASSERT_EQ(handshake(pair.client), 0);
  ASSERT_EQ(server.get(), 0);
  EXPECT_EQ(gnutls_protocol_get_version(pair.client.session), GNUTLS_TLS1_3);
  EXPECT_TRUE(p2p::alpn_agreed(pair.client.session));
  EXPECT_TRUE(p2p::alpn_agreed(pair.server.session));
  auto server_seen = p2p::peer_key(pair.client.session);
  auto client_seen = p2p::peer_key(pair.server.session);
  ASSERT_TRUE(server_seen.ok() && server_seen->has_value());
  ASSERT_TRUE(client_seen.ok() && client_seen->has_value());
  EXPECT_EQ(**server_seen, a->public_key);
  EXPECT_EQ(**client_seen, b->public_key);
}

TEST(P2pTls, AnotherApplicationProtocolIsRefused) {
  TempDir dir;
  auto key = p2p::load_or_create_secret(dir.path());
  auto creds = p2p::TlsCredentials::make(*key);
  ASSERT_TRUE(creds.ok());
  Pair pair;
  make_pair(pair, **creds, **creds, "h3");
  auto server = std::async(std::launch::async, [&] {
    int rc = handshake(pair.server);
    ::shutdown(pair.server.fd, SHUT_RDWR);  // the client must not wait for more
    return rc;
  });
  const int client_rc = handshake(pair.client);
  EXPECT_LT(server.get(), 0);
  EXPECT_LT(client_rc, 0);
}

}  // namespace
}  // namespace qz
