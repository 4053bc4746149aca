#pragma once
// The endpoint's TLS 1.3 identity: a self-signed certificate made from the machine's Ed25519 key (no
// certificate authority), the one application protocol both sides must agree on, and the peer's key read
// back from its certificate so each side can pin the endpoint id it expects. The handshake's signature
// proves the peer holds the key its certificate names.

#include <gnutls/gnutls.h>

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "daemon/p2p/identity.hpp"
#include "support/error.hpp"

namespace qz::p2p {

inline constexpr std::string_view ALPN = "quillory-qz/1";

// Certificate credentials holding the key's self-signed certificate; shared by every session of an endpoint.
class TlsCredentials {
 public:
  static Result<std::shared_ptr<TlsCredentials>> make(const SecretKey& key);
  ~TlsCredentials();
  TlsCredentials(const TlsCredentials&) = delete;
  TlsCredentials& operator=(const TlsCredentials&) = delete;
  gnutls_certificate_credentials_t get() const { return creds_; }

 private:
  TlsCredentials() = default;
  gnutls_certificate_credentials_t creds_ = nullptr;
};

// Sets TLS 1.3 only, the credentials and the one ALPN on a session; a server also asks for the client's
// certificate (optional: an app may present none).
Result<void> configure_session(gnutls_session_t session, const TlsCredentials& creds, bool server);

// The agreed application protocol is ours.
bool alpn_agreed(gnutls_session_t session);

// The Ed25519 key of the peer's certificate after the handshake; none when it presented none.
Result<std::optional<std::array<std::uint8_t, 32>>> peer_key(gnutls_session_t session);

}  // namespace qz::p2p
