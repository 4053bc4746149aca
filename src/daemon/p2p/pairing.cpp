#include "daemon/p2p/pairing.hpp"

#include "core/settings/p2p_setting.hpp"
#include "daemon/server/token.hpp"
#include "support/json/json.hpp"
#include "support/json/record.hpp"
#include "support/text.hpp"

namespace qz::p2p {

namespace {

struct Payload {
  std::string id;
  std::vector<std::string> relays;
  std::string token;
};
QZ_JSON_RECORD(Payload, (id, relays, token))

}  // namespace

std::string pairing_string(const std::array<std::uint8_t, 32>& public_key, const std::vector<RelayUrl>& relays,
                           std::string_view token) {
  const Payload payload{text::hex_encode(public_key), relay_texts(relays), std::string(token)};
  return std::string(pairing_prefix) + text::base64_encode(json::to_text(payload), text::B64::url_nopad);
}

Result<std::vector<RelayUrl>> pairing_relays(const std::filesystem::path& data_dir,
                                             std::optional<std::vector<RelayUrl>> listening) {
  if (listening) return std::move(*listening);
  QZ_TRY(auto setting, core::settings::p2p::load_setting(data_dir));
  QZ_TRY(auto resolved, resolve_relay({}, setting.relays()));
  return std::move(resolved.relays);
}

Result<PeerIdentity> peer_identity(const std::filesystem::path& data_dir,
                                   std::optional<std::vector<RelayUrl>> listening) {
  QZ_TRY(auto key, load_or_create_secret(data_dir));
  QZ_TRY(auto relays, pairing_relays(data_dir, std::move(listening)));
  return PeerIdentity{std::move(key), std::move(relays)};
}

Result<std::string> own_pairing(const std::filesystem::path& data_dir, std::optional<std::vector<RelayUrl>> listening) {
  QZ_TRY(auto setting, core::settings::p2p::load_setting(data_dir));
  if (!setting.enabled && !listening) return Error(ErrorKind::unavailable, "P2P is off on this machine");
  QZ_TRY(auto key, load_or_create_secret(data_dir));
  QZ_TRY(auto relays, pairing_relays(data_dir, std::move(listening)));
  QZ_TRY(auto token, server::load_or_create_token(data_dir));
  return pairing_string(key.public_key, relays, token);
}

}  // namespace qz::p2p
