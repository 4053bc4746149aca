#pragma once
// The three concrete sources. Only the top-level read functions and the tagged-record reader need these.

#if defined(__x86_64__)
#include <emmintrin.h>
#endif

#include <array>
#include <cstring>
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "support/json/source.hpp"

namespace qz::json {

namespace detail {

// 1 for bytes that end a fast run inside a string: quote, backslash, control characters, non-ASCII.
inline constexpr auto kStringStop = [] {
  std::array<std::uint8_t, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[c] = 1;
  t['"'] = 1;
  t['\\'] = 1;
  for (int c = 0x80; c < 0x100; ++c) t[c] = 1;
  return t;
}();

// Most bytes looked at are no white space: one compare rejects them.
inline bool is_ws(char c) {
  return static_cast<unsigned char>(c) <= ' ' && (c == ' ' || c == '\t' || c == '\n' || c == '\r');
}

#if defined(__x86_64__)
// The bytes of the sixteen at `at` that kStringStop marks, one bit each.
[[gnu::always_inline]] inline unsigned string_stops16(const unsigned char* at) {
  const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
  // Signed: bytes from 0x80 count as below 0x20, so one compare finds control and non-ASCII bytes.
  const __m128i stop =
      _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('"')), _mm_cmpeq_epi8(v, _mm_set1_epi8('\\'))),
                   _mm_cmplt_epi8(v, _mm_set1_epi8(0x20)));
  return static_cast<unsigned>(_mm_movemask_epi8(stop));
}
#endif

// The first byte at or after `k` that kStringStop marks, or `n`. Most string bytes are plain: sixteen at a
// time (SSE2 is part of every x86-64 processor). The last few bytes of a text of sixteen or more are read
// as the text's last sixteen, the bits before `k` dropped: a string at a message's end is common.
[[gnu::always_inline]] inline std::size_t string_stop(const unsigned char* u, std::size_t k, std::size_t n) {
#if defined(__x86_64__)
  for (; k + 16 <= n; k += 16)
    if (const unsigned m = string_stops16(u + k)) return k + static_cast<std::size_t>(__builtin_ctz(m));
  if (k < n && n >= 16) {
    const unsigned m = string_stops16(u + n - 16) >> (k - (n - 16));
    return m != 0 ? k + static_cast<std::size_t>(__builtin_ctz(m)) : n;
  }
#endif
  while (k < n && !kStringStop[u[k]]) ++k;
  return k;
}

// Whether two short texts (keys, kind names) are equal, compared inline: a call to memcmp costs more than
// the compare for texts of a few bytes. Up to sixteen bytes are read as two words that may overlap.
[[gnu::always_inline]] inline bool same(std::string_view a, std::string_view b) {
  const std::size_t n = a.size();
  if (n != b.size()) return false;
  const char* x = a.data();
  const char* y = b.data();
  auto word8 = [](const char* p) {
    std::uint64_t w;
    std::memcpy(&w, p, 8);
    return w;
  };
  auto word4 = [](const char* p) {
    std::uint32_t w;
    std::memcpy(&w, p, 4);
    return w;
  };
  if (n >= 8) {
    if (n > 16) return std::memcmp(x, y, n) == 0;
    return word8(x) == word8(y) && word8(x + n - 8) == word8(y + n - 8);
  }
  if (n >= 4) return word4(x) == word4(y) && word4(x + n - 4) == word4(y + n - 4);
  for (std::size_t i = 0; i < n; ++i)
    if (x[i] != y[i]) return false;
  return true;
}

}  // namespace detail

// The reader of whole texts in memory. Its common steps are defined here, so that a reader written against
// this final class (read_value with a TextSource) runs them inline; failures and rare cases stay out of line.
class TextSource final : public Source {
 public:
  // Reads from `start`; positions count from the start of `text`. Opening level `max_depth` fails.
  explicit TextSource(std::string_view text, std::size_t start = 0, int max_depth = kMaxDepth)
      : Source(max_depth), s_(text), i_(start) {}

  Input input() const override { return Input::text; }
  // Inline where it is cheap (a second look, the next byte plain); the rest out of line.
  [[gnu::always_inline]] Tok peek() override {
    if (num_ready_) return num_kind_;
    // A reader looks at most values twice (to choose, then to take): the second look is answered here. The
    // kind at a position of the text never changes, and every step moves the position.
    if (i_ + 1 == peeked_at_ && !pending_colon_) return peeked_;
    return peek_ahead();
  }
  [[gnu::noinline]] Tok peek_ahead() {
    skip_ws();
    if (pending_colon_) colon();
    if (i_ >= s_.size()) syntax("EOF while parsing a value");
    switch (s_[i_]) {
      case 'n': return seen(Tok::null);
      case 't':
      case 'f': return seen(Tok::boolean);
      case '"': return seen(Tok::string);
      case '[': return seen(Tok::array);
      case '{': return seen(Tok::object);
      case '-':
      case '0':
      case '1':
      case '2':
      case '3':
      case '4':
      case '5':
      case '6':
      case '7':
      case '8':
      case '9': lex_number(); return num_kind_;
      default: syntax("expected value");
    }
  }
  void take_null() override {
    peek();
    expect_literal("null");
  }
  bool take_bool() override {
    peek();
    if (s_[i_] == 't') {
      expect_literal("true");
      return true;
    }
    expect_literal("false");
    return false;
  }
  std::uint64_t take_uint() override {
    peek();
    num_ready_ = false;
    return nu_;
  }
  std::int64_t take_neg() override {
    peek();
    num_ready_ = false;
    return ni_;
  }
  double take_float() override {
    Tok k = peek();
    num_ready_ = false;
    if (k == Tok::uint) return static_cast<double>(nu_);
    if (k == Tok::neg) return static_cast<double>(ni_);
    return nf_;
  }
  std::string_view take_string() override {
    peek();
    return lex_string();
  }
  std::string take_string_owned() override {
    peek();
    std::string_view v = lex_string();
    if (!scratch_used_) return std::string(v);
    // The unescaped text is handed over whole instead of copied again.
    std::string out = std::move(scratch_);
    scratch_ = std::string();
    return out;
  }
  std::optional<std::size_t> begin_array() override {
    peek();
    open();
    return std::nullopt;
  }
  bool next_element() override { return next_member(']', "EOF while parsing a list", "expected `,` or `]`"); }
  std::optional<std::size_t> begin_object() override {
    peek();
    open();
    return std::nullopt;
  }
  std::optional<std::string_view> next_key() override {
    if (!next_member('}', "EOF while parsing an object", "expected `,` or `}`")) return std::nullopt;
    if (i_ >= s_.size()) syntax("EOF while parsing an object");
    if (s_[i_] != '"') {
      ++i_;
      syntax("key must be a string");
    }
    std::string_view key = lex_string();
    pending_colon_ = true;
    return key;
  }
  void skip() override;
  std::string position() const override;

  // Starts over on `text` from its beginning, keeping the buffers grown so far (for a reader of many lines).
  void reset(std::string_view text) {
    s_ = text;
    i_ = 0;
    peeked_at_ = 0;
    depth_ = 0;
    pending_colon_ = false;
    first_ = false;
    scratch_used_ = false;
    num_ready_ = false;
  }

  // Skips white space; true when nothing but white space is left.
  bool at_end() {
    skip_ws();
    return i_ >= s_.size();
  }
  std::size_t offset() const { return i_; }
  std::string_view text() const { return s_; }

  // The start of the array or object peeked at, to read it again from there after an attempt that failed.
  struct Mark {
    std::size_t at;
    int depth;
  };
  Mark mark() {
    peek();
    return Mark{i_, depth_};
  }
  void rewind(Mark m) {
    i_ = m.at;
    depth_ = m.depth;
    // A mark stands at a value: inside a container, one of its members was begun already.
    first_ = false;
    pending_colon_ = false;
    scratch_used_ = false;
    num_ready_ = false;
  }

 private:
  [[noreturn, gnu::cold, gnu::noinline]] void syntax(const char* what) const;
  Tok seen(Tok kind) {
    peeked_at_ = i_ + 1;
    peeked_ = kind;
    return kind;
  }
  void skip_ws() {
    while (i_ < s_.size() && detail::is_ws(s_[i_])) ++i_;
  }
  // The `:` after a key, and the white space around it.
  void colon() {
    if (i_ >= s_.size()) syntax("EOF while parsing an object");
    if (s_[i_] != ':') syntax("expected `:`");
    ++i_;
    pending_colon_ = false;
    skip_ws();
  }
  void lex_number();
  void expect_literal(std::string_view lit) {
    if (s_.size() - i_ < lit.size() || !detail::same(std::string_view(s_.data() + i_, lit.size()), lit))
      literal_mismatch(lit);
    i_ += lit.size();
  }
  [[noreturn]] void literal_mismatch(std::string_view lit);
  // i_ at the opening quote. A string without escapes or non-ASCII bytes is read here; the rest out of line.
  std::string_view lex_string() {
    const auto* u = reinterpret_cast<const unsigned char*>(s_.data());
    const std::size_t start = ++i_;
    const std::size_t k = detail::string_stop(u, start, s_.size());
    scratch_used_ = false;
    if (k < s_.size() && u[k] == '"') {
      i_ = k + 1;
      return std::string_view(s_.data() + start, k - start);
    }
    return lex_string_rest(start, k);
  }
  // The string that started at `start` from its first byte at `k` that needs a closer look.
  std::string_view lex_string_rest(std::size_t start, std::size_t k);
  void open() {
    ++i_;
    if (++depth_ >= max_depth_) syntax("recursion limit exceeded");
    first_ = true;
  }
  // Back in the enclosing container, which holds at least the member just closed.
  void close() {
    ++i_;
    --depth_;
    first_ = false;
  }
  // Steps to the next member of the open array or object; false once `closing` ends it.
  bool next_member(char closing, const char* eof, const char* expected) {
    skip_ws();
    if (i_ >= s_.size()) syntax(eof);
    if (s_[i_] == closing) {
      close();
      return false;
    }
    if (!first_) {
      if (s_[i_] != ',') {
        ++i_;
        syntax(expected);
      }
      ++i_;
      skip_ws();
      if (i_ < s_.size() && s_[i_] == closing) {
        ++i_;
        syntax("trailing comma");
      }
    }
    first_ = false;
    return true;
  }

  std::string_view s_;
  std::size_t i_ = 0;
  int depth_ = 0;
  bool pending_colon_ = false;
  // Nothing read yet in the innermost open container. One flag does for every level: a container that
  // closes leaves its parent with a member read, and a parent's flag is never looked at before that.
  bool first_ = false;
  std::string scratch_;
  bool scratch_used_ = false;  // the last string was unescaped into scratch_
  // The kind peek() found last and where (plus one; 0 for none).
  std::size_t peeked_at_ = 0;
  Tok peeked_ = Tok::null;
  // A number lexed by peek(), waiting to be taken.
  bool num_ready_ = false;
  Tok num_kind_ = Tok::null;
  std::uint64_t nu_ = 0;
  std::int64_t ni_ = 0;
  double nf_ = 0;
};

// A tree may hold a value as its JSON text (kept_text, json/shape.hpp): such a value is read from its text, as
// its tree would be read (sizes of its arrays and objects aside, which are not known, but for the length of
// an array kept whole).
class TreeSource final : public Source {
 public:
  explicit TreeSource(const Value& root) : cur_(&root) {}
  ~TreeSource() override;

  Input input() const override { return Input::tree; }
  Tok peek() override;
  void take_null() override;
  bool take_bool() override;
  std::uint64_t take_uint() override;
  std::int64_t take_neg() override;
  double take_float() override;
  std::string_view take_string() override;
  std::optional<std::size_t> begin_array() override;
  bool next_element() override;
  std::optional<std::size_t> begin_object() override;
  std::optional<std::string_view> next_key() override;
  void skip() override;
  Value take_value() override;
  std::string position() const override { return {}; }

 private:
  struct Frame {
    Value::const_iterator it, end;
  };
  // Whether the next value is read from kept text: entering it when it starts at `cur_`.
  bool in_text();
  // A value of the kept text was read: the text is done with once it was its outermost one.
  void text_value_read() {
    if (text_depth_ == 0) text_open_ = false;
  }
  // One value taken from the kept text by `take`.
  template <class F>
  auto read_in_text(F take) {
    auto v = take(*text_);
    text_value_read();
    return v;
  }
  void open_in_text();
  bool closed_in_text(bool more) {
    if (!more && --text_depth_ == 0) text_open_ = false;
    return more;
  }

  const Value* cur_;
  std::vector<Frame> frames_;
  std::unique_ptr<TextSource> text_;
  bool text_open_ = false;
  std::size_t text_depth_ = 0;                // arrays and objects of the kept text open now
  std::optional<std::size_t> text_elements_;  // the kept text's length, when it is an array
};

// `text`, the JSON text of one value, kept in a tree in place of the value's tree; an array's with its
// `elements`.
Value kept_text(std::vector<std::uint8_t> text, std::optional<std::size_t> elements = std::nullopt);
bool is_kept_text(const Value& v);

class ContentSource final : public Source {
 public:
  // `parent` (may be null) supplies the position of failures: where the buffered record's text ended.
  // `parent` also sets the nesting limit: content taken from a text keeps the limit the text was read with.
  ContentSource(Content& root, const Source* parent)
      : Source(parent ? parent->max_depth() : kMaxDepth), cur_(&root), parent_(parent) {}

  Input input() const override { return Input::content; }
  Tok peek() override { return cur_->kind; }
  void take_null() override { cur_ = nullptr; }
  bool take_bool() override { return std::exchange(cur_, nullptr)->boolean; }
  std::uint64_t take_uint() override { return std::exchange(cur_, nullptr)->u; }
  std::int64_t take_neg() override { return std::exchange(cur_, nullptr)->i; }
  double take_float() override;
  std::string_view take_string() override { return std::exchange(cur_, nullptr)->str; }
  std::string take_string_owned() override { return std::move(std::exchange(cur_, nullptr)->str); }
  std::optional<std::size_t> begin_array() override;
  bool next_element() override;
  std::optional<std::size_t> begin_object() override;
  std::optional<std::string_view> next_key() override;
  void skip() override { cur_ = nullptr; }
  Content capture() override { return std::move(*std::exchange(cur_, nullptr)); }
  std::string position() const override { return parent_ ? parent_->position() : std::string(); }

 private:
  struct Frame {
    Content* c;
    std::size_t idx;
  };
  Content* cur_;
  const Source* parent_;
  std::vector<Frame> frames_;
};

// Builds a tree from content: repeated keys keep their first position and last value.
Value content_to_value(Content&& c);

}  // namespace qz::json
