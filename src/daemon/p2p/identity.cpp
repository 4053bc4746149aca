#include "daemon/p2p/identity.hpp"

#include <sodium.h>

#include <algorithm>

#include "daemon/account/identity.hpp"
#include "support/text.hpp"

namespace qz::p2p {

namespace fsys = std::filesystem;

std::string SecretKey::endpoint_id() const { return text::hex_encode(public_key); }

std::string SecretKey::short_id() const { return p2p::short_id(public_key); }

std::string short_id(const std::array<std::uint8_t, 32>& public_key) {
  return text::hex_encode(std::span<const std::uint8_t>(public_key.data(), 5));
}

SecretKey SecretKey::from_seed(const std::array<std::uint8_t, 32>& seed) {
  SecretKey key;
  key.seed = seed;
  std::array<std::uint8_t, crypto_sign_SECRETKEYBYTES> expanded{};
  text::require_sodium();
  crypto_sign_seed_keypair(key.public_key.data(), expanded.data(), seed.data());
  sodium_memzero(expanded.data(), expanded.size());
  return key;
}

namespace {

// The account's key object keeps libsodium's form: the seed, then the public key.
SecretKey of(const account::IdentityKey& key) {
  SecretKey out;
  std::copy_n(key.secret.begin(), out.seed.size(), out.seed.begin());
  out.public_key = key.public_key;
  return out;
}

}  // namespace

// One reader and writer of `p2p.key` serves the account's signatures and the endpoint.
Result<std::optional<SecretKey>> load_secret(const fsys::path& data_dir) {
  QZ_TRY(auto loaded, account::load_secret(data_dir));
  if (!loaded) return std::optional<SecretKey>{};
  return std::optional<SecretKey>(of(*loaded));
}

Result<SecretKey> load_or_create_secret(const fsys::path& data_dir) {
  QZ_TRY(auto key, account::load_or_create_secret(data_dir));
  return of(key);
}

}  // namespace qz::p2p
