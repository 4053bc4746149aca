#include "daemon/p2p/tls_identity.hpp"

#include <gnutls/x509.h>

#include <ctime>

namespace qz::p2p {

namespace {

Error tls_error(std::string_view what, int code) {
  return Error(ErrorKind::other, std::string(what) + ": " + gnutls_strerror(code));
}

struct Crt {
  gnutls_x509_crt_t crt = nullptr;
  ~Crt() {
    if (crt) gnutls_x509_crt_deinit(crt);
  }
};
struct PrivKey {
  gnutls_x509_privkey_t key = nullptr;
  ~PrivKey() {
    if (key) gnutls_x509_privkey_deinit(key);
  }
};

}  // namespace

Result<std::shared_ptr<TlsCredentials>> TlsCredentials::make(const SecretKey& key) {
  PrivKey priv;
  if (int rc = gnutls_x509_privkey_init(&priv.key); rc < 0) return tls_error("making the TLS key", rc);
  const gnutls_datum_t x{const_cast<unsigned char*>(key.public_key.data()), 32};
  const gnutls_datum_t k{const_cast<unsigned char*>(key.seed.data()), 32};
  if (int rc = gnutls_x509_privkey_import_ecc_raw(priv.key, GNUTLS_ECC_CURVE_ED25519, &x, nullptr, &k); rc < 0)
    return tls_error("importing the identity key", rc);

  Crt cert;
  if (int rc = gnutls_x509_crt_init(&cert.crt); rc < 0) return tls_error("making the certificate", rc);
  const std::string name = key.endpoint_id();
  const unsigned char serial[] = {1};
  const std::time_t now = std::time(nullptr);
  int rc = gnutls_x509_crt_set_version(cert.crt, 3);
  if (rc >= 0) rc = gnutls_x509_crt_set_serial(cert.crt, serial, sizeof serial);
  // Peers pin the key, not the dates; a wide window keeps skewed clocks out of the way.
  if (rc >= 0) rc = gnutls_x509_crt_set_activation_time(cert.crt, now - 86400);
  if (rc >= 0) rc = gnutls_x509_crt_set_expiration_time(cert.crt, now + 10LL * 365 * 86400);
  if (rc >= 0) rc = gnutls_x509_crt_set_dn_by_oid(cert.crt, GNUTLS_OID_X520_COMMON_NAME, 0, name.data(), name.size());
  if (rc >= 0) rc = gnutls_x509_crt_set_key(cert.crt, priv.key);
  if (rc >= 0) rc = gnutls_x509_crt_sign2(cert.crt, cert.crt, priv.key, GNUTLS_DIG_UNKNOWN, 0);
  if (rc < 0) return tls_error("signing the certificate", rc);

  std::shared_ptr<TlsCredentials> out(new TlsCredentials());
  if (int r = gnutls_certificate_allocate_credentials(&out->creds_); r < 0)
    return tls_error("making TLS credentials", r);
  if (int r = gnutls_certificate_set_x509_key(out->creds_, &cert.crt, 1, priv.key); r < 0)
    return tls_error("setting the certificate", r);
  return out;
}

TlsCredentials::~TlsCredentials() {
  if (creds_) gnutls_certificate_free_credentials(creds_);
}

Result<void> configure_session(gnutls_session_t session, const TlsCredentials& creds, bool server) {
  if (int rc = gnutls_priority_set_direct(session, "NORMAL:-VERS-ALL:+VERS-TLS1.3", nullptr); rc < 0)
    return tls_error("setting TLS priorities", rc);
  if (int rc = gnutls_credentials_set(session, GNUTLS_CRD_CERTIFICATE, creds.get()); rc < 0)
    return tls_error("setting TLS credentials", rc);
  const gnutls_datum_t proto{reinterpret_cast<unsigned char*>(const_cast<char*>(ALPN.data())),
                             static_cast<unsigned>(ALPN.size())};
  if (int rc = gnutls_alpn_set_protocols(session, &proto, 1, GNUTLS_ALPN_MANDATORY); rc < 0)
    return tls_error("setting the application protocol", rc);
  if (server) gnutls_certificate_server_set_request(session, GNUTLS_CERT_REQUEST);
  return {};
}

bool alpn_agreed(gnutls_session_t session) {
  gnutls_datum_t got{};
  if (gnutls_alpn_get_selected_protocol(session, &got) < 0) return false;
  return std::string_view(reinterpret_cast<const char*>(got.data), got.size) == ALPN;
}

Result<std::optional<std::array<std::uint8_t, 32>>> peer_key(gnutls_session_t session) {
  unsigned count = 0;
  const gnutls_datum_t* certs = gnutls_certificate_get_peers(session, &count);
  if (certs == nullptr || count == 0) return std::optional<std::array<std::uint8_t, 32>>{};
  Crt cert;
  if (int rc = gnutls_x509_crt_init(&cert.crt); rc < 0) return tls_error("reading the peer certificate", rc);
  if (int rc = gnutls_x509_crt_import(cert.crt, &certs[0], GNUTLS_X509_FMT_DER); rc < 0)
    return tls_error("reading the peer certificate", rc);
  gnutls_ecc_curve_t curve{};
  gnutls_datum_t x{}, y{};
  int rc = gnutls_x509_crt_get_pk_ecc_raw(cert.crt, &curve, &x, &y);
  if (rc < 0) return tls_error("the peer certificate holds no Ed25519 key", rc);
  std::optional<std::array<std::uint8_t, 32>> out;
  if (curve == GNUTLS_ECC_CURVE_ED25519 && x.size == 32) {
    out.emplace();
    std::copy(x.data, x.data + 32, out->begin());
  }
  gnutls_free(x.data);
  gnutls_free(y.data);
  if (!out) return Error(ErrorKind::refused, "the peer certificate holds no Ed25519 key");
  return out;
}

}  // namespace qz::p2p
