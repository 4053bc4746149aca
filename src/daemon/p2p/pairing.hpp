#pragma once
// Writing pairing strings: "quilloryp2p1:" and the unpadded base64url of the compact JSON object
// {"id", "relays", "token"}. The string carries its token in clear: never log it.

#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "daemon/p2p/relays.hpp"
#include "support/error.hpp"

namespace qz::p2p {

inline constexpr std::string_view pairing_prefix = "quilloryp2p1:";

std::string pairing_string(const std::array<std::uint8_t, 32>& public_key, const std::vector<RelayUrl>& relays,
                           std::string_view token);

// The relays to advertise: the listening endpoint's when this process listens, else those the saved
// setting, QZ_RELAY_URL or the build's default give. Blocks on reading p2p.json.
Result<std::vector<RelayUrl>> pairing_relays(const std::filesystem::path& data_dir);

}  // namespace qz::p2p
