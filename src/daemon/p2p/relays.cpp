#include "daemon/p2p/relays.hpp"

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include <algorithm>
#include <cstdlib>

#include "support/text.hpp"

namespace qz::p2p {

namespace {

struct Special {
  std::string_view scheme;
  std::string_view default_port;
};
// The schemes that carry a host; their empty path serialises as "/".
constexpr Special kSpecial[] = {{"http", "80"}, {"https", "443"}, {"ws", "80"}, {"wss", "443"}, {"ftp", "21"}};

template <class Text>
Result<std::vector<RelayUrl>> parse_all(const std::vector<Text>& texts) {
  std::vector<RelayUrl> out;
  for (const auto& text : texts) {
    std::string_view rest(text);
    while (!rest.empty()) {
      const auto cut = rest.find_first_of("\t\n ,");
      const std::string_view piece = rest.substr(0, cut);
      rest = cut == std::string_view::npos ? std::string_view{} : rest.substr(cut + 1);
      if (piece.empty()) continue;
      auto relay = parse_relay(piece);
      if (!relay) return std::move(relay).error().context("invalid relay url `" + std::string(piece) + "`");
      if (std::find(out.begin(), out.end(), *relay) == out.end()) out.push_back(std::move(*relay));
    }
  }
  return out;
}

}  // namespace

std::string_view relay_source_name(RelaySource source) {
  switch (source) {
    case RelaySource::flag: return "flag";
    case RelaySource::saved: return "saved";
    case RelaySource::env: return "env";
    case RelaySource::build: return "build";
    case RelaySource::default_: return "default";
  }
  return "default";
}

Result<RelayUrl> parse_relay(std::string_view text) {
  auto parsed = boost::urls::parse_uri(text);
  if (!parsed) return Error(ErrorKind::parse, parsed.error().message());
  boost::urls::url url(*parsed);
  url.normalize();
  const std::string scheme(url.scheme());
  for (const auto& special : kSpecial) {
    if (scheme != special.scheme) continue;
    if (!url.has_authority() || url.host().empty()) return Error(ErrorKind::parse, "empty host");
    std::string out = scheme + "://";
    if (url.has_userinfo()) out += std::string(url.encoded_userinfo()) + "@";
    out += url.encoded_host_and_port().empty() ? "" : std::string(url.encoded_host());
    if (url.has_port() && url.port() != special.default_port && !url.port().empty())
      out += ":" + std::string(url.port());
    out += url.encoded_path().empty() ? std::string("/") : std::string(url.encoded_path());
    if (url.has_query()) out += "?" + std::string(url.encoded_query());
    if (url.has_fragment()) out += "#" + std::string(url.encoded_fragment());
    return RelayUrl{std::move(out)};
  }
  return RelayUrl{std::string(url.buffer())};
}

Result<std::vector<RelayUrl>> parse_relays(const std::vector<std::string>& texts) { return parse_all(texts); }
Result<std::vector<RelayUrl>> parse_relays(const std::vector<std::string_view>& texts) { return parse_all(texts); }

Result<ResolvedRelays> resolve_relay(const std::vector<std::string>& cli, const std::vector<std::string>& saved) {
  std::string env;
  if (const char* value = std::getenv("QZ_RELAY_URL"); value && text::is_valid_utf8(value)) env = value;
  QZ_TRY(auto from_cli, parse_relays(cli));
  QZ_TRY(auto from_saved, parse_relays(saved));
  QZ_TRY(auto from_env, parse_relays(std::vector<std::string>{env}));
  QZ_TRY(auto from_default, parse_relays(std::vector<std::string_view>{DEFAULT_RELAY_URL}));
  if (!from_cli.empty()) return ResolvedRelays{std::move(from_cli), RelaySource::flag};
  if (!from_saved.empty()) return ResolvedRelays{std::move(from_saved), RelaySource::saved};
  if (!from_env.empty()) return ResolvedRelays{std::move(from_env), RelaySource::env};
  if (!from_default.empty()) return ResolvedRelays{std::move(from_default), RelaySource::default_};
  return Error(ErrorKind::invalid_params,
               "no relay url: the build default `" + std::string(DEFAULT_RELAY_URL) + "` names none");
}

bool is_default_relay(const std::vector<RelayUrl>& relays) {
  auto defaults = parse_relays(std::vector<std::string_view>{DEFAULT_RELAY_URL});
  if (!defaults || relays.size() != defaults->size()) return false;
  return std::all_of(relays.begin(), relays.end(), [&](const RelayUrl& relay) {
    return std::find(defaults->begin(), defaults->end(), relay) != defaults->end();
  });
}

std::vector<std::string> relay_texts(const std::vector<RelayUrl>& relays) {
  std::vector<std::string> out;
  out.reserve(relays.size());
  for (const auto& relay : relays) out.push_back(relay.text);
  return out;
}

}  // namespace qz::p2p
