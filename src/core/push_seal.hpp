#pragma once
// Sealing of push payloads to one device's X25519 public key: an ephemeral-static X25519 agreement,
// HKDF-SHA256 (salt = ephemeral public key || device public key, info "quillory-push-v1") and
// ChaCha20-Poly1305 (IETF, empty associated data). The blob is ephemeral public key (32) || nonce (12) ||
// ciphertext || tag (16), in standard padded base64.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "support/error.hpp"

namespace qz::core::push_seal {

inline constexpr std::size_t max_plaintext = 2400;

enum class SealError { too_large, invalid_device_key, malformed, wrong_key, random_failed };

// The user-facing text of each failure ("push payload is {} bytes; the limit is 2400", ...).
std::string seal_error_text(SealError e, std::size_t length = 0);

// The SealError behind an error returned by seal().
SealError seal_error_of(const Error& e);

// Seals `plaintext` for the device. Failures: too_large (kind invalid_params), invalid_device_key (a
// low-order key; kind refused), random_failed (kind io), each with its text as the message.
Result<std::string> seal(const std::array<std::uint8_t, 32>& device_public_key, std::string_view plaintext);

}  // namespace qz::core::push_seal
