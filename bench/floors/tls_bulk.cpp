// The bulk floor of the P2P benchmark: TLS 1.3 over TCP on loopback with OpenSSL's own library, linked
// with nothing of the daemon's. A server thread and a client in one process, as the QUIC side's two
// endpoints are: the client sends "go\n", the server answers with BYTES bytes in 64 KiB writes and closes;
// the client reads them to the end.
//
//   tls_bulk BYTES   prints "<nanoseconds from the client's "go" to its last byte> <peak KiB resident>"
//
// The server's key is a fresh Ed25519 key in a self-signed certificate, like the daemon's; the client does
// not check it (pinning a key costs nothing per byte).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace {

[[noreturn]] void die(const char* what) {
  std::fprintf(stderr, "tls_bulk: %s\n", what);
  ERR_print_errors_fp(stderr);
  std::exit(1);
}

SSL_CTX* server_ctx() {
  EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
  X509* cert = X509_new();
  if (!key || !cert) die("making the key");
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
  X509_set_pubkey(cert, key);
  X509_NAME_add_entry_by_txt(X509_get_subject_name(cert), "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("floor"), -1, -1, 0);
  X509_set_issuer_name(cert, X509_get_subject_name(cert));
  if (X509_sign(cert, key, nullptr) == 0) die("signing the certificate");
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  SSL_CTX_set_min_proto_version(ctx, TLS1_3_VERSION);
  if (SSL_CTX_use_certificate(ctx, cert) != 1 || SSL_CTX_use_PrivateKey(ctx, key) != 1) die("loading the key");
  X509_free(cert);
  EVP_PKEY_free(key);
  return ctx;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) die("usage: tls_bulk BYTES");
  const std::uint64_t bytes = std::strtoull(argv[1], nullptr, 10);

  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listener, 1) != 0 ||
      ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
    die("listening");

  SSL_CTX* sctx = server_ctx();
  std::thread server([&] {
    const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    SSL* ssl = SSL_new(sctx);
    SSL_set_fd(ssl, fd);
    if (SSL_accept(ssl) != 1) die("server handshake");
    char go[3];
    if (SSL_read(ssl, go, sizeof go) != 3) die("reading go");
    std::vector<char> chunk(64 * 1024, 'x');
    for (std::uint64_t sent = 0; sent < bytes;) {
      const int n = SSL_write(ssl, chunk.data(), static_cast<int>(std::min<std::uint64_t>(chunk.size(), bytes - sent)));
      if (n <= 0) die("writing");
      sent += static_cast<std::uint64_t>(n);
    }
    SSL_shutdown(ssl);
    SSL_free(ssl);
    ::close(fd);
  });

  SSL_CTX* cctx = SSL_CTX_new(TLS_client_method());
  SSL_CTX_set_min_proto_version(cctx, TLS1_3_VERSION);
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) die("connecting");
  SSL* ssl = SSL_new(cctx);
  SSL_set_fd(ssl, fd);
  if (SSL_connect(ssl) != 1) die("client handshake");
  const auto t0 = std::chrono::steady_clock::now();
  if (SSL_write(ssl, "go\n", 3) != 3) die("sending go");
  std::vector<char> buf(64 * 1024);
  std::uint64_t got = 0;
  for (;;) {
    const int n = SSL_read(ssl, buf.data(), static_cast<int>(buf.size()));
    if (n <= 0) break;
    got += static_cast<std::uint64_t>(n);
  }
  const auto t1 = std::chrono::steady_clock::now();
  server.join();
  if (got != bytes) die("short read");
  rusage ru{};
  ::getrusage(RUSAGE_SELF, &ru);
  std::printf("%lld %ld\n",
              static_cast<long long>(std::chrono::duration_cast<std::chrono::nanoseconds>(t1 - t0).count()),
              ru.ru_maxrss);
  SSL_free(ssl);
  ::close(fd);
  return 0;
}
