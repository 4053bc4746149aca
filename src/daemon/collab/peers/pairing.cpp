/*
 * Reads and writes pairing strings: a fixed prefix followed by unpadded base64url of a JSON
 * record. parse_pairing checks from the outside in, first prefix, encoding and record shape, then
 * the endpoint id through endpoint_key and each relay through absolute_url, and stops at the first
 * failure. write_pairing is the reverse and checks nothing, so its caller must supply valid parts.
 */
#include "daemon/collab/peers/pairing.hpp"

#include <sodium.h>

#include <algorithm>
#include <array>
#include <optional>

#include "core/settings/files.hpp"
#include "support/json/json.hpp"
#include "support/json/record.hpp"
#include "support/text.hpp"

namespace qz::collab::peers {

namespace {

// Both directions use this record, so its member names are the JSON keys of the pairing format;
// renaming one would make existing strings unreadable.
struct PairingPayload {
  std::string id;
  std::vector<std::string> relays;
  std::string token;
};
QZ_JSON_RECORD(PairingPayload, (id, relays, token))

// Unpadded RFC 4648 base32 of upper-case text; the bits past the last whole byte must be zero.
std::optional<std::vector<std::uint8_t>> base32_decode(std::string_view text) {
  static constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
  const std::size_t rest = text.size() % 8;
  // These lengths leave 5 or more spare bits, so the last character would add no byte: 3
  // characters are 15 bits, one byte and 7 over. A 32-byte key takes 52 characters, remainder 4,
  // which passes.
  if (rest == 1 || rest == 3 || rest == 6) return std::nullopt;
  std::vector<std::uint8_t> out;
  std::uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    auto at = alphabet.find(c);
    if (at == std::string_view::npos) return std::nullopt;
    acc = (acc << 5) | static_cast<std::uint32_t>(at);
    bits += 5;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<std::uint8_t>(acc >> bits));
      // Keeps only the bits not yet written out, fewer than 8, so the accumulator can't overflow
      // however long the text is.
      acc &= (1u << bits) - 1;
    }
  }
  // Spare bits must be zero so that one byte string has one spelling. "MY" gives 408 over 10 bits:
  // byte 102 and spare bits 0. "MZ" gives 409, the same byte but spare bits 1, and is refused.
  if (acc != 0) return std::nullopt;
  return out;
}

bool lower_hex(std::string_view s) {
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

bool scheme_char(char c, bool first) {
  const bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  return first ? alpha : alpha || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}

// An absolute URL as a URL parser takes it: a scheme and its colon; the special schemes (those with
// hosts) need a host after "//"; no control characters or spaces inside.
bool absolute_url(std::string_view raw) {
  // Only the view is trimmed; the relay text itself is kept as it came.
  std::string_view url = raw;
  while (!url.empty() && static_cast<unsigned char>(url.front()) <= 0x20) url.remove_prefix(1);
  while (!url.empty() && static_cast<unsigned char>(url.back()) <= 0x20) url.remove_suffix(1);
  const auto colon = url.find(':');
  if (colon == std::string_view::npos || colon == 0) return false;
  for (std::size_t i = 0; i < colon; ++i)
    if (!scheme_char(url[i], i == 0)) return false;
  // Tab, line feed and carriage return are let through, since URL parsers strip them; other
  // control characters and spaces are refused.
  for (char c : url)
    if (c == '\t' || c == '\n' || c == '\r') continue;
    else if (static_cast<unsigned char>(c) < 0x20 || c == ' ') return false;
  const std::string scheme = text::ascii_lower(url.substr(0, colon));
  std::string_view rest = url.substr(colon + 1);
  // Schemes outside this list, such as "unix", need no host and pass with the checks above.
  static constexpr std::array<std::string_view, 5> hosted{"http", "https", "ws", "wss", "ftp"};
  for (auto h : hosted) {
    if (scheme != h) continue;
    while (!rest.empty() && (rest.front() == '/' || rest.front() == '\\')) rest.remove_prefix(1);
    std::string_view authority = rest.substr(0, rest.find_first_of("/\\?#"));
    // The last '@' ends the user info, so an '@' inside a password isn't taken for the start of
    // the host.
    if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
    std::string_view host = authority;
    // A bracketed IPv6 address has colons of its own, so the host runs to the bracket and only
    // what follows may be a port: "[::1]:8443" splits into "[::1]" and ":8443".
    if (!host.empty() && host.front() == '[') {
      auto close = host.find(']');
      if (close == std::string_view::npos) return false;
      host = host.substr(0, close + 1);
      authority.remove_prefix(close + 1);
      if (!authority.empty() && authority.front() != ':') return false;
    } else if (auto port = host.find(':'); port != std::string_view::npos) {
      authority = host.substr(port);
      host = host.substr(0, port);
    } else {
      authority = {};
    }
    if (host.empty() || host.find_first_of("<>^|%") != std::string_view::npos) return false;
    // By now authority holds just the port with its colon, or nothing. A lone colon is accepted as
    // an empty port.
    if (authority.size() > 1)
      for (char c : authority.substr(1))
        if (c < '0' || c > '9') return false;
    return true;
  }
  return true;
}

}  // namespace

Result<std::array<std::uint8_t, 32>> endpoint_key(std::string_view id) {
  std::optional<std::vector<std::uint8_t>> key;
  // Length alone picks the format. That is unambiguous, because 64 base32 characters would decode
  // to 40 bytes and could not be a key.
  if (id.size() == 64) {
    if (!lower_hex(id)) return Error(ErrorKind::parse, "not lower-case hexadecimal");
    key = text::hex_decode(id);
  } else {
    std::string upper(id);
    for (char& c : upper)
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    key = base32_decode(upper);
    if (!key) return Error(ErrorKind::parse, "not base32");
  }
  // The size must be checked before the curve test, which reads 32 bytes from the pointer whatever
  // the vector holds.
  if (!key || key->size() != crypto_core_ed25519_BYTES)
    return Error(ErrorKind::parse, "a public key is 32 bytes, not " + std::to_string(key ? key->size() : 0));
  // sodium_init may be called repeatedly and returns 1 when already initialised, so only a
  // negative result is a failure.
  if (sodium_init() < 0 || crypto_core_ed25519_is_valid_point(key->data()) != 1)
    return Error(ErrorKind::parse, "not a point of the curve");
  std::array<std::uint8_t, 32> out{};
  std::copy(key->begin(), key->end(), out.begin());
  return out;
}

Result<Pairing> parse_pairing(std::string_view raw) {
  const std::string_view text = text::trim(raw);
  if (!text.starts_with(kPairingPrefix)) return Error(ErrorKind::parse, "pairing string must start with quilloryp2p1:");
  auto bytes = text::base64_decode(text.substr(kPairingPrefix.size()), text::B64::url_nopad);
  if (!bytes)
    return Error(ErrorKind::parse, "not in the base64url alphabet, padded, or with stray trailing bits")
        .context("pairing string is not valid base64url");
  // A view into bytes, which must therefore outlive the parsing.
  const std::string_view json_text(reinterpret_cast<const char*>(bytes->data()), bytes->size());
  auto payload = json::from_text<PairingPayload>(json_text);
  // The reader quotes what it found, and a payload may hold a transport token.
  if (!payload)
    return Error(ErrorKind::parse, core::settings::without_quoted(payload.error().to_string()))
        .context("pairing payload shape");
  // The decoded key is dropped: this only validates, and the id stays in the spelling it arrived
  // in, hex or base32.
  if (auto id = endpoint_key(payload->id); !id.ok()) return Error(id.error()).context("pairing has a bad endpoint id");
  for (const auto& relay : payload->relays)
    if (!absolute_url(relay)) return Error(ErrorKind::parse, "pairing has a bad relay url `" + relay + "`");
  return Pairing{std::move(payload->id), std::move(payload->relays), std::move(payload->token)};
}

std::string write_pairing(const Pairing& pairing) {
  const PairingPayload payload{pairing.id, pairing.relays, pairing.token};
  return std::string(kPairingPrefix) + text::base64_encode(json::to_text(payload), text::B64::url_nopad);
}

// Encodes the parts afresh instead of editing the text, so the result has the same format and
// parse_pairing can read it again.
std::string without_token(const Pairing& pairing) { return write_pairing({pairing.id, pairing.relays, ""}); }

}  // namespace qz::collab::peers
