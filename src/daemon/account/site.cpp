/*
 * Builds, signs and sends the POST requests to the account site and sorts their outcomes. An
 * origin is first reduced to scheme, host and port, with plain http accepted for loopback hosts
 * alone. post_text then serialises the body once, signs those bytes together with the path and the
 * current time, sends them, and maps the answer to a body, an unreachable site or a refusal. The
 * remaining functions parse header values or word the error texts for that path.
 */
#include "daemon/account/site.hpp"

#include <boost/url/parse.hpp>
#include <sodium.h>

#include <cctype>
#include <charconv>
#include <cstdlib>

#include "daemon/version/version.hpp"
#include "support/text.hpp"
#include "sys/http.hpp"

namespace qz::site {

namespace {

// An unlisted code gives an empty phrase, and post_text then shows the number alone.
std::string_view reason_phrase_5xx(long status) {
  switch (status) {
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return "";
  }
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Takes IPv6 hosts with or without brackets. Names are not resolved, so apart from "localhost"
// only literal addresses can match.
bool is_loopback_host(std::string_view host) {
  if (ascii_lower(host) == "localhost") return true;
  while (!host.empty() && host.front() == '[') host.remove_prefix(1);
  while (!host.empty() && host.back() == ']') host.remove_suffix(1);
  if (host == "::1" || ascii_lower(host) == "0:0:0:0:0:0:0:1") return true;
  // An IPv4 address whose first octet is 127.
  int parts = 0;
  unsigned first = 0;
  std::size_t i = 0;
  // The bound includes size() so that a trailing dot yields one last empty piece, which is
  // rejected: "127.0.0.1." fails, as does an empty host.
  while (i <= host.size()) {
    const std::size_t end = host.find('.', i);
    const auto piece = host.substr(i, end == std::string_view::npos ? std::string_view::npos : end - i);
    unsigned v = 0;
    auto [ptr, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), v);
    // The pointer check refuses pieces with trailing characters, such as "1a".
    if (piece.empty() || ec != std::errc() || ptr != piece.data() + piece.size() || v > 255) return false;
    if (parts == 0) first = v;
    ++parts;
    if (end == std::string_view::npos) break;
    i = end + 1;
  }
  return parts == 4 && first == 127;
}

// Retry-After in whole seconds; an HTTP date or anything else gives none.
std::optional<std::chrono::seconds> retry_after_of(const std::optional<std::string>& raw) {
  if (!raw) return std::nullopt;
  for (char c : *raw)
    if (c != '\t' && (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) > 0x7e))
      return std::nullopt;
  auto v = text::trim(*raw);
  // from_chars takes no plus sign, so one is dropped here: "+30" gives 30 s, but "++30" gives
  // none.
  if (!v.empty() && v.front() == '+') v.remove_prefix(1);
  if (v.empty()) return std::nullopt;
  std::uint64_t n = 0;
  auto [ptr, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  if (ec != std::errc() || ptr != v.data() + v.size()) return std::nullopt;
  // The count type is signed; a larger value would not survive the cast below.
  if (n > static_cast<std::uint64_t>(std::chrono::seconds::max().count())) return std::nullopt;
  return std::chrono::seconds(static_cast<std::chrono::seconds::rep>(n));
}

std::uint64_t site_wall_ms() {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now).count();
  // A clock set before 1970 gives 0 rather than wrapping to a huge unsigned number.
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

}  // namespace

std::string SiteError::display() const {
  switch (kind) {
    case Kind::unreachable: return "site unreachable: " + text;
    case Kind::unexpected: return "unexpected site answer: " + text;
    case Kind::status:
      if (message.empty()) return "site answered " + std::to_string(status);
      return "site answered " + std::to_string(status) + ": " + message;
  }
  return text;
}

Result<std::string> normalize_origin(std::string_view given) {
  const std::string trimmed(text::trim(given));
  // A full URI, so a pasted address with a fragment still reduces to its origin.
  auto parsed = boost::urls::parse_uri(trimmed);
  if (!parsed)
    return Error(ErrorKind::invalid_params, "site origin `" + trimmed + "` is not a url: " + parsed.error().message());
  const auto& u = *parsed;
  const std::string scheme = ascii_lower(u.scheme());
  const std::string host = u.host_type() == boost::urls::host_type::name ? ascii_lower(u.encoded_host())
                                                                         : std::string(u.encoded_host_address());
  std::string shown = host;
  // encoded_host_address leaves out the brackets, which an IPv6 host needs in a URL, above all
  // before a port.
  if (u.host_type() == boost::urls::host_type::ipv6 || u.host_type() == boost::urls::host_type::ipvfuture)
    shown = "[" + host + "]";
  const bool has_host = u.has_authority() && !host.empty();
  const bool ok = (scheme == "https" && has_host) || (scheme == "http" && has_host && is_loopback_host(shown));
  if (!ok)
    return Error(ErrorKind::invalid_params, "site origin `" + trimmed + "` must be https (or http on localhost)");
  std::string out = scheme + "://" + shown;
  if (u.has_port() && !u.port().empty()) {
    const auto port = u.port_number();
    // The default depends on the scheme, so http with port 443 keeps its port.
    const bool is_default = (scheme == "https" && port == 443) || (scheme == "http" && port == 80);
    if (!is_default) out += ":" + std::to_string(port);
  }
  return out;
}

Result<std::string> origin() {
  if (const char* env = std::getenv("QUILLORY_SITE_ORIGIN")) {
    const std::string_view v(env);
    // A value that is blank or not valid UTF-8 counts as unset; any other value is final, even
    // when normalising it fails.
    if (text::is_valid_utf8(v) && !text::trim(v).empty()) return normalize_origin(v);
  }
  return normalize_origin(kDefaultOrigin);
}

std::string hex(const std::uint8_t* data, std::size_t size) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(size * 2);
  for (std::size_t i = 0; i < size; ++i) {
    out += kDigits[data[i] >> 4];
    out += kDigits[data[i] & 15];
  }
  return out;
}

// The signed text must match byte for byte what the receiver rebuilds, so the key and time strings
// used in it are the same ones sent as headers. The path is covered but the origin is not.
std::vector<std::pair<std::string, std::string>> signature_headers(const account::IdentityKey& key,
                                                                   std::string_view path, std::uint64_t timestamp_ms,
                                                                   std::string_view body) {
  std::array<std::uint8_t, crypto_hash_sha256_BYTES> digest{};
  crypto_hash_sha256(digest.data(), reinterpret_cast<const unsigned char*>(body.data()), body.size());
  const std::string machine = key.public_hex();
  const std::string stamp = std::to_string(timestamp_ms);
  // The path follows "POST " directly, giving a line such as "POST /api/machines/unlink"; there is
  // no newline after the final body hash.
  std::string message = "quillory-machine-v1\nPOST ";
  message += path;
  message += "\n" + machine + "\n" + stamp + "\n" + hex(digest.data(), digest.size());
  const auto sig = key.sign(message);
  return {{"X-Quillory-Machine", machine},
          {"X-Quillory-Timestamp", stamp},
          {"X-Quillory-Signature", hex(sig.data(), sig.size())}};
}

std::string short_error(const Error& error) {
  std::string out = error.kind() == ErrorKind::timeout       ? "timed out"
                    : error.kind() == ErrorKind::unavailable ? "could not connect"
                                                             : "request failed";
  std::vector<std::string> causes = error.contexts();
  causes.push_back(error.message());
  // A cause is skipped when its text already occurs anywhere in the output, so "timed out" with
  // the cause "timed out" stays a single phrase.
  for (const auto& cause : causes)
    if (!cause.empty() && out.find(cause) == std::string::npos) out += ": " + cause;
  return out;
}

std::string ca_file() {
  const char* env = std::getenv("QZ_SITE_CA_FILE");
  return env != nullptr ? std::string(env) : std::string();
}

rt::awaitable<SiteResult<std::string>> post_text(std::string origin, std::string path, account::IdentityKey key,
                                                 json::Value body, std::chrono::milliseconds limit) {
  std::string bytes;
  try {
    // Serialised once, since the signature hashes exactly these bytes. A body that cannot be
    // dumped becomes an error value instead of an exception leaving the coroutine.
    bytes = body.dump();
  } catch (const std::exception& e) { co_return SiteError::unexpected(e.what()); }
  while (!origin.empty() && origin.back() == '/') origin.pop_back();
  sys::http::Request req;
  req.method = "POST";
  req.url = origin + path;
  req.headers.emplace_back("Content-Type", "application/json");
  // Must run before bytes is moved into the request below.
  for (auto& h : signature_headers(key, path, site_wall_ms(), bytes)) req.headers.push_back(std::move(h));
  req.headers.emplace_back("User-Agent", "qz/" + std::string(version::program));
  req.body = std::move(bytes);
  req.timeout = limit;
  req.ca_file = ca_file();
  auto sending = sys::http::send(std::move(req));
  auto sent = co_await std::move(sending);
  if (!sent.ok()) co_return SiteError::unreachable(short_error(sent.error()));
  auto& answer = sent.value();
  // Tested ahead of the refusal path, so a 5xx answer's body and Retry-After are not passed on: a
  // 503 reads "site answered 503 Service Unavailable".
  if (answer.status >= 500 && answer.status <= 599) {
    std::string t = "site answered " + std::to_string(answer.status);
    if (auto r = reason_phrase_5xx(answer.status); !r.empty()) t += " " + std::string(r);
    co_return SiteError::unreachable(std::move(t));
  }
  if (answer.success()) co_return std::move(answer.body);
  std::string message;
  // The error text is optional: a body that is not a JSON object, or whose "error" is not a
  // string, leaves the message empty and the status still reported.
  if (auto v = json::parse(answer.body); v.ok() && v->is_object()) {
    auto e = v->find("error");
    if (e != v->end() && e->is_string()) message = e->get<std::string>();
  }
  co_return SiteError::refused(static_cast<std::uint16_t>(answer.status), std::move(message),
                               retry_after_of(answer.retry_after));
}

}  // namespace qz::site
