/*
 * Finds a version number in free text and orders two of them. version_key scans for a run of
 * digits and dots, parts_of splits it into numbers, and the tag after a "-" settles is_release.
 * compare looks at the numbers first and uses is_release only to break a tie.
 */
#include "daemon/harness/status/version.hpp"

#include <algorithm>
#include <charconv>

namespace qz::harness_status {
namespace {

bool digit(char c) { return c >= '0' && c <= '9'; }
bool alnum(char c) { return digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool hex(char c) { return digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// The numbers of a dotted run, or none when a part is empty or too large.
std::optional<std::vector<std::uint64_t>> parts_of(std::string_view run) {
  // A lone number such as "2" isn't taken for a version, so the scan goes on past it.
  if (run.find('.') == std::string_view::npos) return std::nullopt;
  std::vector<std::uint64_t> parts;
  for (std::size_t start = 0;;) {
    auto dot = run.find('.', start);
    auto part = run.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (part.empty()) return std::nullopt;
    std::uint64_t v = 0;
    // Fails for a part above the 64-bit range, which rejects the run instead of wrapping.
    auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), v);
    if (ec != std::errc() || end != part.data() + part.size()) return std::nullopt;
    parts.push_back(v);
    if (dot == std::string_view::npos) return parts;
    start = dot + 1;
  }
}

}  // namespace

std::optional<VersionKey> version_key(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    // A run can't start right after a dot: in ".5.1" neither digit begins one.
    const bool starts = digit(text[i]) && (i == 0 || (!digit(text[i - 1]) && text[i - 1] != '.'));
    if (!starts) {
      ++i;
      continue;
    }
    std::size_t end = i;
    while (end < text.size() && (digit(text[end]) || text[end] == '.')) ++end;
    // Closing dots are punctuation: "1.2.3." is read as 1.2.3.
    std::size_t trimmed = end;
    while (trimmed > i && text[trimmed - 1] == '.') --trimmed;
    auto parts = parts_of(text.substr(i, trimmed - i));
    if (!parts) {
      i = end;
      continue;
    }
    VersionKey key{std::move(*parts), true};
    if (trimmed < text.size() && text[trimmed] == '-') {
      std::size_t t = trimmed + 1;
      while (t < text.size() && alnum(text[t])) ++t;
      std::string_view tag = text.substr(trimmed + 1, t - trimmed - 1);
      if (!tag.empty()) {
        const bool all_hex = std::all_of(tag.begin(), tag.end(), hex);
        const bool all_digits = std::all_of(tag.begin(), tag.end(), digit);
        // "beta" has letters beyond hex and marks a pre-release. A tag of digits alone depends on
        // the first number: 2025.1.2-34 is a release, 1.2.3-4 isn't.
        if (!all_hex) key.is_release = false;
        else if (all_digits) key.is_release = key.parts[0] > 999;
        else key.is_release = true;
      }
    }
    return key;
  }
  return std::nullopt;
}

int compare(const VersionKey& a, const VersionKey& b) {
  const std::size_t n = std::max(a.parts.size(), b.parts.size());
  for (std::size_t i = 0; i < n; ++i) {
    // The padding makes 1.2 and 1.2.0 equal.
    const std::uint64_t x = i < a.parts.size() ? a.parts[i] : 0;
    const std::uint64_t y = i < b.parts.size() ? b.parts[i] : 0;
    if (x != y) return x < y ? -1 : 1;
  }
  if (a.is_release == b.is_release) return 0;
  return a.is_release ? 1 : -1;
}

}  // namespace qz::harness_status
