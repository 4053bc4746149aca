/*
 * Holds the machine's signing key: it is rebuilt from a 32-byte seed kept as hex text in p2p.key,
 * and it signs messages. load_secret tells a missing or blank file (no key) from an unreadable or
 * malformed one (an error). load_or_create_secret builds on that difference and generates a seed
 * only in the no-key case, so an existing but damaged file is never replaced.
 */
#include "daemon/account/identity.hpp"

#include <sodium.h>

#include <cerrno>

#include "support/text.hpp"
#include "sys/fs.hpp"

namespace qz::account {

namespace fsys = std::filesystem;

namespace {

constexpr char kKeyHexDigits[] = "0123456789abcdef";

// Gives 0 to 15 for either letter case, or -1, which load_secret turns into its parse error.
int key_hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

// The class declares copies but no moves, so std::move on a key copies it; each copy clears its
// own secret here.
IdentityKey::~IdentityKey() { sodium_memzero(secret.data(), secret.size()); }

IdentityKey IdentityKey::from_seed(const std::array<std::uint8_t, 32>& seed) {
  IdentityKey key;
  crypto_sign_seed_keypair(key.public_key.data(), key.secret.data(), seed.data());
  return key;
}

std::string IdentityKey::public_hex() const {
  std::string out;
  for (auto b : public_key) {
    // High nibble first: byte 0xa3 becomes "a3".
    out += kKeyHexDigits[b >> 4];
    out += kKeyHexDigits[b & 15];
  }
  return out;
}

std::array<std::uint8_t, 64> IdentityKey::sign(std::string_view message) const {
  std::array<std::uint8_t, 64> sig{};
  // The length output is null because an Ed25519 signature is always 64 bytes.
  crypto_sign_detached(sig.data(), nullptr, reinterpret_cast<const unsigned char*>(message.data()), message.size(),
                       secret.data());
  return sig;
}

Result<std::optional<IdentityKey>> load_secret(const fsys::path& data_dir) {
  const fsys::path path = data_dir / "p2p.key";
  auto text = sys::read_file(path);
  if (!text) {
    // Only a missing file means "no key yet". Another read failure must stay an error, or the
    // caller would generate a new identity over one that exists.
    if (text.error().os_error() == ENOENT) return std::optional<IdentityKey>();
    return Error::from_errno("reading " + path.native(), text.error().os_error());
  }
  std::string raw = std::move(*text);
  auto trimmed = text::trim(raw);
  std::optional<IdentityKey> none;
  if (trimmed.empty()) {
    sodium_memzero(raw.data(), raw.size());
    return none;
  }
  Error corrupt("");
  bool bad = false;
  std::array<std::uint8_t, 32> seed{};
  if (trimmed.size() != 64) {
    corrupt = Error(ErrorKind::parse, "expected 64 hex chars, got " + std::to_string(trimmed.size()));
    bad = true;
  } else {
    for (std::size_t i = 0; i < 32 && !bad; ++i) {
      const int hi = key_hex_digit(trimmed[2 * i]);
      const int lo = key_hex_digit(trimmed[2 * i + 1]);
      if (hi < 0 || lo < 0) {
        corrupt = Error(ErrorKind::parse, "bad hex");
        bad = true;
      } else {
        // "a3" gives 10 * 16 + 3 = 163.
        seed[i] = static_cast<std::uint8_t>(hi * 16 + lo);
      }
    }
  }
  // trimmed is a view into raw, so the wipe has to wait until the digits are decoded.
  sodium_memzero(raw.data(), raw.size());
  if (bad) return std::move(corrupt).context("corrupt p2p key file " + path.native());
  auto key = IdentityKey::from_seed(seed);
  sodium_memzero(seed.data(), seed.size());
  return std::optional<IdentityKey>(std::move(key));
}

Result<IdentityKey> load_or_create_secret(const fsys::path& data_dir) {
  // The data dir holds secrets: one made here is the owner's alone.
  if (auto made = sys::create_private_dirs(data_dir); !made.ok())
    return Error(made.error()).context("creating data dir " + data_dir.native());
  auto loaded = load_secret(data_dir);
  if (!loaded) return std::move(loaded).error();
  if (*loaded) return std::move(**loaded);
  // Must precede randombytes_buf; a positive result only means the library was already
  // initialised.
  if (sodium_init() < 0) return Error(ErrorKind::unavailable, "libsodium could not be initialised");
  std::array<std::uint8_t, 32> seed{};
  randombytes_buf(seed.data(), seed.size());
  std::string text;
  for (auto b : seed) {
    text += kKeyHexDigits[b >> 4];
    text += kKeyHexDigits[b & 15];
  }
  const fsys::path path = data_dir / "p2p.key";
  auto written = sys::write_private(path, text);
  sodium_memzero(text.data(), text.size());
  auto key = IdentityKey::from_seed(seed);
  sodium_memzero(seed.data(), seed.size());
  // Checked after the wipes so that a failed write clears the buffers too; a key that was not
  // stored is not returned.
  if (!written) return Error::from_errno("writing " + path.native(), written.error().os_error());
  return key;
}

}  // namespace qz::account
