#include "support/text.hpp"

#include <sodium.h>

#if defined(__x86_64__)
#include <emmintrin.h>
#endif

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace qz::text {

void require_sodium() {
  // sodium_init also makes the generator safe to use from several threads.
  static const bool ready = [] {
    if (sodium_init() < 0) {
      std::fputs("qz: libsodium could not be initialised\n", stderr);
      std::abort();
    }
    return true;
  }();
  (void)ready;
}

namespace {

// ---- randomness

void random_fill(std::uint8_t* p, std::size_t n) {
  require_sodium();
  randombytes_buf(p, n);
}

constexpr char kHexLower[] = "0123456789abcdef";

// 0..15 for a hex digit, 0xff otherwise.
constexpr std::array<std::uint8_t, 256> make_hex_table() {
  std::array<std::uint8_t, 256> t{};
  for (auto& v : t) v = 0xff;
  for (int i = 0; i < 10; ++i) t['0' + i] = std::uint8_t(i);
  for (int i = 0; i < 6; ++i) {
    t['a' + i] = std::uint8_t(10 + i);
    t['A' + i] = std::uint8_t(10 + i);
  }
  return t;
}
constexpr auto kHexValue = make_hex_table();

void put_hex(char* out, const std::uint8_t* bytes, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) {
    out[2 * i] = kHexLower[bytes[i] >> 4];
    out[2 * i + 1] = kHexLower[bytes[i] & 0x0f];
  }
}

// Each thread draws its ids from a reserve filled 32 ids at a time: the generator costs a system call per
// fill, which one id per turn or item made a visible share of a harness's event stream.
std::array<std::uint8_t, 16> uuid_bytes() {
  thread_local std::array<std::uint8_t, 512> reserve;
  thread_local std::size_t used = reserve.size();
  if (used == reserve.size()) {
    random_fill(reserve.data(), reserve.size());
    used = 0;
  }
  std::array<std::uint8_t, 16> b;
  std::memcpy(b.data(), reserve.data() + used, b.size());
  used += b.size();
  b[6] = std::uint8_t((b[6] & 0x0f) | 0x40);  // version 4
  b[8] = std::uint8_t((b[8] & 0x3f) | 0x80);  // RFC 4122 variant
  return b;
}

// ---- base64

constexpr char kB64Std[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kB64Url[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

constexpr std::array<std::uint8_t, 256> make_b64_table(const char* alphabet) {
  std::array<std::uint8_t, 256> t{};
  for (auto& v : t) v = 0xff;
  for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(alphabet[i])] = std::uint8_t(i);
  return t;
}
constexpr auto kB64StdValue = make_b64_table(kB64Std);
constexpr auto kB64UrlValue = make_b64_table(kB64Url);

bool is_url(B64 kind) { return kind == B64::url || kind == B64::url_nopad; }
bool is_padded(B64 kind) { return kind == B64::standard || kind == B64::url; }

// ---- UTF-8

inline bool all_ascii8(const char* p) {
  std::uint64_t w;
  std::memcpy(&w, p, 8);
  return (w & 0x8080808080808080ULL) == 0;
}

// Length of the ASCII run starting at i: 32 bytes a step while they last (SSE2 is part of every x86-64
// processor), then the text's last 32 bytes at once (they overlap bytes already seen), else 8, then one
// by one.
std::size_t ascii_run(std::string_view s, std::size_t i) {
  std::size_t start = i;
#if defined(__x86_64__)
  auto ascii32 = [&](std::size_t at) {
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s.data() + at));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s.data() + at + 16));
    return _mm_movemask_epi8(_mm_or_si128(a, b)) == 0;
  };
  while (i + 32 <= s.size()) {
    if (!ascii32(i)) break;
    i += 32;
  }
  if (i + 32 > s.size() && s.size() >= 32 && ascii32(s.size() - 32)) return s.size() - start;
#endif
  while (i + 8 <= s.size() && all_ascii8(s.data() + i)) i += 8;
  while (i < s.size() && static_cast<unsigned char>(s[i]) < 0x80) ++i;
  return i - start;
}

struct Step {
  char32_t cp;       // the scalar value when valid
  std::uint8_t len;  // bytes taken: the whole sequence, or the maximal subpart when invalid
  bool valid;
};

// Decodes one sequence at s[i] (i < s.size()) following the well-formed byte table of the Unicode
// standard. An invalid sequence takes the longest prefix that could still begin a well-formed one (at
// least one byte), which is what U+FFFD replacement by maximal subparts needs.
inline Step decode(std::string_view s, std::size_t i) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  std::size_t n = s.size();
  unsigned char b0 = p[i];
  if (b0 < 0x80) return {b0, 1, true};
  int need;
  unsigned char lo = 0x80, hi = 0xbf;  // range of the second byte
  char32_t cp;
  if (b0 >= 0xc2 && b0 <= 0xdf) {
    need = 1;
    cp = b0 & 0x1f;
  } else if (b0 >= 0xe0 && b0 <= 0xef) {
    need = 2;
    cp = b0 & 0x0f;
    if (b0 == 0xe0) lo = 0xa0;       // no overlongs
    else if (b0 == 0xed) hi = 0x9f;  // no surrogates
  } else if (b0 >= 0xf0 && b0 <= 0xf4) {
    need = 3;
    cp = b0 & 0x07;
    if (b0 == 0xf0) lo = 0x90;       // no overlongs
    else if (b0 == 0xf4) hi = 0x8f;  // nothing above U+10FFFF
  } else {
    return {0, 1, false};  // 80..C1, F5..FF
  }
  for (int k = 1; k <= need; ++k) {
    if (i + k >= n) return {0, std::uint8_t(k), false};
    unsigned char b = p[i + k];
    if (k == 1 ? (b < lo || b > hi) : (b < 0x80 || b > 0xbf)) return {0, std::uint8_t(k), false};
    cp = (cp << 6) | (b & 0x3f);
  }
  return {cp, std::uint8_t(need + 1), true};
}

bool is_continuation(unsigned char b) { return (b & 0xc0) == 0x80; }

}  // namespace

// ---- ids and tokens

std::string uuid_v4() {
  auto b = uuid_bytes();
  std::string out(36, '-');
  char* o = out.data();
  put_hex(o, b.data(), 4);
  put_hex(o + 9, b.data() + 4, 2);
  put_hex(o + 14, b.data() + 6, 2);
  put_hex(o + 19, b.data() + 8, 2);
  put_hex(o + 24, b.data() + 10, 6);
  return out;
}

std::string uuid_v4_simple() {
  auto b = uuid_bytes();
  std::string out(32, '0');
  put_hex(out.data(), b.data(), b.size());
  return out;
}

bool is_uuid(std::string_view s) {
  if (s.size() != 36) return false;
  for (std::size_t i = 0; i < 36; ++i) {
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (s[i] != '-') return false;
    } else if (kHexValue[static_cast<unsigned char>(s[i])] == 0xff) {
      return false;
    }
  }
  return true;
}

std::string random_token_hex() {
  std::uint8_t b[32];
  random_fill(b, sizeof b);
  std::string out(64, '0');
  put_hex(out.data(), b, sizeof b);
  sodium_memzero(b, sizeof b);
  return out;
}

// ---- hex

std::string hex_encode(std::span<const std::uint8_t> bytes) {
  std::string out(bytes.size() * 2, '0');
  put_hex(out.data(), bytes.data(), bytes.size());
  return out;
}

std::string hex_encode(std::string_view bytes) {
  return hex_encode(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

std::optional<std::vector<std::uint8_t>> hex_decode(std::string_view hex) {
  if (hex.size() % 2 != 0) return std::nullopt;
  std::vector<std::uint8_t> out(hex.size() / 2);
  for (std::size_t i = 0; i < out.size(); ++i) {
    std::uint8_t hi = kHexValue[static_cast<unsigned char>(hex[2 * i])];
    std::uint8_t lo = kHexValue[static_cast<unsigned char>(hex[2 * i + 1])];
    if ((hi | lo) > 15) return std::nullopt;
    out[i] = std::uint8_t((hi << 4) | lo);
  }
  return out;
}

// ---- base64

std::string base64_encode(std::span<const std::uint8_t> bytes, B64 kind) {
  const char* a = is_url(kind) ? kB64Url : kB64Std;
  const std::size_t n = bytes.size();
  const std::size_t full = n / 3;
  const std::size_t rest = n % 3;
  std::size_t len = full * 4;
  if (rest != 0) len += is_padded(kind) ? 4 : rest + 1;
  std::string out(len, '=');
  char* o = out.data();
  const std::uint8_t* p = bytes.data();
  for (std::size_t i = 0; i < full; ++i, p += 3, o += 4) {
    std::uint32_t v = (std::uint32_t(p[0]) << 16) | (std::uint32_t(p[1]) << 8) | p[2];
    o[0] = a[v >> 18];
    o[1] = a[(v >> 12) & 63];
    o[2] = a[(v >> 6) & 63];
    o[3] = a[v & 63];
  }
  if (rest == 1) {
    o[0] = a[p[0] >> 2];
    o[1] = a[(p[0] & 3) << 4];
  } else if (rest == 2) {
    o[0] = a[p[0] >> 2];
    o[1] = a[((p[0] & 3) << 4) | (p[1] >> 4)];
    o[2] = a[(p[1] & 15) << 2];
  }
  return out;
}

std::string base64_encode(std::string_view bytes, B64 kind) {
  return base64_encode(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()), kind);
}

std::optional<std::vector<std::uint8_t>> base64_decode(std::string_view text, B64 kind) {
  const auto& t = is_url(kind) ? kB64UrlValue : kB64StdValue;
  if (is_padded(kind)) {
    if (text.size() % 4 != 0) return std::nullopt;
    // Padding: at most two '=' and only at the very end.
    std::size_t pad = 0;
    while (pad < 2 && pad < text.size() && text[text.size() - 1 - pad] == '=') ++pad;
    text.remove_suffix(pad);  // a third '=' is left in place and refused below as outside the alphabet
  }
  const std::size_t rest = text.size() % 4;
  if (rest == 1) return std::nullopt;
  const std::size_t full = text.size() / 4;
  std::vector<std::uint8_t> out(full * 3 + (rest == 0 ? 0 : rest - 1));
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  std::uint8_t* o = out.data();
  for (std::size_t i = 0; i < full; ++i, p += 4, o += 3) {
    std::uint8_t a = t[p[0]], b = t[p[1]], c = t[p[2]], d = t[p[3]];
    if ((a | b | c | d) & 0xc0) return std::nullopt;  // 0xff marks a character outside the alphabet
    std::uint32_t v = (std::uint32_t(a) << 18) | (std::uint32_t(b) << 12) | (std::uint32_t(c) << 6) | d;
    o[0] = std::uint8_t(v >> 16);
    o[1] = std::uint8_t(v >> 8);
    o[2] = std::uint8_t(v);
  }
  if (rest >= 2) {
    std::uint8_t a = t[p[0]], b = t[p[1]];
    std::uint8_t c = rest == 3 ? t[p[2]] : 0;
    if ((a | b | c) & 0xc0) return std::nullopt;
    if (rest == 2) {
      if (b & 0x0f) return std::nullopt;  // non-zero trailing bits
      o[0] = std::uint8_t((a << 2) | (b >> 4));
    } else {
      if (c & 0x03) return std::nullopt;
      o[0] = std::uint8_t((a << 2) | (b >> 4));
      o[1] = std::uint8_t((b << 4) | (c >> 2));
    }
  }
  return out;
}

// ---- white space

bool is_white_space(char32_t c) {
  if (c <= 0x20) return c == 0x20 || (c >= 0x09 && c <= 0x0d);
  if (c < 0x85) return false;
  switch (c) {
    case 0x85:
    case 0xa0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202f:
    case 0x205f:
    case 0x3000: return true;
    default: return c >= 0x2000 && c <= 0x200a;
  }
}

namespace {

// The character (or maximal invalid subsequence) at s[i]: its length, and whether it is White_Space.
struct CharAt {
  std::size_t len;
  bool space;
};

CharAt char_at(std::string_view s, std::size_t i) {
  unsigned char b = static_cast<unsigned char>(s[i]);
  if (b < 0x80) return {1, is_white_space(b)};
  Step st = decode(s, i);
  return {st.len, st.valid && is_white_space(st.cp)};
}

}  // namespace

std::string_view trim_start(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    CharAt c = char_at(s, i);
    if (!c.space) break;
    i += c.len;
  }
  return s.substr(i);
}

std::string_view trim_end(std::string_view s) {
  std::size_t end = s.size();
  while (end > 0) {
    unsigned char b = static_cast<unsigned char>(s[end - 1]);
    if (b < 0x80) {
      if (!is_white_space(b)) break;
      --end;
      continue;
    }
    // Every non-ASCII white space character is two or three bytes long.
    std::size_t start = end - 1;
    while (start > 0 && end - start < 3 && is_continuation(static_cast<unsigned char>(s[start]))) --start;
    Step st = decode(s, start);
    if (!st.valid || start + st.len != end || !is_white_space(st.cp)) break;
    end = start;
  }
  return s.substr(0, end);
}

std::string_view trim(std::string_view s) {
  // Most texts begin and end with a printable ASCII byte, which no white space is or starts.
  auto plain = [](char c) { return static_cast<unsigned char>(c) > 0x20 && static_cast<unsigned char>(c) < 0x80; };
  if (!s.empty() && plain(s.front()) && plain(s.back())) return s;
  return trim_end(trim_start(s));
}

bool has_white_space(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    CharAt c = char_at(s, i);
    if (c.space) return true;
    i += c.len;
  }
  return false;
}

std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  for (std::size_t start = 0;;) {
    auto at = s.find(sep, start);
    out.push_back(s.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
    if (at == std::string_view::npos) return out;
    start = at + 1;
  }
}

std::vector<std::string> split_white_space(std::string_view s) {
  std::vector<std::string> out;
  std::size_t i = 0;
  std::size_t start = 0;
  auto flush = [&](std::size_t end) {
    if (end > start) out.emplace_back(s.substr(start, end - start));
  };
  while (i < s.size()) {
    CharAt c = char_at(s, i);
    if (c.space) {
      flush(i);
      start = i + c.len;
    }
    i += c.len;
  }
  flush(s.size());
  return out;
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// ---- UTF-8

std::size_t utf8_sequence_at(std::string_view s, std::size_t i) {
  Step st = decode(s, i);
  return st.valid ? st.len : 0;
}

void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

std::size_t first_invalid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    i += ascii_run(s, i);
    if (i == s.size()) break;
    Step st = decode(s, i);
    if (!st.valid) return i;
    i += st.len;
  }
  return std::string_view::npos;
}

bool is_valid_utf8(std::string_view s) { return first_invalid_utf8(s) == std::string_view::npos; }

Utf8Char decode_utf8(std::string_view s, std::size_t i) {
  Step st = decode(s, i);
  return {st.valid ? st.cp : U'\uFFFD', st.len, st.valid};
}

std::size_t scalar_count(std::string_view s) {
  std::size_t count = 0;
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t run = ascii_run(s, i);
    count += run;
    i += run;
    if (i == s.size()) break;
    i += decode(s, i).len;  // an invalid subsequence counts once, as its U+FFFD would
    ++count;
  }
  return count;
}

std::string_view cut_at_boundary(std::string_view s, std::size_t max_bytes) {
  if (s.size() <= max_bytes) return s;
  // Find where the sequence holding byte max_bytes starts, and cut there if that sequence crosses the cut.
  std::size_t start = max_bytes;
  while (start > 0 && max_bytes - start < 3 && is_continuation(static_cast<unsigned char>(s[start]))) --start;
  if (start < max_bytes && start + decode(s, start).len > max_bytes) return s.substr(0, start);
  return s.substr(0, max_bytes);
}

std::string lossy_utf8(std::string_view bytes) {
  std::size_t i = ascii_run(bytes, 0);
  if (i == bytes.size()) return std::string(bytes);
  std::string out;
  out.reserve(bytes.size() + 8);
  std::size_t copied = 0;  // bytes[copied, i) are valid and not yet copied
  while (i < bytes.size()) {
    Step st = decode(bytes, i);
    if (st.valid) {
      i += st.len;
      i += ascii_run(bytes, i);
      continue;
    }
    out.append(bytes.data() + copied, i - copied);
    out.append("\xef\xbf\xbd");
    i += st.len;
    copied = i;
  }
  out.append(bytes.data() + copied, bytes.size() - copied);
  return out;
}

std::string percent_encode(std::string_view bytes, std::string_view keep) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(bytes.size());
  for (char c : bytes) {
    const auto u = static_cast<unsigned char>(c);
    if ((u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9') || c == '-' || c == '.' ||
        c == '_' || c == '~' || keep.find(c) != std::string_view::npos) {
      out += c;
    } else {
      out += '%';
      out += kHex[u >> 4];
      out += kHex[u & 15];
    }
  }
  return out;
}

}  // namespace qz::text
