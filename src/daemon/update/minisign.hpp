#pragma once
// minisign signatures, checked with libsodium: Ed25519 over the file (the legacy form) or over its
// BLAKE2b-512 hash (the prehashed form), and the global signature over the signature and its trusted
// comment. Blocking file reads.

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "support/error.hpp"

namespace qz::update {

// The release-signing key compiled into this build; empty when it carries none.
std::string_view release_key();

struct PublicKey {
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 32> key{};
};
// The 56-character base64 form (white space around it trimmed); the failure is the reason.
Result<PublicKey> parse_public_key(std::string_view text);

struct Signature {
  bool prehashed = false;
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 64> signature{};
  std::string trusted_comment;
  std::array<std::uint8_t, 64> global{};
};
Result<Signature> parse_signature(std::string_view text);

// Checks `file` against `signature_text` with `key`. Fails with the refusal texts users read.
Result<void> verify_with_key(const std::filesystem::path& file, const std::optional<std::string>& signature_text,
                             std::string_view key);

// The same with the build's key. A build without one refuses, naming the missing key: nothing downloaded or
// uploaded is installed unchecked.
Result<void> verify_file_signature(const std::filesystem::path& file, const std::optional<std::string>& signature_text);

}  // namespace qz::update
