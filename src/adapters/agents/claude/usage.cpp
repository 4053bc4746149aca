#include "adapters/agents/claude/usage.hpp"

#include <limits>
#include <vector>

#include "support/text.hpp"

namespace qz::adapters::agents::claude::usage {

namespace {

using i128 = __int128;

// A decimal number with an optional sign ("+" only when `allow_minus` is false), within `max`.
std::optional<i128> parse_decimal(std::string_view s, bool allow_minus, i128 max) {
  bool negative = false;
  if (s.starts_with('+')) {
    s.remove_prefix(1);
  } else if (allow_minus && s.starts_with('-')) {
    negative = true;
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  i128 n = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + (c - '0');
    if (n > max + (negative ? 1 : 0)) return std::nullopt;
  }
  return negative ? -n : n;
}

std::optional<i128> parse_i64(std::string_view s) {
  return parse_decimal(s, true, std::numeric_limits<std::int64_t>::max());
}
std::optional<i128> parse_u32(std::string_view s) {
  return parse_decimal(s, false, std::numeric_limits<std::uint32_t>::max());
}

// Days since 1970-01-01 of a proleptic Gregorian date (month 1..12; any day count).
i128 days_from_civil(i128 y, i128 m, i128 d) {
  y -= m <= 2 ? 1 : 0;
  i128 era = (y >= 0 ? y : y - 399) / 400;
  i128 yoe = y - era * 400;
  i128 doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  i128 doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

}  // namespace

std::optional<std::int64_t> rfc3339_to_ms(std::string_view text) {
  text = qz::text::trim(text);
  auto sep = text.find('T');
  if (sep == std::string_view::npos) sep = text.find(' ');
  if (sep == std::string_view::npos) return std::nullopt;

  auto date = ::qz::text::split(text.substr(0, sep), '-');
  if (date.size() != 3) return std::nullopt;
  auto year = parse_i64(date[0]);
  auto month = parse_u32(date[1]);
  auto day = parse_u32(date[2]);
  if (!year || !month || !day || *month < 1 || *month > 12 || *day < 1 || *day > 31) return std::nullopt;

  std::string_view time = text.substr(sep + 1);
  i128 offset = 0;
  if (time.ends_with('Z')) {
    time.remove_suffix(1);
  } else if (auto sign = time.find_last_of("+-"); sign != std::string_view::npos) {
    if (sign == 0) return std::nullopt;
    auto parts = ::qz::text::split(time.substr(sign + 1), ':');
    std::optional<i128> hours = parse_i64(parts[0]);
    std::optional<i128> minutes = i128{0};
    if (parts.size() > 1) {
      // Everything after the first ":" is the minutes.
      std::string_view rest = time.substr(sign + 1 + parts[0].size() + 1);
      minutes = parse_i64(rest);
    }
    if (!hours || !minutes) return std::nullopt;
    offset = *hours * 3600 + *minutes * 60;
    if (time[sign] == '-') offset = -offset;
    time = time.substr(0, sign);
  }

  std::string_view fraction;
  if (auto dot = time.find('.'); dot != std::string_view::npos) {
    fraction = time.substr(dot + 1);
    time = time.substr(0, dot);
  }
  auto clock = ::qz::text::split(time, ':');
  if (clock.size() < 2 || clock.size() > 3) return std::nullopt;
  auto hours = parse_i64(clock[0]);
  auto minutes = parse_i64(clock[1]);
  auto seconds = clock.size() == 3 ? parse_i64(clock[2]) : std::optional<i128>(0);
  if (!hours || !minutes || !seconds || *hours >= 24 || *minutes >= 60 || *seconds >= 61) return std::nullopt;

  i128 millis = 0;
  if (!fraction.empty()) {
    std::string_view digits = fraction.substr(0, 3);
    auto n = parse_decimal(digits, false, 999);
    if (!n) return std::nullopt;
    millis = *n;
    for (std::size_t k = digits.size(); k < 3; ++k) millis *= 10;
  }

  i128 days = days_from_civil(*year, *month, *day);
  i128 secs = days * 86400 + *hours * 3600 + *minutes * 60 + *seconds - offset;
  i128 ms = secs * 1000 + millis;
  if (ms < 0 || ms > std::numeric_limits<std::int64_t>::max()) return std::nullopt;
  return static_cast<std::int64_t>(ms);
}

}  // namespace qz::adapters::agents::claude::usage
