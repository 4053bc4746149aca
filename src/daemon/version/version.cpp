/*
 * Reads version text into three release numbers and an optional build number, and orders two
 * versions by release first, build second. Both readers trim and cut the text themselves, so
 * is_newer passes each the full string.
 */
#include "daemon/version/version.hpp"

#include "support/text.hpp"

namespace qz::version {
namespace {

// One or more ASCII digits, optionally after a single "+", fitting in 64 bits.
std::optional<std::uint64_t> unsigned_number(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    auto digit = static_cast<std::uint64_t>(c - '0');
    // Tested before multiplying, because unsigned overflow would wrap silently: after
    // 1844674407370955161 a digit 5 still fits, a 6 is refused.
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

}  // namespace

std::optional<Release> release(std::string_view text) {
  text = qz::text::trim(text);
  text = text.substr(0, text.find_first_of("-+"));
  Release out{0, 0, 0};
  std::size_t index = 0;
  // Text after a third dot is never looked at: "1.2.3.x" reads as 1.2.3, while "1." fails on its
  // empty second piece.
  while (index < 3) {
    auto dot = text.find('.');
    auto piece = text.substr(0, dot);
    auto n = unsigned_number(piece);
    if (!n) return std::nullopt;
    out[index++] = *n;
    if (dot == std::string_view::npos) break;
    text.remove_prefix(dot + 1);
  }
  return out;
}

std::optional<std::uint64_t> build_number(std::string_view text) {
  text = qz::text::trim(text);
  auto plus = text.find('+');
  if (plus == std::string_view::npos) return std::nullopt;
  text.remove_prefix(plus + 1);
  while (true) {
    auto dot = text.find('.');
    auto piece = text.substr(0, dot);
    if (!piece.empty() && piece.front() == 'b') {
      // A piece such as "beta" does not end the search: "1.0.0+beta.b7" gives 7.
      if (auto n = unsigned_number(piece.substr(1))) return n;
    }
    if (dot == std::string_view::npos) return std::nullopt;
    text.remove_prefix(dot + 1);
  }
}

bool is_newer(std::string_view candidate, std::string_view current) {
  auto a = release(candidate);
  auto b = release(current);
  if (!a || !b) return false;
  if (*a != *b) return *a > *b;
  auto ba = build_number(candidate);
  if (!ba) return false;
  auto bb = build_number(current);
  // With equal releases, a numbered candidate beats a current version without a build number.
  return !bb || *bb < *ba;
}

}  // namespace qz::version
