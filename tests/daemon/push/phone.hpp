#pragma once
// A phone as the push relay's stand-in sees it: an X25519 key pair whose private half opens what the
// daemon sealed (ephemeral X25519, HKDF-SHA256 with salt = ephemeral key || phone key and info
// "quillory-push-v1", ChaCha20-Poly1305), written here on libsodium apart from the daemon's sealing.

#include <sodium.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "support/text.hpp"

namespace qz::push::testing {

struct Phone {
  std::array<std::uint8_t, 32> secret{};
  std::array<std::uint8_t, 32> pub{};

  Phone() {
    if (sodium_init() < 0) throw std::runtime_error("sodium");
    randombytes_buf(secret.data(), secret.size());
    crypto_scalarmult_base(pub.data(), secret.data());
  }
  std::vector<std::uint8_t> key() const { return {pub.begin(), pub.end()}; }
  std::string key_base64() const { return text::base64_encode(std::span<const std::uint8_t>(pub)); }

  // The plaintext, or none when the blob does not open with this phone's key.
  std::optional<std::string> open(const std::string& sealed) const {
    auto blob = text::base64_decode(sealed);
    if (!blob || blob->size() < 32 + 12 + 16) return std::nullopt;
    const std::uint8_t* eph = blob->data();
    const std::uint8_t* nonce = eph + 32;
    std::uint8_t shared[32];
    if (crypto_scalarmult(shared, secret.data(), eph) != 0) return std::nullopt;
    std::uint8_t salt[64];
    std::memcpy(salt, eph, 32);
    std::memcpy(salt + 32, pub.data(), 32);
    std::uint8_t prk[32];
    hmac(salt, sizeof salt, shared, sizeof shared, prk);
    const char info[] = "quillory-push-v1\x01";
    std::uint8_t okm[32];
    hmac(prk, sizeof prk, reinterpret_cast<const std::uint8_t*>(info), 17, okm);
    const std::size_t clen = blob->size() - 44;
    std::string plain(clen - 16, '\0');
    unsigned long long plen = 0;
    if (crypto_aead_chacha20poly1305_ietf_decrypt(reinterpret_cast<unsigned char*>(plain.data()), &plen, nullptr,
                                                  blob->data() + 44, clen, nullptr, 0, nonce, okm) != 0)
      return std::nullopt;
    return plain;
  }

 private:
  static void hmac(const std::uint8_t* key, std::size_t key_len, const std::uint8_t* msg, std::size_t len,
                   std::uint8_t out[32]) {
    crypto_auth_hmacsha256_state st;
    crypto_auth_hmacsha256_init(&st, key, key_len);
    crypto_auth_hmacsha256_update(&st, msg, len);
    crypto_auth_hmacsha256_final(&st, out);
  }
};

}  // namespace qz::push::testing
