/*
 * Words strings, floats and unexpected input values for people to read, and writes floats as JSON
 * text. take_unexpected takes a scalar from the source and passes strings to describe_string and
 * floats to format_float. That one goes through append_float to write_float, which reshapes the
 * std::to_chars digits in place. name_list words a set of names as a choice.
 */
#include <charconv>
#include <cmath>

#include "support/json/float_text.hpp"
#include "support/json/source.hpp"

namespace qz::json {

std::string describe_string(std::string_view s) {
  std::string out = "string \"";
  // Eight bytes for the opening text and one for the closing quote; escapes can still make it
  // grow.
  out.reserve(s.size() + 9);
  static const char* hex = "0123456789abcdef";
  for (std::size_t k = 0; k < s.size(); ++k) {
    auto c = static_cast<unsigned char>(s[k]);
    switch (c) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\t': out += "\\t"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case 0: out += "\\0"; continue;
      default: break;
    }
    if (c < 0x20 || c == 0x7F) {
      out += "\\u{";
      if (c >= 0x10) out += hex[c >> 4];
      out += hex[c & 0xF];
      out += '}';
      continue;
    }
    // C1 controls (U+0080..U+009F, encoded C2 80..C2 9F).
    if (c == 0xC2 && k + 1 < s.size()) {
      auto d = static_cast<unsigned char>(s[k + 1]);
      if (d >= 0x80 && d <= 0x9F) {
        out += "\\u{";
        out += hex[d >> 4];
        out += hex[d & 0xF];
        out += '}';
        ++k;
        continue;
      }
    }
    out += static_cast<char>(c);
  }
  out += '"';
  return out;
}

namespace detail {

char* write_float(char* out, double f) {
  auto [end, ec] = std::to_chars(out, out + 32, f);
  char* e = out;
  bool point = false;
  for (; e != end && *e != 'e'; ++e) point |= *e == '.';
  // Without an exponent or a point, a fraction is added: 3 becomes 3.0.
  if (e == end) {
    if (!point) {
      *end++ = '.';
      *end++ = '0';
    }
    return end;
  }
  // "1e+300" -> "1e300", "1e-07" -> "1e-7".
  char* w = e + 1;
  // k reads at or ahead of w, so shrinking in place overwrites nothing unread: 1e+05 becomes 1e5.
  const char* k = e + 1;
  if (*k == '+') ++k;
  else if (*k == '-') *w++ = *k++;
  while (k + 1 < end && *k == '0') ++k;
  while (k < end) *w++ = *k++;
  return w;
}

}  // namespace detail

void append_float(std::string& out, double f) {
  // JSON has no NaN or infinity.
  if (!std::isfinite(f)) {
    out += "null";
    return;
  }
  char buf[32];
  out.append(buf, static_cast<std::size_t>(detail::write_float(buf, f) - buf));
}

std::string format_float(double f) {
  std::string out;
  append_float(out, f);
  return out;
}

std::string take_unexpected(Source& src) {
  switch (src.peek()) {
    case Tok::null: src.take_null(); return "null";
    case Tok::boolean: return src.take_bool() ? "boolean `true`" : "boolean `false`";
    case Tok::uint: return "integer `" + std::to_string(src.take_uint()) + "`";
    case Tok::neg: return "integer `" + std::to_string(src.take_neg()) + "`";
    case Tok::flt: return "floating point `" + format_float(src.take_float()) + "`";
    case Tok::string: return describe_string(src.take_string());
    // Arrays and objects are only named; nothing is taken from the source.
    case Tok::array: return "sequence";
    case Tok::object: return "map";
  }
  return "null";
}

std::string name_list(const std::string_view* names, std::size_t count) {
  std::string out;
  if (count == 0) return "nothing";
  if (count == 1) return "`" + std::string(names[0]) + "`";
  if (count == 2) return "`" + std::string(names[0]) + "` or `" + std::string(names[1]) + "`";
  out = "one of ";
  for (std::size_t k = 0; k < count; ++k) {
    if (k) out += ", ";
    out += '`';
    out += names[k];
    out += '`';
  }
  return out;
}

}  // namespace qz::json
