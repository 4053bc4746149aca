#pragma once
// The machine's identity key: one Ed25519 key pair per data dir, its 32-byte seed kept as 64 hex digits in
// `p2p.key`. The public half is the P2P endpoint id and signs the account site's requests. Every call
// blocks on small file I/O; callers on the runtime run them inline.

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "support/error.hpp"

namespace qz::p2p {

inline constexpr std::string_view key_file = "p2p.key";

struct SecretKey {
  std::array<std::uint8_t, 32> seed{};
  std::array<std::uint8_t, 32> public_key{};

  // The endpoint id: the public key as 64 lower-case hex digits.
  std::string endpoint_id() const;
  // The first five bytes of the public key, the form per-connection logs carry.
  std::string short_id() const;
  // Derives the public key from a seed.
  static SecretKey from_seed(const std::array<std::uint8_t, 32>& seed);
};

// The first five bytes of an endpoint id given as 32 bytes.
std::string short_id(const std::array<std::uint8_t, 32>& public_key);

// The key in `p2p.key`; none when the file is missing or blank. A file that is there but is not a key is
// an error ("corrupt p2p key file {}"), never replaced.
Result<std::optional<SecretKey>> load_secret(const std::filesystem::path& data_dir);

// load_secret, or a new key written to `p2p.key` when there is none. Creates the data dir if missing.
Result<SecretKey> load_or_create_secret(const std::filesystem::path& data_dir);

}  // namespace qz::p2p
