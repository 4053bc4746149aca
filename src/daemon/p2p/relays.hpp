#pragma once
// Relay URLs of the P2P endpoint: parsing the texts users and files give, and choosing the list the
// endpoint uses (command line, saved setting, QZ_RELAY_URL, the build's default). Plain text work, except
// resolve_relay, which reads the environment.

#include <string>
#include <string_view>
#include <vector>

#include "support/error.hpp"

namespace qz::p2p {

// The product's relay service; several would be separated as in QZ_RELAY_URL.
inline constexpr std::string_view DEFAULT_RELAY_URL = "https://relay.quillory.com";

// One relay: an absolute URL in its serialised form (lower-case scheme and host, default port dropped, a
// bare origin with its final slash). Two texts name the same relay when their forms are equal.
struct RelayUrl {
  std::string text;
  bool operator==(const RelayUrl&) const = default;
};

enum class RelaySource { flag = 0, saved = 1, env = 2, build = 3, default_ = 4 };
std::string_view relay_source_name(RelaySource source);

struct ResolvedRelays {
  std::vector<RelayUrl> relays;
  RelaySource source = RelaySource::default_;
};

// One text's absolute URL, or the parser's reason.
Result<RelayUrl> parse_relay(std::string_view text);

// Every text split at tabs, line feeds, spaces and commas; each piece a relay; repeats dropped, first
// appearance kept. Fails on the first piece that is not an absolute URL ("invalid relay url `{}`").
Result<std::vector<RelayUrl>> parse_relays(const std::vector<std::string>& texts);
Result<std::vector<RelayUrl>> parse_relays(const std::vector<std::string_view>& texts);

// The first non-empty list of: the command line's, the saved, QZ_RELAY_URL's, the default. Every list is
// parsed first, so a bad QZ_RELAY_URL fails every resolution.
Result<ResolvedRelays> resolve_relay(const std::vector<std::string>& cli, const std::vector<std::string>& saved);

// The list names exactly the default relays, in any order.
bool is_default_relay(const std::vector<RelayUrl>& relays);

// The relays' texts, in order.
std::vector<std::string> relay_texts(const std::vector<RelayUrl>& relays);

}  // namespace qz::p2p
