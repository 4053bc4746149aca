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

  // The bytes of the literal `fixed` come next. Compared eight bytes at a time, unrolled for its length; a
  // length that is not a multiple of eight ends with eight bytes that overlap the ones before (four and
  // four for a literal of four to seven bytes).
  template <std::size_t N>
  [[gnu::always_inline]] bool lit(const char (&fixed)[N]) {
    constexpr std::size_t n = N - 1;
    if (s_.size() - i_ < n) return false;
    const char* p = s_.data() + i_;
    if constexpr (n >= 8) {
      for (std::size_t k = 0; k + 8 <= n; k += 8)
        if (!same<std::uint64_t>(p + k, fixed + k)) return false;
      if constexpr (n % 8 != 0)
        if (!same<std::uint64_t>(p + n - 8, fixed + n - 8)) return false;
    } else if constexpr (n >= 4) {
      if (!same<std::uint32_t>(p, fixed) || !same<std::uint32_t>(p + n - 4, fixed + n - 4)) return false;
    } else {
      for (std::size_t k = 0; k < n; ++k)
        if (p[k] != fixed[k]) return false;
    }
    i_ += n;
    return true;
  }

  // The rest of a string made of printable ASCII only (no escape): its contents, a view into the text.
  [[gnu::always_inline]] bool plain(std::string_view& out) {
    const auto* u = reinterpret_cast<const unsigned char*>(s_.data());
    const std::size_t k = detail::string_stop(u, i_, s_.size());
    if (k >= s_.size() || u[k] != '"') return false;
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

  // Nothing is left but white space.
  bool end() {
    while (i_ < s_.size() && detail::is_ws(s_[i_])) ++i_;
    return i_ == s_.size();
  }

 private:
  template <class Word>
  static bool same(const char* a, const char* b) {
    Word x, y;
    std::memcpy(&x, a, sizeof x);
    std::memcpy(&y, b, sizeof y);
    return x == y;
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
