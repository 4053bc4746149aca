#pragma once
// Pairing strings: how one of the user's machines reaches another. "quilloryp2p1:" and the unpadded
// base64url of a compact JSON object {"id", "relays", "token"}. Reading checks every part; a link keeps
// the string re-encoded without its token, so the other machine's transport token is never stored.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "support/error.hpp"

namespace qz::collab::peers {

inline constexpr std::string_view kPairingPrefix = "quilloryp2p1:";

struct Pairing {
  std::string id;                   // the endpoint's Ed25519 public key: 64 lower-case hex (or base32)
  std::vector<std::string> relays;  // absolute URLs, in the writer's order
  std::string token;                // never logged
};

// The pairing string's payload, or the first failing check's error.
Result<Pairing> parse_pairing(std::string_view text);

// The 32 bytes of an endpoint id as a pairing string gives it: 64 lower-case hex digits, or unpadded base32
// in either case; they must be a point of the curve.
Result<std::array<std::uint8_t, 32>> endpoint_key(std::string_view id);

// The pairing string of `pairing` (its token included: never log it).
std::string write_pairing(const Pairing& pairing);
// The pairing string with the same id and relays and an empty token.
std::string without_token(const Pairing& pairing);

}  // namespace qz::collab::peers
