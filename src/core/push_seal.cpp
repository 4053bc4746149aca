#include "core/push_seal.hpp"

#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <sodium.h>
#include <unistd.h>

#include <cstring>
#include <vector>

#include "support/text.hpp"

namespace qz::core::push_seal {

namespace {

constexpr char info_label[] = "quillory-push-v1";

// The kind of each failure travels in the error's kind and message; this maps it back.
Error make_error(SealError e, std::size_t length = 0) {
  ErrorKind kind = e == SealError::too_large            ? ErrorKind::invalid_params
                   : e == SealError::invalid_device_key ? ErrorKind::refused
                   : e == SealError::random_failed      ? ErrorKind::io
                                                        : ErrorKind::parse;
  return Error(kind, seal_error_text(e, length));
}

bool hkdf_sha256(const std::uint8_t* salt, std::size_t salt_len, const std::uint8_t* ikm, std::size_t ikm_len,
                 std::uint8_t* out, std::size_t out_len) {
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_HKDF, nullptr);
  if (!ctx) return false;
  bool ok =
      EVP_PKEY_derive_init(ctx) > 0 && EVP_PKEY_CTX_set_hkdf_md(ctx, EVP_sha256()) > 0 &&
      EVP_PKEY_CTX_set1_hkdf_salt(ctx, salt, static_cast<int>(salt_len)) > 0 &&
      EVP_PKEY_CTX_set1_hkdf_key(ctx, ikm, static_cast<int>(ikm_len)) > 0 &&
      EVP_PKEY_CTX_add1_hkdf_info(ctx, reinterpret_cast<const unsigned char*>(info_label), sizeof info_label - 1) > 0;
  std::size_t len = out_len;
  ok = ok && EVP_PKEY_derive(ctx, out, &len) > 0 && len == out_len;
  EVP_PKEY_CTX_free(ctx);
  return ok;
}

}  // namespace

std::string seal_error_text(SealError e, std::size_t length) {
  switch (e) {
    case SealError::too_large:
      return "push payload is " + std::to_string(length) + " bytes; the limit is " + std::to_string(max_plaintext);
    case SealError::invalid_device_key: return "the device key is not a valid X25519 public key";
    case SealError::malformed: return "the sealed blob is malformed";
    case SealError::wrong_key: return "the seal does not open with this key";
    case SealError::random_failed: return "the system random source failed";
  }
  return {};
}

SealError seal_error_of(const Error& e) {
  switch (e.kind()) {
    case ErrorKind::invalid_params: return SealError::too_large;
    case ErrorKind::refused: return SealError::invalid_device_key;
    case ErrorKind::io: return SealError::random_failed;
    default: return e.message() == seal_error_text(SealError::wrong_key) ? SealError::wrong_key : SealError::malformed;
  }
}

Result<std::string> seal(const std::array<std::uint8_t, 32>& device_key, std::string_view plaintext) {
  if (plaintext.size() > max_plaintext) return make_error(SealError::too_large, plaintext.size());
  if (sodium_init() < 0) return make_error(SealError::random_failed);

  std::uint8_t secret[32];
  if (::getentropy(secret, sizeof secret) != 0) return make_error(SealError::random_failed);
  secret[0] &= 248;
  secret[31] &= 127;
  secret[31] |= 64;

  std::vector<std::uint8_t> blob(32 + 12 + plaintext.size() + 16);
  std::uint8_t* eph_pub = blob.data();
  std::uint8_t* nonce = blob.data() + 32;
  std::uint8_t shared[32];
  bool agreed = crypto_scalarmult_base(eph_pub, secret) == 0 &&
                crypto_scalarmult(shared, secret, device_key.data()) == 0;  // fails on an all-zero result
  sodium_memzero(secret, sizeof secret);
  if (!agreed) return make_error(SealError::invalid_device_key);

  std::uint8_t salt[64];
  std::memcpy(salt, eph_pub, 32);
  std::memcpy(salt + 32, device_key.data(), 32);
  std::uint8_t key[32];
  bool derived = hkdf_sha256(salt, sizeof salt, shared, sizeof shared, key, sizeof key);
  sodium_memzero(shared, sizeof shared);
  if (!derived) return make_error(SealError::random_failed);

  if (::getentropy(nonce, 12) != 0) {
    sodium_memzero(key, sizeof key);
    return make_error(SealError::random_failed);
  }
  unsigned long long clen = 0;
  int rc = crypto_aead_chacha20poly1305_ietf_encrypt(blob.data() + 44, &clen,
                                                     reinterpret_cast<const unsigned char*>(plaintext.data()),
                                                     plaintext.size(), nullptr, 0, nullptr, nonce, key);
  sodium_memzero(key, sizeof key);
  if (rc != 0 || clen != plaintext.size() + 16) return make_error(SealError::random_failed);
  return text::base64_encode(std::span<const std::uint8_t>(blob), text::B64::standard);
}

}  // namespace qz::core::push_seal
