/*
 * Decides whether text is an http or https URL by walking it once from scheme to port, without
 * building a parsed URL. The entry point cuts out the host, and the host check sends bracketed
 * text to the IPv6 parser and the rest through percent-decoding and lower-casing or ICU. A name
 * whose last label is numeric must then also pass as an IPv4 address. The helpers answer only yes
 * or no, or an empty optional, so no reason for a refusal reaches the caller.
 */
#include "protocol/web_url.hpp"

#include <unicode/uidna.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace qz::protocol {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
// Returns -1 for a non-digit, which callers use as the end-of-number or bad-escape test.
int hex_value(char c) {
  if (is_digit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Takes the text between the brackets. `piece` counts the 16-bit groups read so far, with `::`
// counted as one; only the count matters, so group values are not kept.
bool ipv6_ok(std::string_view in) {
  std::size_t p = 0;
  auto at = [&](std::size_t k) { return k < in.size() ? in[k] : '\0'; };
  int piece = 0;
  bool compressed = false;
  // A leading colon is valid only as half of `::`.
  if (at(p) == ':') {
    if (at(p + 1) != ':') return false;
    p += 2;
    ++piece;
    compressed = true;
  }
  while (p < in.size()) {
    if (piece == 8) return false;
    if (in[p] == ':') {
      // A second `::` would leave the length of each gap ambiguous.
      if (compressed) return false;
      ++p;
      ++piece;
      compressed = true;
      continue;
    }
    int length = 0;
    while (length < 4 && p < in.size() && hex_value(in[p]) >= 0) {
      ++p;
      ++length;
    }
    if (p < in.size() && in[p] == '.') {
      // An IPv4 address in the last two pieces.
      if (length == 0) return false;
      p -= static_cast<std::size_t>(length);
      // The dotted part fills two groups, so at most six may come before it.
      if (piece > 6) return false;
      int seen = 0;
      while (p < in.size()) {
        if (seen > 0) {
          if (in[p] == '.' && seen < 4) ++p;
          else return false;
        }
        if (p >= in.size() || !is_digit(in[p])) return false;
        int value = -1;
        while (p < in.size() && is_digit(in[p])) {
          const int d = in[p] - '0';
          if (value == -1) value = d;
          else if (value == 0) return false;
          else value = value * 10 + d;
          if (value > 255) return false;
          ++p;
        }
        ++seen;
        // Two decimal parts make one 16-bit group, so the count rises after the second and the
        // fourth.
        if (seen == 2 || seen == 4) ++piece;
      }
      if (seen != 4) return false;
      break;
    }
    if (p < in.size() && in[p] == ':') {
      ++p;
      // A single trailing colon is refused; in `1::` the second colon is still there and is taken
      // as compression on the next round.
      if (p >= in.size()) return false;
    } else if (p < in.size()) {
      return false;
    }
    ++piece;
  }
  // Without `::` exactly eight groups are needed; with it, fewer are enough.
  return compressed || piece == 8;
}

// The IPv4 number parser: decimal, 0x hexadecimal or 0 octal; an empty number after its prefix is 0.
std::optional<std::uint64_t> ipv4_number(std::string_view s) {
  if (s.empty()) return std::nullopt;
  int radix = 10;
  if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    radix = 16;
    s.remove_prefix(2);
  } else if (s.size() >= 2 && s[0] == '0') {
    radix = 8;
    s.remove_prefix(1);
  }
  std::uint64_t value = 0;
  for (char c : s) {
    const int d = hex_value(c);
    if (d < 0 || d >= radix) return std::nullopt;
    value = value * static_cast<std::uint64_t>(radix) + static_cast<std::uint64_t>(d);
    if (value > (std::uint64_t{1} << 40)) value = std::uint64_t{1} << 40;  // far past any valid part
  }
  return value;
}

// Always yields at least one part, even for empty text, so callers may use `back()` unchecked. The
// parts are views into the argument, which must outlive them.
std::vector<std::string_view> split_dots(std::string_view s) {
  std::vector<std::string_view> parts;
  std::size_t b = 0;
  for (std::size_t k = 0; k <= s.size(); ++k)
    if (k == s.size() || s[k] == '.') {
      parts.push_back(s.substr(b, k - b));
      b = k + 1;
    }
  return parts;
}

// One trailing dot is ignored, so `1.2.3.4.` counts as numeric.
bool ends_in_number(std::string_view domain) {
  auto parts = split_dots(domain);
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  const std::string_view last = parts.back();
  // An all-digit label counts even when it is no valid number: `a.09` is sent on to the IPv4
  // check, which fails on the octal digit 9, rather than passing as a name.
  if (!last.empty() && last.find_first_not_of("0123456789") == std::string_view::npos) return true;
  return ipv4_number(last).has_value();
}

bool ipv4_ok(std::string_view domain) {
  auto parts = split_dots(domain);
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return false;
  std::vector<std::uint64_t> numbers;
  for (auto part : parts) {
    auto n = ipv4_number(part);
    if (!n) return false;
    numbers.push_back(*n);
  }
  for (std::size_t k = 0; k + 1 < numbers.size(); ++k)
    if (numbers[k] > 255) return false;
  // The last number fills all the bytes the earlier parts leave. `127.1` has two parts, so the
  // last must be below 2^24; a lone number must be below 2^32.
  return numbers.back() < (std::uint64_t{1} << (8 * (5 - numbers.size())));
}

// UTS #46 ToASCII with the URL Standard's options: non-transitional, joiners and bidi checked, hyphens and
// DNS lengths not. None on failure.
std::optional<std::string> domain_to_ascii(const std::string& domain) {
  // Opened once on first use and kept for the life of the process; if opening fails, every host
  // that needs conversion is refused.
  static UIDNA* const idna = [] {
    UErrorCode err = U_ZERO_ERROR;
    UIDNA* u = uidna_openUTS46(UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ | UIDNA_NONTRANSITIONAL_TO_ASCII, &err);
    return U_SUCCESS(err) ? u : nullptr;
  }();
  if (!idna) return std::nullopt;
  // ICU reports these length and hyphen errors regardless of the options, so they are masked out
  // of the result below.
  constexpr std::uint32_t kIgnored = UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG |
                                     UIDNA_ERROR_DOMAIN_NAME_TOO_LONG | UIDNA_ERROR_LEADING_HYPHEN |
                                     UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;
  std::string out(domain.size() * 4 + 64, '\0');
  for (int attempt = 0; attempt < 2; ++attempt) {
    UErrorCode err = U_ZERO_ERROR;
    UIDNAInfo info = UIDNA_INFO_INITIALIZER;
    const int32_t n = uidna_nameToASCII_UTF8(idna, domain.data(), static_cast<int32_t>(domain.size()), out.data(),
                                             static_cast<int32_t>(out.size()), &info, &err);
    if (err == U_BUFFER_OVERFLOW_ERROR) {
      // On overflow ICU returns the length it needs, so the second attempt has room for that and a
      // terminator.
      out.assign(static_cast<std::size_t>(n) + 1, '\0');
      continue;
    }
    if (U_FAILURE(err) || (info.errors & ~kIgnored) != 0) return std::nullopt;
    out.resize(static_cast<std::size_t>(n));
    return out;
  }
  return std::nullopt;
}

// The host parser for a special scheme.
bool host_ok(std::string_view in) {
  if (!in.empty() && in.front() == '[') {
    if (in.back() != ']' || in.size() < 2) return false;
    return ipv6_ok(in.substr(1, in.size() - 2));
  }
  std::string domain;
  for (std::size_t k = 0; k < in.size(); ++k) {
    // Decoding happens once, before any other test. A malformed escape keeps its `%`, and `%2541`
    // becomes `%41`; the forbidden-character test then refuses both.
    if (in[k] == '%' && k + 2 < in.size() && hex_value(in[k + 1]) >= 0 && hex_value(in[k + 2]) >= 0) {
      domain += static_cast<char>(hex_value(in[k + 1]) * 16 + hex_value(in[k + 2]));
      k += 2;
    } else {
      domain += in[k];
    }
  }
  // An ASCII name with no "xn--" label is only lower-cased.
  bool plain = true;
  // Non-ASCII bytes and `xn--` labels need ICU, which also validates the Punycode.
  for (char c : domain) plain = plain && static_cast<unsigned char>(c) < 0x80;
  if (plain)
    for (auto label : split_dots(domain))
      if (label.size() >= 4 && lower(label[0]) == 'x' && lower(label[1]) == 'n' && label[2] == '-' && label[3] == '-')
        plain = false;
  std::string ascii;
  if (plain) {
    for (char c : domain) ascii += lower(c);
  } else {
    auto converted = domain_to_ascii(domain);
    if (!converted) return false;
    ascii = std::move(*converted);
  }
  if (ascii.empty()) return false;
  for (char c : ascii) {
    const auto u = static_cast<unsigned char>(c);
    // Tested after decoding and mapping, since either can produce a delimiter: `a%2Fb` turns into
    // `a/b` and is refused.
    if (u <= 0x20 || u == 0x7F || std::string_view("#%/:<>?@[\\]^|").find(c) != std::string_view::npos) return false;
  }
  if (ends_in_number(ascii)) return ipv4_ok(ascii);
  return true;
}

}  // namespace

bool is_web_url(std::string_view raw) {
  // Leading and trailing C0 controls and spaces are dropped; tabs and line breaks anywhere are ignored.
  std::size_t b = 0, e = raw.size();
  while (b < e && static_cast<unsigned char>(raw[b]) <= 0x20) ++b;
  while (e > b && static_cast<unsigned char>(raw[e - 1]) <= 0x20) --e;
  // The views taken below point into this copy, so it must stay unchanged from then on.
  std::string s;
  s.reserve(e - b);
  for (std::size_t k = b; k < e; ++k)
    if (raw[k] != '\t' && raw[k] != '\n' && raw[k] != '\r') s += raw[k];

  std::size_t p = 0;
  if (s.empty() || !is_alpha(s[0])) return false;
  while (p < s.size() && (is_alpha(s[p]) || is_digit(s[p]) || s[p] == '+' || s[p] == '-' || s[p] == '.')) ++p;
  if (p == s.size() || s[p] != ':') return false;
  std::string scheme;
  for (std::size_t k = 0; k < p; ++k) scheme += lower(s[k]);
  if (scheme != "http" && scheme != "https") return false;
  ++p;
  // Any run of slashes and backslashes leads to the authority.
  while (p < s.size() && (s[p] == '/' || s[p] == '\\')) ++p;
  const std::size_t end = s.find_first_of("/\\?#", p);
  std::string_view authority = std::string_view(s).substr(p, end == std::string::npos ? std::string::npos : end - p);
  // Credentials end at the last '@' and are percent-encoded, never refused; a host must follow them.
  if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
    authority.remove_prefix(at + 1);
    if (authority.empty()) return false;
  }
  std::string_view host = authority, port;
  // Colons inside brackets belong to an IPv6 address; the first one outside starts the port.
  bool in_brackets = false;
  for (std::size_t k = 0; k < authority.size(); ++k) {
    if (authority[k] == '[') in_brackets = true;
    else if (authority[k] == ']') in_brackets = false;
    else if (authority[k] == ':' && !in_brackets) {
      host = authority.substr(0, k);
      port = authority.substr(k + 1);
      break;
    }
  }
  if (host.empty()) return false;
  if (!port.empty()) {
    if (port.find_first_not_of("0123456789") != std::string_view::npos) return false;
    // Leading zeros do not count towards the length, so `00080` is port 80, and all zeros is port
    // 0. The five-digit limit is tested first, which keeps `stoul` from overflowing and throwing.
    const std::size_t digits = port.find_first_not_of('0');
    if (digits != std::string_view::npos &&
        (port.size() - digits > 5 || std::stoul(std::string(port.substr(digits))) > 65535))
      return false;
  }
  // The path, query and fragment percent-encode whatever they hold.
  return host_ok(host);
}

}  // namespace qz::protocol
