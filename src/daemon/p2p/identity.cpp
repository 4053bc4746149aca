#include "daemon/p2p/identity.hpp"

#include <sodium.h>

#include <cerrno>

#include "support/text.hpp"
#include "sys/fs.hpp"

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
  (void)sodium_init();
  crypto_sign_seed_keypair(key.public_key.data(), expanded.data(), seed.data());
  sodium_memzero(expanded.data(), expanded.size());
  return key;
}

Result<std::optional<SecretKey>> load_secret(const fsys::path& data_dir) {
  const fsys::path path = data_dir / key_file;
  auto content = sys::read_file(path);
  if (!content) {
    if (content.error().os_error() == ENOENT) return std::optional<SecretKey>{};
    return Error(content.error()).context("reading " + path.native());
  }
  const std::string_view trimmed = text::trim(*content);
  if (trimmed.empty()) return std::optional<SecretKey>{};
  const std::string corrupt = "corrupt p2p key file " + path.native();
  if (trimmed.size() != 64)
    return Error(ErrorKind::parse, "expected 64 hex chars, got " + std::to_string(trimmed.size())).context(corrupt);
  auto bytes = text::hex_decode(trimmed);
  if (!bytes || bytes->size() != 32) return Error(ErrorKind::parse, "bad hex").context(corrupt);
  std::array<std::uint8_t, 32> seed{};
  std::copy(bytes->begin(), bytes->end(), seed.begin());
  sodium_memzero(bytes->data(), bytes->size());
  return std::optional<SecretKey>(SecretKey::from_seed(seed));
}

Result<SecretKey> load_or_create_secret(const fsys::path& data_dir) {
  if (auto made = sys::create_private_dirs(data_dir); !made.ok())
    return Error(made.error()).context("creating data dir " + data_dir.native());
  auto loaded = load_secret(data_dir);
  if (!loaded) return std::move(loaded).error();
  if (*loaded) return **loaded;
  std::array<std::uint8_t, 32> seed{};
  (void)sodium_init();
  randombytes_buf(seed.data(), seed.size());
  SecretKey key = SecretKey::from_seed(seed);
  std::string hex = text::hex_encode(seed);
  const fsys::path path = data_dir / key_file;
  auto written = sys::write_private(path, hex);
  sodium_memzero(hex.data(), hex.size());
  if (!written.ok()) return Error(written.error()).context("writing " + path.native());
  return key;
}

}  // namespace qz::p2p
