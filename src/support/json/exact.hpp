#pragma once
// Reading a message that is laid out exactly as its writer always lays it out: fixed text (braces, keys,
// known values) between the strings and numbers taken from it, each checked in one pass with no tree, no
// record and no copy of what is skipped. Anything laid out another way (members reordered, added or missing,
// white space, another number form) is refused, never failed: the caller then reads the text the general
// way, which gives the same answer for every text read here.
//
//   json::ExactReader r(line);
//   std::string_view id;
//   std::string delta;
//   bool ok = r.lit(R"({"id":")") && r.plain(id) && r.lit(R"(,"delta":")") && r.text(delta) && r.lit("}") && r.end();
//
// The fixed text given to lit() must itself be JSON's: a string's opening quote is given there, and plain()
// or text() read the rest of that string up to and with its closing quote.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "support/json/sources.hpp"

namespace qz::json {

class ExactReader {
 public:
  explicit ExactReader(std::string_view text) : s_(text) {}

  // The bytes of the literal `fixed` come next. Their differences from the text are gathered (XOR, OR) and
  // tested once: sixteen bytes at a time with SSE2, else eight, unrolled for its length; a length that is not
  // a multiple of the word ends with a word that overlaps the one before (four and four for four to seven
  // bytes).
  template <std::size_t N>
  [[gnu::always_inline]] bool lit(const char (&fixed)[N]) {
    constexpr std::size_t n = N - 1;
    if (s_.size() - i_ < n) return false;
    if (!same_bytes<n>(s_.data() + i_, fixed)) return false;
    i_ += n;
    return true;
  }

  // The rest of a string made of printable ASCII only (no escape): its contents, a view into the text.
  [[gnu::always_inline]] bool plain(std::string_view& out) {
    const auto* u = reinterpret_cast<const unsigned char*>(s_.data());
    const std::size_t n = s_.size();
    std::size_t k = i_;
#if defined(__x86_64__)
    // Such strings are mostly ids, which end within their first sixteen bytes.
    unsigned m = 0;
    if (k + 16 <= n && (m = detail::string_stops16(u + k)) != 0) [[likely]] {
      k += static_cast<std::size_t>(__builtin_ctz(m));
    } else
#endif
    {
      k = detail::string_stop(u, k, n);
      if (k >= n) return false;
    }
    if (u[k] != '"') return false;
    out = std::string_view(s_.data() + i_, k - i_);
    i_ = k + 1;
    return true;
  }

  // The rest of any string, decoded as the general reader decodes it; a string it refuses is refused here.
  bool text(std::string& out) {
    std::string_view v;
    if (!text(v, out)) return false;
    if (v.data() != out.data()) out.assign(v);  // not decoded into `out`: a view into the text
    return true;
  }

  // text() that copies nothing when the string needs no decoding: `out` views it in the text, or else
  // `scratch`, where it was decoded.
  [[gnu::always_inline]] bool text(std::string_view& out, std::string& scratch) {
    const auto* u = reinterpret_cast<const unsigned char*>(s_.data());
    const std::size_t k = detail::string_stop(u, i_, s_.size());
    if (k < s_.size() && u[k] == '"') {
      out = std::string_view(s_.data() + i_, k - i_);
      i_ = k + 1;
      return true;
    }
    if (!text_rest(scratch)) return false;
    out = scratch;
    return true;
  }

  // A whole number as JSON writes one (-?(0|[1-9][0-9]*)), no fraction or exponent, of at most 19 digits
  // (longer ones the general reader takes as floats, and refuses past their range); its value is not needed.
  bool integer() { return whole(i_ < s_.size() && s_[i_] == '-' ? i_ + 1 : i_, nullptr); }

  // A whole number of at most 19 digits without a sign, and its value (19 digits always fit).
  bool count(std::uint64_t& out) { return whole(i_, &out); }

  // Any one value inside `enclosing` open arrays and objects, checked as the general reader checks it (its
  // nesting limit included) and skipped.
  bool value(int enclosing);

  // A string whose text is the writer's own form (written.hpp), from its opening quote: `out` views it,
  // quotes and escapes included, to be passed on as it stands. Any other string is refused.
  bool written_string(std::string_view& out);

  // Where the next byte is read.
  std::size_t offset() const { return i_; }

  // Nothing is left but white space.
  bool end() {
    while (i_ < s_.size() && detail::is_ws(s_[i_])) ++i_;
    return i_ == s_.size();
  }

 private:
  template <class Word>
  [[gnu::always_inline]] static Word word(const char* a) {
    Word x;
    std::memcpy(&x, a, sizeof x);
    return x;
  }

  // The differences of the `n` bytes (a multiple of the word) at `a` and at `b`, gathered: unrolled.
  template <std::size_t n>
  [[gnu::always_inline]] static std::uint64_t diff8(const char* a, const char* b) {
    const std::uint64_t d = word<std::uint64_t>(a) ^ word<std::uint64_t>(b);
    if constexpr (n > 8) return d | diff8<n - 8>(a + 8, b + 8);
    else return d;
  }
#if defined(__x86_64__)
  template <std::size_t n>
  [[gnu::always_inline]] static __m128i diff16(const char* a, const char* b) {
    const __m128i d = _mm_xor_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(a)),
                                    _mm_loadu_si128(reinterpret_cast<const __m128i*>(b)));
    if constexpr (n > 16) return _mm_or_si128(d, diff16<n - 16>(a + 16, b + 16));
    else return d;
  }
#endif

  // The `n` bytes at `a` and at `b` are the same.
  template <std::size_t n>
  [[gnu::always_inline]] static bool same_bytes(const char* a, const char* b) {
#if defined(__x86_64__)
    if constexpr (n >= 16) {
      __m128i d = diff16<n / 16 * 16>(a, b);
      if constexpr (n % 16 != 0) d = _mm_or_si128(d, diff16<16>(a + n - 16, b + n - 16));
      return _mm_movemask_epi8(_mm_cmpeq_epi8(d, _mm_setzero_si128())) == 0xFFFF;
    } else
#endif
        if constexpr (n >= 8) {
      std::uint64_t d = diff8<n / 8 * 8>(a, b);
      if constexpr (n % 8 != 0) d |= diff8<8>(a + n - 8, b + n - 8);
      return d == 0;
    } else if constexpr (n >= 4) {
      return ((word<std::uint32_t>(a) ^ word<std::uint32_t>(b)) |
              (word<std::uint32_t>(a + n - 4) ^ word<std::uint32_t>(b + n - 4))) == 0;
    } else {
      for (std::size_t k = 0; k < n; ++k)
        if (a[k] != b[k]) return false;
      return true;
    }
  }

  // The digits from `first` as integer() reads them, and their value when `out` is given.
  bool whole(std::size_t first, std::uint64_t* out) {
    std::size_t k = first;
    // Eight digits at a time: every byte 0x30-0x39. A byte above 0xF9 may carry into the next one, but it
    // already fails the first test.
    constexpr std::uint64_t kHigh = 0xF0F0F0F0F0F0F0F0ULL, kZeros = 0x3030303030303030ULL;
    while (k + 8 <= s_.size()) {
      std::uint64_t w;
      std::memcpy(&w, s_.data() + k, 8);
      if ((w & kHigh) != kZeros || ((w + 0x0606060606060606ULL) & kHigh) != kZeros) break;
      k += 8;
    }
    while (k < s_.size() && s_[k] >= '0' && s_[k] <= '9') ++k;
    if (k == first || k - first > 19 || (s_[first] == '0' && k - first > 1)) return false;
    if (k < s_.size() && (s_[k] == '.' || s_[k] == 'e' || s_[k] == 'E')) return false;
    if (out != nullptr) {
      std::uint64_t v = 0;
      for (std::size_t d = first; d < k; ++d) v = v * 10 + static_cast<unsigned>(s_[d] - '0');
      *out = v;
    }
    i_ = k;
    return true;
  }

  // A string with escapes or non-ASCII bytes: read by the general reader from its opening quote.
  bool text_rest(std::string& out);

  std::string_view s_;
  std::size_t i_ = 0;
};

}  // namespace qz::json
