#pragma once
// Small text and id helpers shared by every layer.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "support/error.hpp"

namespace qz::text {

// Readies libsodium, once, before anything of it is used. None of its functions may run after it failed to
// start, and its callers (the generator, a derived key, a signature) have no room for an error: the process
// stops with a message.
void require_sodium();

// Randomness comes from libsodium's generator.
// A random version-4 UUID, hyphenated lower case ("xxxxxxxx-xxxx-4xxx-yxxx-xxxxxxxxxxxx"), or as 32 hex digits.
std::string uuid_v4();
std::string uuid_v4_simple();
bool is_uuid(std::string_view s);  // hyphenated, either case

// 32 random bytes as 64 lower-case hex digits.
std::string random_token_hex();

std::string hex_encode(std::span<const std::uint8_t> bytes);
std::string hex_encode(std::string_view bytes);
std::optional<std::vector<std::uint8_t>> hex_decode(std::string_view hex);  // either case, even length
// Every byte as %XX (upper-case hex) except ASCII letters and digits, "-", ".", "_", "~" and those in `keep`.
std::string percent_encode(std::string_view bytes, std::string_view keep = {});

// Strict base64: standard or URL-safe alphabet, padded or not. Decoding refuses characters outside the
// alphabet, misplaced or missing padding (when padded), and non-zero trailing bits.
enum class B64 { standard, standard_nopad, url, url_nopad };
std::string base64_encode(std::span<const std::uint8_t> bytes, B64 kind = B64::standard);
std::string base64_encode(std::string_view bytes, B64 kind = B64::standard);
std::optional<std::vector<std::uint8_t>> base64_decode(std::string_view text, B64 kind = B64::standard);

// Trims the Unicode White_Space code points from both ends (or one end): U+0009..U+000D, U+0020, U+0085,
// U+00A0, U+1680, U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000. Bytes that are not valid UTF-8
// are never trimmed.
std::string_view trim(std::string_view s);
std::string_view trim_start(std::string_view s);
std::string_view trim_end(std::string_view s);
bool is_white_space(char32_t c);
// The pieces between runs of White_Space (as trim counts it), empty pieces dropped.
std::vector<std::string> split_white_space(std::string_view s);
// Whether any code point of `s` is White_Space (as trim counts it).
bool has_white_space(std::string_view s);
// Every piece between the separators, empty ones included ("a,,b" gives three).
std::vector<std::string_view> split(std::string_view s, char sep);

// A-Z mapped to a-z, every other byte kept.
std::string ascii_lower(std::string_view s);

bool is_valid_utf8(std::string_view s);
// Index of the first byte that does not start a well-formed UTF-8 sequence, or npos.
std::size_t first_invalid_utf8(std::string_view s);
// The character at s[i] (i < s.size()): its scalar value and length. An ill-formed sequence takes its
// maximal subpart (at least one byte, as U+FFFD replacement counts it) and reads as U+FFFD.
struct Utf8Char {
  char32_t cp;
  std::size_t len;
  bool valid;
};
Utf8Char decode_utf8(std::string_view s, std::size_t i);
// Length of the well-formed UTF-8 sequence starting at s[i] (1 for ASCII), 0 when none starts there.
std::size_t utf8_sequence_at(std::string_view s, std::size_t i);
// Appends the UTF-8 encoding of a scalar value.
void append_utf8(std::string& out, char32_t cp);
// Number of Unicode scalar values; in invalid input each maximal invalid subsequence counts as one (as
// its U+FFFD would in lossy_utf8).
std::size_t scalar_count(std::string_view s);
// The longest prefix of at most max_bytes bytes that does not split a UTF-8 sequence (nor a maximal
// invalid subsequence).
std::string_view cut_at_boundary(std::string_view s, std::size_t max_bytes);
// Decodes bytes as UTF-8, replacing each maximal invalid subsequence with U+FFFD.
std::string lossy_utf8(std::string_view bytes);

}  // namespace qz::text
