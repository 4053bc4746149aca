#include "telemetry/dsn.hpp"

#include <charconv>

namespace qz::telemetry {

std::optional<Dsn> parse_dsn(std::string_view text) {
  Dsn d;
  d.text = std::string(text);
  auto sep = text.find("://");
  if (sep == std::string_view::npos) return std::nullopt;
  d.scheme = std::string(text.substr(0, sep));
  if (d.scheme != "http" && d.scheme != "https") return std::nullopt;
  std::string_view rest = text.substr(sep + 3);
  auto at = rest.rfind('@');
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view auth = rest.substr(0, at);
  rest = rest.substr(at + 1);
  if (auto colon = auth.find(':'); colon != std::string_view::npos) {
    d.secret_key = std::string(auth.substr(colon + 1));
    auth = auth.substr(0, colon);
  }
  if (auth.empty()) return std::nullopt;
  d.public_key = std::string(auth);
  auto slash = rest.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  std::string_view hostport = rest.substr(0, slash);
  std::string_view path = rest.substr(slash);  // "/.../<project>"
  if (hostport.empty()) return std::nullopt;
  if (hostport.front() == '[') {  // IPv6 literal
    auto close = hostport.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    d.host = std::string(hostport.substr(0, close + 1));
    hostport.remove_prefix(close + 1);
    if (!hostport.empty() && hostport.front() != ':') return std::nullopt;
  } else {
    auto colon = hostport.find(':');
    d.host = std::string(hostport.substr(0, colon));
    hostport = colon == std::string_view::npos ? std::string_view() : hostport.substr(colon);
  }
  if (d.host.empty()) return std::nullopt;
  if (!hostport.empty()) {
    std::string_view p = hostport.substr(1);
    std::uint16_t port = 0;
    auto [end, ec] = std::from_chars(p.data(), p.data() + p.size(), port);
    if (p.empty() || ec != std::errc() || end != p.data() + p.size()) return std::nullopt;
    d.port = port;
  }
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  auto last = path.rfind('/');
  d.project_id = std::string(path.substr(last + 1));
  d.path = std::string(path.substr(0, last + 1));
  if (d.project_id.empty()) return std::nullopt;
  for (char c : d.project_id)
    if (!(c >= '0' && c <= '9') && !(c >= 'a' && c <= 'z') && !(c >= 'A' && c <= 'Z') && c != '-' && c != '_')
      return std::nullopt;
  return d;
}

std::string Dsn::envelope_url() const {
  std::string url = scheme + "://" + host;
  if (port) url += ":" + std::to_string(*port);
  return url + path + "api/" + project_id + "/envelope/";
}

std::string Dsn::auth_header(std::string_view client_name) const {
  std::string h = "Sentry sentry_version=7, sentry_client=" + std::string(client_name) + ", sentry_key=" + public_key;
  if (secret_key) h += ", sentry_secret=" + *secret_key;
  return h;
}

}  // namespace qz::telemetry
