#pragma once
// The machine's Ed25519 identity key: its secret seed lives in p2p.key in the data dir, its public half is
// the machine's P2P endpoint id and its name at the account site.
//
// Blocking: short file reads and writes, run inline.

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "support/error.hpp"

namespace qz::account {

struct IdentityKey {
  std::array<std::uint8_t, 32> public_key{};
  std::array<std::uint8_t, 64> secret{};  // libsodium's form: the seed followed by the public key

  IdentityKey() = default;
  IdentityKey(const IdentityKey&) = default;
  IdentityKey& operator=(const IdentityKey&) = default;
  ~IdentityKey();

  static IdentityKey from_seed(const std::array<std::uint8_t, 32>& seed);
  std::string public_hex() const;
  // The detached Ed25519 signature of `message`.
  std::array<std::uint8_t, 64> sign(std::string_view message) const;
};

// None when p2p.key is missing or blank; a file that is not 64 hex digits is an error and is left alone.
Result<std::optional<IdentityKey>> load_secret(const std::filesystem::path& data_dir);
// load_secret, making and writing a new key (owner-only) when there is none.
Result<IdentityKey> load_or_create_secret(const std::filesystem::path& data_dir);

}  // namespace qz::account
