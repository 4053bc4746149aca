#pragma once
// Writing pairing strings: "quilloryp2p1:" and the unpadded base64url of the compact JSON object
// {"id", "relays", "token"}. The string carries its token in clear: never log it.

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "daemon/p2p/identity.hpp"
#include "daemon/p2p/relays.hpp"
#include "support/error.hpp"

namespace qz::p2p {

inline constexpr std::string_view pairing_prefix = "quilloryp2p1:";

std::string pairing_string(const std::array<std::uint8_t, 32>& public_key, const std::vector<RelayUrl>& relays,
                           std::string_view token);

// The relays to advertise: `listening`, the relays of this process's listening endpoint, when it listens;
// else those the saved setting, QZ_RELAY_URL or the build's default give. Blocks on reading p2p.json.
Result<std::vector<RelayUrl>> pairing_relays(const std::filesystem::path& data_dir,
                                             std::optional<std::vector<RelayUrl>> listening = std::nullopt);

// The machine's key and the relays it advertises, read together: what the collaboration peers dial with.
// Creates the key when there is none. Blocks on small file I/O.
struct PeerIdentity {
  SecretKey key;
  std::vector<RelayUrl> relays;
};
Result<PeerIdentity> peer_identity(const std::filesystem::path& data_dir,
                                   std::optional<std::vector<RelayUrl>> listening = std::nullopt);

// This machine's pairing string for the user's other machines: its endpoint id, the relays it advertises
// and the transport token (made when missing). "P2P is off on this machine" while p2p.json has P2P off and
// this process does not listen (`listening`, its endpoint's relays, is none). Blocks on small file I/O.
Result<std::string> own_pairing(const std::filesystem::path& data_dir, std::optional<std::vector<RelayUrl>> listening);

}  // namespace qz::p2p
