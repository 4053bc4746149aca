/*
 * Checks the text helpers with tables of inputs and expected results, walks over whole code point
 * ranges, and random strings from a fixed seed. Each test builds its own data, and the only things
 * shared are the small encoder utf8(), the byte converter bytes_of() and the constant R, so the
 * tests can run in any order. The UTF-8 tests also hold the decoder, the validity check and the
 * scalar count against each other, so a change to how one of them divides invalid bytes shows up
 * as a disagreement. Many inputs are written as escaped bytes because they are not valid text.
 */
#include "support/text.hpp"

#include <random>
#include <regex>
#include <set>

#include <gtest/gtest.h>

namespace {

namespace text = qz::text;
using text::B64;

std::vector<std::uint8_t> bytes_of(std::string_view s) { return {s.begin(), s.end()}; }

// Encodes a code point as UTF-8 (surrogates included, for building invalid input).
std::string utf8(char32_t c) {
  std::string s;
  if (c < 0x80) {
    s += char(c);
  } else if (c < 0x800) {
    s += char(0xc0 | (c >> 6));
    s += char(0x80 | (c & 0x3f));
  } else if (c < 0x10000) {
    // The lead byte holds the length mark and the top bits, and each following byte holds six
    // more. U+20AC gives 0xe0 | 0x2 = e2, then 0x80 | 0x02 = 82, then 0x80 | 0x2c = ac.
    s += char(0xe0 | (c >> 12));
    s += char(0x80 | ((c >> 6) & 0x3f));
    s += char(0x80 | (c & 0x3f));
  } else {
    s += char(0xf0 | (c >> 18));
    s += char(0x80 | ((c >> 12) & 0x3f));
    s += char(0x80 | ((c >> 6) & 0x3f));
    s += char(0x80 | (c & 0x3f));
  }
  return s;
}

const std::string R = "\xef\xbf\xbd";  // U+FFFD

TEST(Uuid, FormsAndRandomness) {
  // The fixed 4 is the version digit, and the digit from 8, 9, a, b carries the two variant bits;
  // the rest may be any lower-case hex digit.
  std::regex hyphenated("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  // The same layout without hyphens: 12 + 1 + 3 + 1 + 15 = 32 digits, with version and variant at
  // the same places.
  std::regex simple("[0-9a-f]{12}4[0-9a-f]{3}[89ab][0-9a-f]{15}");
  std::set<std::string> seen;
  for (int i = 0; i < 500; ++i) {
    std::string a = text::uuid_v4();
    std::string b = text::uuid_v4_simple();
    ASSERT_TRUE(std::regex_match(a, hyphenated)) << a;
    ASSERT_TRUE(std::regex_match(b, simple)) << b;
    ASSERT_TRUE(text::is_uuid(a));
    seen.insert(a);
    seen.insert(b);
  }
  // Both forms go into one set, 500 rounds of two, so a single repeated value would make it
  // smaller than 1000.
  EXPECT_EQ(seen.size(), 1000u);
}

TEST(Uuid, Recognition) {
  // Recognition checks the shape, not the version: the accepted samples carry version 1, in either
  // letter case. The refused ones each break one thing, such as the hyphens, the length, one
  // separator or one digit.
  const std::pair<const char*, bool> cases[] = {
      {"123e4567-e89b-12d3-a456-426614174000", true},
      {"123E4567-E89B-12D3-A456-426614174000", true},
      {"123e4567e89b12d3a456426614174000", false},
      {"123e4567-e89b-12d3-a456-42661417400", false},
      {"123e4567-e89b-12d3-a456-4266141740000", false},
      {"123e4567-e89b-12d3-a456_426614174000", false},
      {"123e4567-e89b-12d3-a456-42661417400g", false},
      {"{23e4567-e89b-12d3-a456-426614174000", false},
      {"", false},
  };
  for (auto [s, ok] : cases) EXPECT_EQ(text::is_uuid(s), ok) << s;
}

TEST(RandomToken, SixtyFourLowerHexDigits) {
  std::regex re("[0-9a-f]{64}");
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    std::string t = text::random_token_hex();
    ASSERT_TRUE(std::regex_match(t, re)) << t;
    seen.insert(t);
  }
  EXPECT_EQ(seen.size(), 200u);
}

TEST(Hex, Rfc4648Vectors) {
  // The last input is built with an explicit length because it starts with a NUL byte, where
  // construction from a plain C string would stop and leave it empty.
  const std::pair<std::string, const char*> cases[] = {
      {"", ""},
      {"f", "66"},
      {"fo", "666f"},
      {"foo", "666f6f"},
      {"foob", "666f6f62"},
      {"fooba", "666f6f6261"},
      {"foobar", "666f6f626172"},
      {std::string("\x00\xff\x10\xab", 4), "00ff10ab"},
  };
  for (const auto& [p, hex] : cases) {
    EXPECT_EQ(text::hex_encode(p), hex);
    auto b = bytes_of(p);
    EXPECT_EQ(text::hex_encode(std::span<const std::uint8_t>(b)), hex);
    EXPECT_EQ(text::hex_decode(hex), bytes_of(p)) << hex;
  }
  // Encoding writes lower-case digits, but decoding takes either case, even mixed within one byte.
  EXPECT_EQ(text::hex_decode("666F6F626172"), bytes_of("foobar"));
  EXPECT_EQ(text::hex_decode("AbCd"), (std::vector<std::uint8_t>{0xab, 0xcd}));
}

TEST(PercentEncode, KeepsUnreservedAndAskedBytes) {
  EXPECT_EQ(text::percent_encode("aZ09-._~"), "aZ09-._~");
  // The percent sign itself is escaped too; otherwise the output could not be told from text that
  // already contained an escape.
  EXPECT_EQ(text::percent_encode("a/b#c&d %"), "a%2Fb%23c%26d%20%25");
  // The second argument names further bytes to keep: the slash stays, while the number sign is
  // still escaped.
  EXPECT_EQ(text::percent_encode("a/b#c", "/"), "a/b%23c");
  // Escaping goes byte by byte, so the two bytes of one accented letter give two escapes. The
  // explicit length keeps the leading NUL in the input.
  EXPECT_EQ(text::percent_encode(std::string("\x00\xc3\xa9", 3)), "%00%C3%A9");
}

TEST(Hex, RefusesBadInput) {
  // Odd lengths, a 0x prefix, a sign and surrounding spaces are all refused; nothing is skipped or
  // trimmed before decoding.
  for (const char* bad : {"0", "abc", "0g", "g0", "0x00", " 00", "00 ", "-1", "zz"}) {
    EXPECT_FALSE(text::hex_decode(bad).has_value()) << bad;
  }
}

TEST(Base64, Rfc4648Vectors) {
  const std::pair<const char*, const char*> cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
  };
  for (auto [plain, padded] : cases) {
    // The expected text for the unpadded kinds is derived from the padded one, so the table needs
    // one column for both.
    std::string unpadded(padded);
    while (!unpadded.empty() && unpadded.back() == '=') unpadded.pop_back();
    for (B64 kind : {B64::standard, B64::url}) {
      EXPECT_EQ(text::base64_encode(std::string_view(plain), kind), padded);
      EXPECT_EQ(text::base64_decode(padded, kind), bytes_of(plain)) << padded;
    }
    for (B64 kind : {B64::standard_nopad, B64::url_nopad}) {
      EXPECT_EQ(text::base64_encode(std::string_view(plain), kind), unpadded);
      EXPECT_EQ(text::base64_decode(unpadded, kind), bytes_of(plain)) << unpadded;
    }
  }
}

TEST(Base64, Alphabets) {
  // These bytes are chosen to hit the two characters in which the alphabets differ. The first
  // three split into the sextets 62, 63, 62, 63, written +/+/ or -_-_; the last two give 62, 62
  // and 60, which is ++8 or --8 before padding.
  const std::vector<std::uint8_t> data = {0xfb, 0xff, 0xbf, 0xfb, 0xef};
  EXPECT_EQ(text::base64_encode(std::span(data), B64::standard), "+/+/++8=");
  EXPECT_EQ(text::base64_encode(std::span(data), B64::url), "-_-_--8=");
  EXPECT_EQ(text::base64_encode(std::span(data), B64::url_nopad), "-_-_--8");
  EXPECT_EQ(text::base64_decode("+/+/++8=", B64::standard), data);
  EXPECT_EQ(text::base64_decode("-_-_--8", B64::url_nopad), data);
  // A decoder takes only the alphabet of its own kind, even when length and padding are right.
  EXPECT_FALSE(text::base64_decode("+/+/++8=", B64::url).has_value());
  EXPECT_FALSE(text::base64_decode("-_-_--8=", B64::standard).has_value());

  // Every byte value round-trips through every kind.
  std::vector<std::uint8_t> all(256);
  for (int i = 0; i < 256; ++i) all[i] = std::uint8_t(i);
  for (B64 kind : {B64::standard, B64::standard_nopad, B64::url, B64::url_nopad}) {
    // 37 leaves remainder 1 when divided by 3, so successive lengths go through full groups, a
    // one-byte tail and a two-byte tail in turn.
    for (size_t n = 0; n <= all.size(); n += 37) {
      std::span part(all.data(), n);
      EXPECT_EQ(text::base64_decode(text::base64_encode(part, kind), kind),
                std::vector<std::uint8_t>(part.begin(), part.end()));
    }
  }
}

TEST(Base64, RefusesBadInput) {
  struct Case {
    const char* text;
    B64 kind;
  };
  // On trailing bits: Z is 25 and h is 33, or 100001 in binary. One byte needs six bits of Z and
  // the top two of h, which leaves 0001 over. Accepting it would give the byte of "Zg==" a second
  // spelling, so leftover bits must be zero.
  const Case cases[] = {
      {"Zg", B64::standard},                                        // padding missing
      {"Zm8", B64::standard},         {"Zg=", B64::standard},       // padding short
      {"Zg==", B64::standard_nopad},                                // padding where none is allowed
      {"Zm8=", B64::url_nopad},       {"Z===", B64::standard},      // too much padding
      {"====", B64::standard},        {"Zg==Zg==", B64::standard},  // padding inside
      {"Z=g=", B64::standard},        {"Z", B64::standard_nopad},   // a lone sextet cannot hold a byte
      {"Zm9vY", B64::url_nopad},      {"Zh==", B64::standard},      // non-zero trailing bits
      {"Zm9=", B64::standard},        {"Zh", B64::standard_nopad},    {"Zm9", B64::url_nopad},
      {"Zm9v\n", B64::standard},  // characters outside the alphabet
      {" Zm9v", B64::standard},       {"Zm 9v", B64::standard_nopad}, {"Zm9v!A==", B64::standard},
      {"Zm9\xc3\xa9", B64::standard}, {"Zm9_", B64::standard},        {"Zm9+", B64::url},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(text::base64_decode(c.text, c.kind).has_value()) << c.text << " kind " << int(c.kind);
  }
}

TEST(WhiteSpace, ExactlyTheUnicodeSet) {
  const std::set<char32_t> ws = {0x09,   0x0a,   0x0b,   0x0c,   0x0d,   0x20,   0x85,   0xa0,   0x1680,
                                 0x2000, 0x2001, 0x2002, 0x2003, 0x2004, 0x2005, 0x2006, 0x2007, 0x2008,
                                 0x2009, 0x200a, 0x2028, 0x2029, 0x202f, 0x205f, 0x3000};
  // The walk covers every value below 0x11000, which takes in the whole set above and its
  // neighbours; beyond that, only the last code point is probed.
  for (char32_t c = 0; c < 0x11000; ++c)
    EXPECT_EQ(text::is_white_space(c), ws.count(c) == 1) << std::hex << std::uint32_t(c);
  EXPECT_FALSE(text::is_white_space(0x10ffff));

  // Each one is trimmed from either end, in any mix; nothing else is.
  std::string all;
  // The joined string mixes characters of one, two and three bytes, so trimming has to step by
  // whole characters from both ends.
  for (char32_t c : ws) all += utf8(c);
  EXPECT_EQ(text::trim(all + "x y" + all), "x y");
  EXPECT_EQ(text::trim_start(all + "x" + all), "x" + all);
  EXPECT_EQ(text::trim_end(all + "x" + all), all + "x");
  EXPECT_EQ(text::trim(all), "");
  for (char32_t c : ws) EXPECT_EQ(text::trim(utf8(c) + "\xc3\xa9" + utf8(c)), "\xc3\xa9");
}

// Trimming has to look at whole characters, not at single bytes. In the last case the input ends
// in U+3000, whose bytes are e3 80 80; those three go, while the two stray 80 bytes before them
// stay, although they equal its tail.
TEST(WhiteSpace, OtherCharactersStay) {
  // clang-format off
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"abc", "abc"},
      {"\xe2\x80\x8b" "a\xe2\x80\x8b", "\xe2\x80\x8b" "a\xe2\x80\x8b"},  // U+200B zero width space
      {"\xef\xbb\xbf" "a", "\xef\xbb\xbf" "a"},                          // U+FEFF
      {"\xe1\xa0\x8e" "a", "\xe1\xa0\x8e" "a"},                          // U+180E
      {"\x1c\x1d\x1e\x1f", "\x1c\x1d\x1e\x1f"},                          // ASCII separators are not White_Space
      {"\xa0" "a\xa0", "\xa0" "a\xa0"},                                  // a bare 0xA0 byte is not U+00A0
      {" \x80 ", "\x80"},
      {"\x85 a \xc2", "\x85 a \xc2"},
      {" \xe3\x80", "\xe3\x80"},  // a truncated U+3000
      {"\x80\x80\xe3\x80\x80", "\x80\x80"},
  };
  // clang-format on
  for (const auto& [in, out] : cases) EXPECT_EQ(text::trim(in), out) << in;
}

// A run of separators counts as one and the ends yield no empty words, so text of nothing but
// white space gives an empty list.
TEST(WhiteSpace, SplitAtRuns) {
  using V = std::vector<std::string>;
  // clang-format off
  const std::pair<std::string, V> cases[] = {
      {"", {}},
      {" \t\n ", {}},
      {"npx  -y\tagent ", {"npx", "-y", "agent"}},
      {"a\xe3\x80\x80" "b\xc2\xa0\xc2\xa0" "c", {"a", "b", "c"}},  // U+3000, U+00A0
      {"a\xe2\x80\x8b" "b", {"a\xe2\x80\x8b" "b"}},                // U+200B is no separator
      {"\xa0" "a \xe3\x80", {"\xa0" "a", "\xe3\x80"}},             // invalid bytes stay inside words
  };
  // clang-format on
  for (const auto& [in, out] : cases) EXPECT_EQ(text::split_white_space(in), out) << in;
}

TEST(WhiteSpace, AnyAndSplitAtASeparator) {
  EXPECT_FALSE(text::has_white_space("xoxb-123\xe2\x80\x8b"));  // U+200B is no white space
  EXPECT_TRUE(text::has_white_space("xoxb-\xc2\xa0"
                                    "1"));      // U+00A0 is
  EXPECT_FALSE(text::has_white_space("\xa0"));  // a stray byte is not
  using V = std::vector<std::string_view>;
  // Unlike the split at white space, this one keeps empty fields: n separators give n + 1 fields.
  // Empty input therefore gives one empty field, and "a,,b," with three commas gives four.
  EXPECT_EQ(text::split("", ','), V{""});
  EXPECT_EQ(text::split("a,,b,", ','), (V{"a", "", "b", ""}));
  EXPECT_EQ(text::split("2026-12-18", '-'), (V{"2026", "12", "18"}));
}

// Table 3-8 of the Unicode standard and the usual decoder stress cases.
TEST(Utf8, LossyReplacesMaximalSubparts) {
  // A broken sequence is replaced as one unit as far as it could still have become valid. In f1 80
  // 80 e1 80 c2 62 the units are f1 80 80, e1 80 and c2, so three replacements come before the b.
  // In e0 80 af the 80 may not follow e0, so each byte counts alone. Some literals are split in
  // two because a hex escape would otherwise swallow a following letter such as A.
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"plain ascii", "plain ascii"},
      {"h\xc3\xa9llo \xe2\x82\xac \xf0\x9f\x98\x80", "h\xc3\xa9llo \xe2\x82\xac \xf0\x9f\x98\x80"},
      {"\x61\xf1\x80\x80\xe1\x80\xc2\x62\x80\x63\x80\xbf\x64", "a" + R + R + R + "b" + R + "c" + R + R + "d"},
      // overlong forms
      {"\xc0\xaf", R + R},
      {"\xc1\xbf", R + R},
      {"\xe0\x80\xaf", R + R + R},
      {"\xe0\x9f\xbf", R + R + R},
      {"\xf0\x80\x80\xaf", R + R + R + R},
      {"\xf0\x8f\xbf\xbf", R + R + R + R},
      // surrogates, alone and paired
      {"\xed\xa0\x80", R + R + R},
      {"\xed\xbf\xbf", R + R + R},
      {"\xed\xa0\xbd\xed\xb2\xa9", R + R + R + R + R + R},
      {"\xed\x9f\xbf", "\xed\x9f\xbf"},  // U+D7FF
      {"\xee\x80\x80", "\xee\x80\x80"},  // U+E000
      // beyond U+10FFFF
      {"\xf4\x90\x80\x80", R + R + R + R},
      {"\xf4\x8f\xbf\xbf", "\xf4\x8f\xbf\xbf"},
      // truncated sequences: one U+FFFD each
      {"\xc3", R},
      {"\xe2\x82", R},
      {"\xf0\x9f\x98", R},
      {"\xe2\x82"
       "A",
       R + "A"},
      {"\xf0\x9f\x98"
       "A\xf0\x9f",
       R + "A" + R},
      {"\xf0\x9f\xc3\xa9", R + "\xc3\xa9"},
      {"\xe2\xe2\x82\xac", R + "\xe2\x82\xac"},
      // lone continuation bytes
      {"\x80", R},
      {"\x80\xbf\x80", R + R + R},
      {"a\xbf"
       "b",
       "a" + R + "b"},
      // bytes that never appear
      {"\xf5", R},
      {"\xf5\x80\x80\x80", R + R + R + R},
      {"\xf8\x88\x80\x80\x80", R + R + R + R + R},
      {"\xfc\x84\x80\x80\x80\x80", R + R + R + R + R + R},
      {"\xfe\xff", R + R},
      {std::string("\x00\x7f", 2), std::string("\x00\x7f", 2)},
      {"abcdefgh\xffijklmnop", "abcdefgh" + R + "ijklmnop"},
  };
  for (const auto& [in, out] : cases) {
    EXPECT_EQ(text::lossy_utf8(in), out) << testing::PrintToString(in);
    // Decoding leaves valid text as it is and changes invalid text, so comparing input and output
    // gives the expected validity without a further column.
    EXPECT_EQ(text::is_valid_utf8(in), in == out) << testing::PrintToString(in);
    // An invalid unit counts as one scalar, just like the U+FFFD that replaces it, so both counts
    // must agree.
    EXPECT_EQ(text::scalar_count(in), text::scalar_count(out)) << testing::PrintToString(in);
  }
}

TEST(Utf8, EveryScalarValueIsValidAndEverySurrogateIsNot) {
  for (char32_t c = 0; c <= 0x10ffff; ++c) {
    std::string s = utf8(c);
    bool surrogate = c >= 0xd800 && c <= 0xdfff;
    ASSERT_EQ(text::is_valid_utf8(s), !surrogate) << std::hex << std::uint32_t(c);
    // A surrogate would be ed followed by a0 to bf, but after ed only 80 to 9f is allowed. The
    // lead byte is thus already a unit of its own, and the two others follow as stray bytes: three
    // replacements.
    ASSERT_EQ(text::lossy_utf8(s), surrogate ? R + R + R : s) << std::hex << std::uint32_t(c);
    ASSERT_EQ(text::scalar_count(s), surrogate ? 3u : 1u) << std::hex << std::uint32_t(c);
  }
}

TEST(Utf8, EveryOverlongFormIsInvalid) {
  for (char32_t c = 0; c < 0x10000; ++c) {
    // The same value in a longer form than it needs.
    if (c < 0x80) {
      // The lead byte comes out as c0 or c1, which no valid text contains. For 0x41 the pair is c1
      // 81.
      std::string two = {char(0xc0 | (c >> 6)), char(0x80 | (c & 0x3f))};
      ASSERT_EQ(text::lossy_utf8(two), R + R);
    }
    if (c < 0x800) {
      // Below 0x800 the second byte stays under a0, the least that may follow e0, so no two of the
      // three bytes form a unit.
      std::string three = {char(0xe0), char(0x80 | (c >> 6)), char(0x80 | (c & 0x3f))};
      ASSERT_EQ(text::lossy_utf8(three), R + R + R);
    }
    // Below 0x10000 the second byte stays under 90, the least that may follow f0, so all four
    // bytes are replaced one by one.
    std::string four = {char(0xf0), char(0x80 | (c >> 12)), char(0x80 | ((c >> 6) & 0x3f)), char(0x80 | (c & 0x3f))};
    ASSERT_EQ(text::lossy_utf8(four), R + R + R + R);
  }
}

TEST(Utf8, LossyOutputIsAlwaysValid) {
  // The fixed seed makes each run use the same strings, so a failure can be repeated.
  std::mt19937 rng(7);
  // The pool holds bytes at the edges of the ranges, such as 8f and 90 or 9f and a0, where the
  // rule for the second byte changes with the lead byte. Uniformly random bytes would seldom form
  // such near misses.
  const unsigned char pool[] = {'a',  0x80, 0x8f, 0x90, 0x9f, 0xa0, 0xbf, 0xc0, 0xc2, 0xdf,
                                0xe0, 0xe1, 0xed, 0xef, 0xf0, 0xf1, 0xf4, 0xf5, 0xff};
  for (int i = 0; i < 20000; ++i) {
    std::string s(rng() % 12, '\0');
    for (auto& ch : s) ch = char(pool[rng() % sizeof pool]);
    std::string out = text::lossy_utf8(s);
    ASSERT_TRUE(text::is_valid_utf8(out)) << testing::PrintToString(s);
    // Decoding the output again must change nothing, since U+FFFD is itself valid text.
    ASSERT_EQ(text::lossy_utf8(out), out);
    ASSERT_EQ(text::scalar_count(s), text::scalar_count(out));
    ASSERT_EQ(text::is_valid_utf8(s), out == s);
  }
}

// Long ASCII runs are checked many bytes a step, the last ones overlapping: a bad or multi-byte sequence is
// found wherever it sits, in texts of lengths around those steps.
TEST(Utf8, FirstInvalidIsFoundAtEveryOffsetOfALongRun) {
  for (std::size_t len : {7u, 8u, 31u, 32u, 33u, 63u, 64u, 65u, 100u})
    for (std::size_t at = 0; at < len; ++at) {
      std::string s(len, 'a');
      s[at] = '\xff';
      EXPECT_EQ(text::first_invalid_utf8(s), at) << len;
      // One byte becomes two, so the string is now len + 1 bytes long but still has len scalars,
      // which the count below relies on.
      s.replace(at, 1, "\xc3\xa9");
      EXPECT_EQ(text::first_invalid_utf8(s), std::string_view::npos) << len << " " << at;
      EXPECT_EQ(text::scalar_count(s), len) << len << " " << at;
      // Leaves only the lead byte, which is then followed by an a or, at the last offset, by the
      // end of the text. Either way the reported position is that of the lead byte.
      s.replace(at, 2, "\xc3");
      EXPECT_EQ(text::first_invalid_utf8(s), at) << len;
    }
}

TEST(Utf8, ScalarCount) {
  const std::pair<std::string, size_t> cases[] = {
      {"", 0},
      {"abc", 3},
      {"h\xc3\xa9llo", 5},
      {"\xe2\x82\xac\xf0\x9d\x84\x9e", 2},
      {"a\xf0\x9f\x98\x80"
       "bcdefghijk",
       12},
  };
  for (const auto& [s, n] : cases) EXPECT_EQ(text::scalar_count(s), n) << s;
}

TEST(Utf8, CutAtBoundary) {
  const std::string s = "a\xc3\xa9\xe2\x82\xac\xf0\x9d\x84\x9e"
                        "b";  // a é € 𝄞 b: 1+2+3+4+1 bytes
  // Indexed by the byte limit. Characters start at 0, 1, 3, 6 and 10, so a limit of 5 falls inside
  // the euro sign and backs up to 3. The last entry is a limit past the 11 bytes of the text,
  // which is then returned whole.
  const size_t expected[] = {0, 1, 1, 3, 3, 3, 6, 6, 6, 6, 10, 11, 11};
  for (size_t max = 0; max < std::size(expected); ++max) {
    EXPECT_EQ(text::cut_at_boundary(s, max), s.substr(0, expected[max])) << "max " << max;
  }
  // Invalid input is cut where a lossy decoder would see a boundary.
  EXPECT_EQ(text::cut_at_boundary("\x80\x80\x80\x80\x80", 3), "\x80\x80\x80");
  EXPECT_EQ(text::cut_at_boundary("a\xe2\x82"
                                  "bc",
                                  2),
            "a");  // "\xe2\x82" is one invalid unit
  EXPECT_EQ(text::cut_at_boundary("a\xe2\x82", 2), "a");
  // Here 80 may not follow f0, so every byte is its own unit and the cut after two bytes needs no
  // step back.
  EXPECT_EQ(text::cut_at_boundary("\xf0\x80\x80\x80", 2), "\xf0\x80");
}

}  // namespace
