#include "support/json/written.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "support/json/float_text.hpp"
#include "support/json/sources.hpp"
#include "support/text.hpp"

namespace qz::json {

namespace {

// One key of an object still open, with a word made of its length and first bytes: most keys of an
// object already differ there.
struct Key {
  std::uint64_t word;
  std::string_view text;
};

std::uint64_t key_word(std::string_view k) {
  std::uint64_t w = 0;
  std::memcpy(&w, k.data(), std::min<std::size_t>(k.size(), 7));
  return (w << 8) ^ k.size();
}

// The most keys of one object that are compared pair by pair.
constexpr std::size_t kMaxKeys = 64;

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// One pass over the text, answering false at the first byte the writer would not have written there. A
// key's bytes stand for its value: in the writer's form every string has one spelling, so two keys are the
// same exactly when their bytes are.
class Check {
 public:
  Check(std::string_view text, std::size_t at, int max_depth, std::string_view key, std::vector<Key>& keys)
      : s_(text),
        u_(reinterpret_cast<const unsigned char*>(text.data())),
        n_(text.size()),
        i_(at),
        max_depth_(max_depth),
        key_(key),
        keys_(keys) {}

  bool value(int depth) {
    if (i_ >= n_) return false;
    switch (s_[i_]) {
      case '{': return object(depth + 1);
      case '[': return array(depth + 1);
      case '"': return string();
      case 't': return literal("true");
      case 'f': return literal("false");
      case 'n': return literal("null");
      default: return number();
    }
  }
  std::size_t offset() const { return i_; }
  // A string alone, at its opening quote.
  bool string_value() { return i_ < n_ && s_[i_] == '"' && string(); }
  const std::optional<std::uint64_t>& member() const { return member_; }

 private:
  bool object(int depth) {
    if (depth >= max_depth_) return false;
    ++i_;
    if (i_ < n_ && s_[i_] == '}') {
      ++i_;
      return true;
    }
    const std::size_t base = keys_.size();
    for (;;) {
      if (i_ >= n_ || s_[i_] != '"') return false;
      const std::size_t key_start = i_ + 1;
      if (!string()) return false;
      const std::string_view k(s_.data() + key_start, i_ - 1 - key_start);
      // A larger object is left to the parser: comparing its keys pair by pair grows with their square.
      if (keys_.size() - base >= kMaxKeys) return false;
      const std::uint64_t word = key_word(k);
      for (std::size_t j = base; j < keys_.size(); ++j)
        if (keys_[j].word == word && keys_[j].text == k) return false;
      keys_.push_back({word, k});
      if (i_ >= n_ || s_[i_] != ':') return false;
      ++i_;
      const std::size_t value_start = i_;
      if (!value(depth)) return false;
      if (depth == 1 && !key_.empty() && k == key_ && uint_at_ == value_start) member_ = uint_;
      if (i_ >= n_) return false;
      if (s_[i_] == ',') {
        ++i_;
        continue;
      }
      if (s_[i_] != '}') return false;
      ++i_;
      keys_.resize(base);
      return true;
    }
  }

  bool array(int depth) {
    if (depth >= max_depth_) return false;
    ++i_;
    if (i_ < n_ && s_[i_] == ']') {
      ++i_;
      return true;
    }
    for (;;) {
      if (!value(depth)) return false;
      if (i_ >= n_) return false;
      if (s_[i_] == ',') {
        ++i_;
        continue;
      }
      if (s_[i_] != ']') return false;
      ++i_;
      return true;
    }
  }

  // At the opening quote. Plain bytes go sixteen at a time; the rest must be what the writer writes: UTF-8
  // as it is, the short escapes, and \u00xx (lower-case) for the other control characters.
  bool string() {
    std::size_t k = i_ + 1;
    for (;;) {
      k = detail::string_stop(u_, k, n_);
      if (k >= n_) return false;
      const unsigned char c = u_[k];
      if (c == '"') {
        i_ = k + 1;
        return true;
      }
      if (c >= 0x80) {
        const std::size_t len = text::utf8_sequence_at(s_, k);
        if (len == 0) return false;
        k += len;
        continue;
      }
      if (c < 0x20 || k + 1 >= n_) return false;
      switch (s_[k + 1]) {
        case '"':
        case '\\':
        case 'b':
        case 'f':
        case 'n':
        case 'r':
        case 't': k += 2; continue;
        case 'u': {
          if (k + 6 > n_ || s_[k + 2] != '0' || s_[k + 3] != '0') return false;
          const char hi = s_[k + 4], lo = s_[k + 5];
          if (hi != '0' && hi != '1') return false;
          int low = -1;
          if (is_digit(lo)) low = lo - '0';
          else if (lo >= 'a' && lo <= 'f') low = lo - 'a' + 10;
          if (low < 0) return false;
          const int ch = (hi - '0') * 16 + low;
          if (ch == '\b' || ch == '\f' || ch == '\n' || ch == '\r' || ch == '\t') return false;
          k += 6;
          continue;
        }
        default: return false;
      }
    }
  }

  bool literal(std::string_view lit) {
    if (n_ - i_ < lit.size() || s_.compare(i_, lit.size(), lit) != 0) return false;
    i_ += lit.size();
    return true;
  }

  // Integers as the parser keeps them (unsigned within 64 bits, negative down to -2^63, no "-0") in their
  // one decimal form; other numbers only when they are the shortest form of their double, as written.
  bool number() {
    const std::size_t b = i_;
    std::size_t p = i_;
    const bool neg = s_[p] == '-';
    if (neg) ++p;
    if (p >= n_) return false;
    const std::size_t digits = p;
    if (s_[p] == '0') {
      ++p;
    } else if (s_[p] >= '1' && s_[p] <= '9') {
      while (p < n_ && is_digit(s_[p])) ++p;
    } else {
      return false;
    }
    bool is_float = false;
    if (p < n_ && s_[p] == '.') {
      is_float = true;
      ++p;
      if (p >= n_ || !is_digit(s_[p])) return false;
      while (p < n_ && is_digit(s_[p])) ++p;
    }
    if (p < n_ && (s_[p] == 'e' || s_[p] == 'E')) {
      is_float = true;
      ++p;
      if (p < n_ && (s_[p] == '+' || s_[p] == '-')) ++p;
      if (p >= n_ || !is_digit(s_[p])) return false;
      while (p < n_ && is_digit(s_[p])) ++p;
    }
    const char* first = s_.data() + b;
    const char* last = s_.data() + p;
    if (!is_float) {
      std::uint64_t v = 0;
      auto [q, ec] = std::from_chars(s_.data() + digits, last, v);
      if (ec != std::errc() || q != last) return false;
      if (neg && (v == 0 || v > (std::uint64_t{1} << 63))) return false;
      if (!neg) {
        uint_ = v;
        uint_at_ = b;
      }
      i_ = p;
      return true;
    }
    double f = 0;
    auto [q, ec] = std::from_chars(first, last, f);
    if (ec != std::errc() || q != last || !std::isfinite(f)) return false;
    char buf[32];
    const char* end = detail::write_float(buf, f);
    if (std::string_view(buf, static_cast<std::size_t>(end - buf)) != std::string_view(first, p - b)) return false;
    i_ = p;
    return true;
  }

  std::string_view s_;
  const unsigned char* u_;
  std::size_t n_;
  std::size_t i_;
  int max_depth_;
  std::string_view key_;
  std::vector<Key>& keys_;  // of the objects open now, outermost first
  std::optional<std::uint64_t> member_;
  std::uint64_t uint_ = 0;  // the last unsigned integer read, and where it started
  std::size_t uint_at_ = SIZE_MAX;
};

}  // namespace

std::optional<WrittenValue> written_value(std::string_view text, std::size_t start, int max_depth,
                                          std::string_view key) {
  // Reused from call to call: a page checks thousands of lines.
  thread_local std::vector<Key> keys;
  keys.clear();
  Check check(text, start, max_depth, key, keys);
  if (!check.value(0)) return std::nullopt;
  return WrittenValue{check.offset(), check.member()};
}

std::optional<std::size_t> written_string(std::string_view text, std::size_t start) {
  // A string holds no keys: none are kept.
  std::vector<Key> none;
  Check check(text, start, 1, {}, none);
  if (!check.string_value()) return std::nullopt;
  return check.offset();
}

}  // namespace qz::json
