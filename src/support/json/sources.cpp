#include "support/json/sources.hpp"

#include "support/json/exact.hpp"
#include "support/json/shape.hpp"
#include "support/json/written.hpp"

#include "support/text.hpp"

#if defined(__x86_64__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>
#include <unordered_map>

namespace qz::json {

namespace {

// Adds a member to an object under construction; a repeated key keeps its first position and last value.
class ObjectBuilder {
 public:
  explicit ObjectBuilder(Value& obj) : obj_(obj.get_ref<Value::object_t&>()) {}
  void add(std::string key, Value v) {
    auto& vec = static_cast<Vec&>(obj_);
    if (vec.size() < 16 && index_.empty()) {
      for (auto& m : vec)
        if (m.first == key) {
          m.second = std::move(v);
          return;
        }
      vec.emplace_back(std::move(key), std::move(v));
      return;
    }
    if (index_.empty())
      for (std::size_t k = 0; k < vec.size(); ++k) index_.emplace(vec[k].first, k);
    auto it = index_.find(key);
    if (it != index_.end()) {
      vec[it->second].second = std::move(v);
      return;
    }
    index_.emplace(key, vec.size());
    vec.emplace_back(std::move(key), std::move(v));
  }

 private:
  using Vec = std::vector<std::pair<const std::string, Value>>;
  Value::object_t& obj_;
  std::unordered_map<std::string, std::size_t> index_;
};

}  // namespace

// ---- generic whole-value operations -------------------------------------------------------------------

void Source::skip() {
  switch (peek()) {
    case Tok::null: take_null(); return;
    case Tok::boolean: take_bool(); return;
    case Tok::uint: take_uint(); return;
    case Tok::neg: take_neg(); return;
    case Tok::flt: take_float(); return;
    case Tok::string: take_string(); return;
    case Tok::array:
      begin_array();
      while (next_element()) skip();
      return;
    case Tok::object:
      begin_object();
      while (next_key()) skip();
      return;
  }
}

Content Source::capture() {
  Content c;
  c.kind = peek();
  switch (c.kind) {
    case Tok::null: take_null(); break;
    case Tok::boolean: c.boolean = take_bool(); break;
    case Tok::uint: c.u = take_uint(); break;
    case Tok::neg: c.i = take_neg(); break;
    case Tok::flt: c.f = take_float(); break;
    case Tok::string: c.str = take_string_owned(); break;
    case Tok::array:
      if (auto n = begin_array()) c.elems.reserve(*n);
      while (next_element()) c.elems.push_back(capture());
      break;
    case Tok::object:
      if (auto n = begin_object()) {
        c.keys.reserve(*n);
        c.elems.reserve(*n);
      }
      while (auto k = next_key()) {
        c.keys.emplace_back(*k);
        c.elems.push_back(capture());
      }
      break;
  }
  return c;
}

namespace {
Value text_to_value(TextSource& src);
}  // namespace

Value Source::take_value() {
  if (input() == Input::text) return text_to_value(static_cast<TextSource&>(*this));
  switch (peek()) {
    case Tok::null: take_null(); return Value();
    case Tok::boolean: return Value(take_bool());
    case Tok::uint: return Value(take_uint());
    case Tok::neg: return Value(take_neg());
    case Tok::flt: return Value(take_float());
    case Tok::string: return Value(take_string_owned());
    case Tok::array: {
      Value arr = Value::array();
      auto& vec = arr.get_ref<Value::array_t&>();
      if (auto n = begin_array()) vec.reserve(*n);
      while (next_element()) vec.push_back(take_value());
      return arr;
    }
    case Tok::object: {
      Value obj = Value::object();
      ObjectBuilder b(obj);
      begin_object();
      while (auto k = next_key()) {
        std::string key(*k);
        b.add(std::move(key), take_value());
      }
      return obj;
    }
  }
  return Value();
}

Value content_to_value(Content&& c) {
  switch (c.kind) {
    case Tok::null: return Value();
    case Tok::boolean: return Value(c.boolean);
    case Tok::uint: return Value(c.u);
    case Tok::neg: return Value(c.i);
    case Tok::flt: return Value(c.f);
    case Tok::string: return Value(std::move(c.str));
    case Tok::array: {
      Value arr = Value::array();
      auto& vec = arr.get_ref<Value::array_t&>();
      vec.reserve(c.elems.size());
      for (auto& e : c.elems) vec.push_back(content_to_value(std::move(e)));
      return arr;
    }
    case Tok::object: {
      Value obj = Value::object();
      ObjectBuilder b(obj);
      for (std::size_t k = 0; k < c.keys.size(); ++k)
        b.add(std::move(c.keys[k]), content_to_value(std::move(c.elems[k])));
      return obj;
    }
  }
  return Value();
}

// ---- text ----------------------------------------------------------------------------------------------

namespace {

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// For a well-formed JSON number without its sign whose value lies outside the double range: true when it is
// too large, false when too small. Such values are hundreds of decades from 1, so the decade of the first
// significant digit decides.
static_assert(std::endian::native == std::endian::little, "the digit words below read the first byte lowest");

// How many of the eight bytes in `w` (the first in its lowest byte) are ASCII digits before the first that is
// not. A carry out of a byte that is no digit reaches only the bytes after it, which are not counted.
inline unsigned leading_digits8(std::uint64_t w) {
  const std::uint64_t t = ((w & 0xF0F0F0F0F0F0F0F0ull) | (((w + 0x0606060606060606ull) & 0xF0F0F0F0F0F0F0F0ull) >> 4)) ^
                          0x3333333333333333ull;
  return t == 0 ? 8u : static_cast<unsigned>(__builtin_ctzll(t)) / 8u;
}

// The value of the first `n` (1 to 8) bytes of `w`, all digits: they are moved up so that the bytes dropped
// become leading zeros, then added up in pairs, fours and eights.
inline std::uint64_t digits_value(std::uint64_t w, unsigned n) {
  std::uint64_t v = (w - 0x3030303030303030ull) << (8u * (8u - n));
  v = v * 10 + (v >> 8);
  v = (((v & 0x000000FF000000FFull) * 0x000F424000000064ull) +
       (((v >> 16) & 0x000000FF000000FFull) * 0x0000271000000001ull)) >>
      32;
  return static_cast<std::uint32_t>(v);
}

constexpr std::uint64_t kPow10[9] = {1, 10, 100, 1000, 10000, 100000, 1000000, 10000000, 100000000};

bool beyond_one(const char* p, const char* e) {
  long long decade = 0;  // the first significant digit stands for 10^(decade - 1)
  if (*p != '0') {
    while (p != e && *p >= '0' && *p <= '9') ++p, ++decade;
  } else {
    ++p;
    if (p != e && *p == '.') {
      ++p;
      while (p != e && *p == '0') ++p, --decade;
    }
  }
  while (p != e && *p != 'e' && *p != 'E') ++p;
  if (p == e) return decade > 0;
  ++p;
  bool minus = *p == '-';
  if (*p == '+' || *p == '-') ++p;
  long long exp = 0;
  for (; p != e; ++p) exp = std::min(exp * 10 + (*p - '0'), 1LL << 40);  // saturates far beyond any digit count
  return (minus ? decade - exp : decade + exp) > 0;
}

}  // namespace

std::string TextSource::position() const {
  std::size_t line = 1, line_start = 0;
  const char* base = s_.data();
  const char* p = base;
  const char* end = base + i_;
  // An empty text may have no data at all, which memchr must not be given.
  while (p != end && (p = static_cast<const char*>(std::memchr(p, '\n', static_cast<std::size_t>(end - p))))) {
    ++line;
    ++p;
    line_start = static_cast<std::size_t>(p - base);
  }
  return " at line " + std::to_string(line) + " column " + std::to_string(i_ - line_start);
}

void TextSource::syntax(const char* what) const { fail(what); }

void TextSource::literal_mismatch(std::string_view lit) {
  // Consume what matches so the position points at the bad byte.
  std::size_t k = 0;
  while (k < lit.size() && i_ < s_.size() && s_[i_] == lit[k]) ++i_, ++k;
  if (i_ >= s_.size()) syntax("EOF while parsing a value");
  ++i_;
  syntax("expected ident");
}

void TextSource::lex_number() {
  const char* b = s_.data() + i_;
  const char* e = s_.data() + s_.size();
  const char* p = b;
  bool neg = false;
  if (*p == '-') {
    neg = true;
    ++p;
  }
  if (p == e) {
    i_ = s_.size();
    syntax("EOF while parsing a value");
  }
  // The integer part's value is gathered as its digits are found; it is exact up to nineteen digits.
  std::uint64_t whole = 0;
  if (*p == '0') {
    ++p;
  } else if (*p >= '1' && *p <= '9') {
    // Eight bytes at a time while eight can be read (a timestamp has thirteen digits); exact up to nineteen
    // digits, as the longer forms below are converted again.
    while (e - p >= 8) {
      std::uint64_t w;
      std::memcpy(&w, p, 8);
      const unsigned n = leading_digits8(w);
      if (n == 0) break;
      whole = whole * kPow10[n] + digits_value(w, n);
      p += n;
      if (n < 8) break;
    }
    while (p != e && *p >= '0' && *p <= '9') whole = whole * 10 + static_cast<std::uint64_t>(*p++ - '0');
  } else {
    i_ = static_cast<std::size_t>(p - s_.data()) + 1;
    syntax("invalid number");
  }
  bool is_float = false;
  if (p != e && *p == '.') {
    is_float = true;
    ++p;
    if (p == e || !(*p >= '0' && *p <= '9')) {
      i_ = static_cast<std::size_t>(p - s_.data()) + (p == e ? 0 : 1);
      syntax(p == e ? "EOF while parsing a value" : "invalid number");
    }
    while (p != e && *p >= '0' && *p <= '9') ++p;
  }
  if (p != e && (*p == 'e' || *p == 'E')) {
    is_float = true;
    ++p;
    if (p != e && (*p == '+' || *p == '-')) ++p;
    if (p == e || !(*p >= '0' && *p <= '9')) {
      i_ = static_cast<std::size_t>(p - s_.data()) + (p == e ? 0 : 1);
      syntax(p == e ? "EOF while parsing a value" : "invalid number");
    }
    while (p != e && *p >= '0' && *p <= '9') ++p;
  }
  if (!is_float) {
    const char* d = b + (neg ? 1 : 0);
    std::uint64_t v = 0;
    std::errc ec{};
    if (p - d <= 19) {
      // Nineteen digits always fit: the common case needs no general conversion.
      v = whole;
    } else {
      ec = std::from_chars(d, p, v).ec;
    }
    if (ec == std::errc()) {
      if (!neg || v == 0) {
        num_kind_ = Tok::uint;
        nu_ = v;
      } else if (v <= (std::uint64_t{1} << 63)) {
        num_kind_ = Tok::neg;
        ni_ = static_cast<std::int64_t>(0 - v);
      } else {
        is_float = true;
      }
    } else {
      is_float = true;  // beyond 64 bits: read as a float, like other JSON readers
    }
  }
  if (is_float) {
    double f = 0;
    auto [q, ec] = std::from_chars(b, p, f);
    if (ec == std::errc::result_out_of_range) {
      // from_chars refuses overflow and underflow alike; only the value's magnitude tells them apart.
      if (!beyond_one(b + (neg ? 1 : 0), p)) {
        f = neg ? -0.0 : 0.0;
      } else {
        i_ = static_cast<std::size_t>(p - s_.data());
        syntax("number out of range");
      }
    }
    num_kind_ = Tok::flt;
    nf_ = f;
  }
  i_ = static_cast<std::size_t>(p - s_.data());
  num_ready_ = true;
}

std::string_view TextSource::lex_string_rest(std::size_t start, std::size_t k) {
  const auto* u = reinterpret_cast<const unsigned char*>(s_.data());
  const std::size_t n = s_.size();
  bool copied = false;
  for (;;) {
    k = detail::string_stop(u, k, n);
    if (k >= n) {
      i_ = n;
      syntax("EOF while parsing a string");
    }
    unsigned char c = u[k];
    if (c == '"') {
      i_ = k + 1;
      if (!copied) return std::string_view(s_.data() + start, k - start);
      scratch_.append(s_.data() + start, k - start);
      scratch_used_ = true;
      return scratch_;
    }
    if (c >= 0x80) {
      std::size_t len = text::utf8_sequence_at(s_, k);
      if (len == 0) {
        i_ = k + 1;
        syntax("invalid unicode code point");
      }
      k += len;
      continue;
    }
    if (c < 0x20) {
      i_ = k + 1;
      syntax("control character (\\u0000-\\u001F) found while parsing a string");
    }
    // Backslash: switch to the scratch buffer.
    if (!copied) {
      scratch_.clear();
      copied = true;
    }
    scratch_.append(s_.data() + start, k - start);
    if (k + 1 >= n) {
      i_ = n;
      syntax("EOF while parsing a string");
    }
    char esc = s_[k + 1];
    k += 2;
    switch (esc) {
      case '"': scratch_ += '"'; break;
      case '\\': scratch_ += '\\'; break;
      case '/': scratch_ += '/'; break;
      case 'b': scratch_ += '\b'; break;
      case 'f': scratch_ += '\f'; break;
      case 'n': scratch_ += '\n'; break;
      case 'r': scratch_ += '\r'; break;
      case 't': scratch_ += '\t'; break;
      case 'u': {
        auto read4 = [&](std::size_t at) -> int {
          if (at + 4 > n) {
            i_ = n;
            syntax("EOF while parsing a string");
          }
          int v = 0;
          for (std::size_t j = 0; j < 4; ++j) {
            int h = hex_digit(s_[at + j]);
            if (h < 0) {
              i_ = at + j + 1;
              syntax("invalid escape");
            }
            v = v * 16 + h;
          }
          return v;
        };
        std::uint32_t cp = static_cast<std::uint32_t>(read4(k));
        k += 4;
        if (cp >= 0xDC00 && cp <= 0xDFFF) {
          i_ = k;
          syntax("lone trailing surrogate in hex escape");
        }
        if (cp >= 0xD800 && cp <= 0xDBFF) {
          if (k + 2 > n || s_[k] != '\\' || s_[k + 1] != 'u') {
            i_ = std::min(k + 1, n);
            syntax("unexpected end of hex escape");
          }
          std::uint32_t lo = static_cast<std::uint32_t>(read4(k + 2));
          if (lo < 0xDC00 || lo > 0xDFFF) {
            i_ = k + 6;
            syntax("lone leading surrogate in hex escape");
          }
          k += 6;
          cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
        }
        text::append_utf8(scratch_, cp);
        break;
      }
      default: i_ = k; syntax("invalid escape");
    }
    start = k;
  }
}

void TextSource::skip() {
  // A plain scan: no strings are decoded, but everything is still checked.
  switch (peek()) {
    case Tok::string: {
      lex_string();
      return;
    }
    case Tok::array:
      begin_array();
      while (next_element()) skip();
      return;
    case Tok::object:
      begin_object();
      while (next_key()) skip();
      return;
    default: Source::skip();
  }
}

// ---- text to tree -----------------------------------------------------------------------------------------

namespace {

using Members = std::vector<std::pair<const std::string, Value>>;

using Scratch = std::vector<std::pair<std::string, Value>>;

// The stacks a tree is gathered on. Each thread keeps one set and reuses it from text to text, so they are
// not grown again from nothing for every message; a builder started while the thread's set is in use (none
// is today) gets a set of its own.
struct Stacks {
  std::vector<Value> elems;
  Scratch members;
  std::vector<std::size_t> hashes;  // of the keys of the objects open in a value kept as text
  bool busy = false;
};

// Builds a tree straight from text. Elements and members gather on stacks shared by all levels, so each
// container is allocated once at its final size (growing an object's vector in place would copy every
// member: its keys are const). Calls go to the final class, so nothing is dispatched at run time.
class TreeBuilder {
 public:
  explicit TreeBuilder(TextSource& src) : src_(src), stacks_(claim(own_)) {}
  TreeBuilder(const TreeBuilder&) = delete;
  TreeBuilder& operator=(const TreeBuilder&) = delete;
  ~TreeBuilder() {
    // A failed read leaves its levels behind; a very large text's room is not kept.
    constexpr std::size_t kKeep = 4096;
    auto reset = [](auto& v) {
      v.clear();
      if (v.capacity() > kKeep) std::remove_reference_t<decltype(v)>().swap(v);
    };
    reset(elems_);
    reset(members_);
    reset(hashes_);
    stacks_->busy = false;
  }

  Value value() {
    switch (src_.peek()) {
      case Tok::null: src_.take_null(); return Value();
      case Tok::boolean: return Value(src_.take_bool());
      case Tok::uint: return Value(src_.take_uint());
      case Tok::neg: return Value(src_.take_neg());
      case Tok::flt: return Value(src_.take_float());
      case Tok::string: return Value(src_.take_string_owned());
      case Tok::array: return array();
      case Tok::object: return object();
    }
    return Value();
  }

  // The value built for a reader of `shape` (json/shape.hpp).
  Value shaped(const Shape& shape) {
    using K = Shape::Kind;
    if (shape.kind == K::unread) {
      src_.skip();
      return Value();
    }
    const Tok t = src_.peek();
    if ((t == Tok::array || t == Tok::object) && shape.kind != K::scalar && reads_all(shape)) return text_of_value();
    if (shape.kind == K::whole || (t != Tok::array && t != Tok::object)) return value();
    switch (shape.kind) {
      case K::list:
        if (t == Tok::array) {
          const Shape& e = *shape.elem();
          return array([&] { return shaped(e); });
        }
        break;
      case K::map:
        if (t == Tok::object) {
          const Shape& e = *shape.elem();
          return object([&](std::string_view) { return std::optional<Value>(shaped(e)); });
        }
        break;
      case K::record: return t == Tok::object ? record_object(shape) : record_array(shape);
      default: break;
    }
    // A container where the reader takes another kind of value: it only names its kind.
    src_.skip();
    return t == Tok::array ? Value::array() : Value::object();
  }

 private:
  // Whether a reader of `shape` looks at all of a value (scalars it only names aside): such a value is kept
  // as its text, a fraction of its tree.
  static bool reads_all(const Shape& shape) {
    switch (shape.kind) {
      case Shape::Kind::whole:
      case Shape::Kind::scalar: return true;
      case Shape::Kind::list:
      case Shape::Kind::map: return reads_all(*shape.elem());
      default: return false;
    }
  }

  // The next value as text that reads as its tree reads: an object that repeats a key has it once, at its
  // first place with its last value.
  Value text_of_value() {
    const std::string_view text = src_.text();
    const std::size_t start = src_.offset();  // at the bracket: peeked
    std::vector<std::uint8_t> out;
    try {
      TextSource end(text, start, src_.max_depth());
      end.skip();
      out.reserve(end.offset() - start);
    } catch (ReadFailure&) {
      // Read on below, which fails where the text does.
    }
    copied_ = start;
    // An array's elements are counted on the way: its reader sizes a list from the count at once.
    std::optional<std::size_t> elements;
    if (src_.peek() == Tok::array) {
      elements = 0;
      src_.begin_array();
      for (; src_.next_element(); ++*elements) once_each_key(out);
    } else {
      once_each_key(out);
    }
    const std::size_t stop = src_.offset();
    out.insert(out.end(), text.begin() + static_cast<std::ptrdiff_t>(copied_),
               text.begin() + static_cast<std::ptrdiff_t>(stop));
    return kept_text(std::move(out), elements);
  }

  // Reads one value; an object that repeats a key is written to `out` (with the text before it) without the
  // repeats. `copied_` is where the text not yet in `out` starts.
  void once_each_key(std::vector<std::uint8_t>& out) {
    switch (src_.peek()) {
      case Tok::array:
        src_.begin_array();
        while (src_.next_element()) once_each_key(out);
        return;
      case Tok::object: {
        const std::size_t open = src_.offset();
        const std::size_t out_open = out.size() + (open - copied_);
        const std::size_t base = hashes_.size();
        src_.begin_object();
        while (auto key = src_.next_key()) {
          hashes_.push_back(std::hash<std::string_view>()(*key));
          once_each_key(out);
        }
        bool repeats = false;
        if (hashes_.size() - base > 1) {
          std::sort(hashes_.begin() + static_cast<std::ptrdiff_t>(base), hashes_.end());
          repeats =
              std::adjacent_find(hashes_.begin() + static_cast<std::ptrdiff_t>(base), hashes_.end()) != hashes_.end();
        }
        hashes_.resize(base);
        if (!repeats) return;
        const std::string_view text = src_.text();
        out.insert(out.end(), text.begin() + static_cast<std::ptrdiff_t>(copied_),
                   text.begin() + static_cast<std::ptrdiff_t>(src_.offset()));
        copied_ = src_.offset();
        rewrite_object(out, out_open);
        return;
      }
      default: src_.skip();
    }
  }

  // The object that ends `out` from `at`, its members already without repeats, written again with each key
  // once.
  static void rewrite_object(std::vector<std::uint8_t>& out, std::size_t at) {
    const std::string_view text(reinterpret_cast<const char*>(out.data()) + at, out.size() - at);
    struct Member {
      std::size_t hash, key, key_end, value, value_end;
    };
    std::vector<Member> members;
    TextSource r(text, 0, kMaxDepth);
    r.begin_object();
    std::size_t after = 1;
    while (auto key = r.next_key()) {
      Member m;
      m.hash = std::hash<std::string_view>()(*key);
      m.key = text.find('"', after);
      m.key_end = r.offset();
      m.value = text.find_first_not_of(" \t\r\n:", m.key_end);
      r.skip();
      m.value_end = after = r.offset();
      members.push_back(m);
    }
    auto key_of = [&](const Member& m) {
      TextSource k(text, m.key);
      return k.take_string_owned();
    };
    // Members in hash order; among equal keys the first place takes the last value.
    std::vector<std::size_t> order(members.size());
    for (std::size_t k = 0; k < order.size(); ++k) order[k] = k;
    std::stable_sort(order.begin(), order.end(),
                     [&](std::size_t a, std::size_t b) { return members[a].hash < members[b].hash; });
    std::vector<bool> dropped(members.size(), false);
    for (std::size_t i = 0; i < order.size(); ++i) {
      if (dropped[order[i]]) continue;
      std::optional<std::string> first;
      for (std::size_t j = i + 1; j < order.size() && members[order[j]].hash == members[order[i]].hash; ++j) {
        if (dropped[order[j]]) continue;
        if (!first) first = key_of(members[order[i]]);
        if (key_of(members[order[j]]) != *first) continue;
        members[order[i]].value = members[order[j]].value;
        members[order[i]].value_end = members[order[j]].value_end;
        dropped[order[j]] = true;
      }
    }
    std::vector<std::uint8_t> once;
    once.reserve(text.size());
    once.push_back('{');
    for (std::size_t k = 0; k < members.size(); ++k) {
      if (dropped[k]) continue;
      const Member& m = members[k];
      if (once.size() > 1) once.push_back(',');
      once.insert(once.end(), text.begin() + static_cast<std::ptrdiff_t>(m.key),
                  text.begin() + static_cast<std::ptrdiff_t>(m.key_end));
      once.push_back(':');
      once.insert(once.end(), text.begin() + static_cast<std::ptrdiff_t>(m.value),
                  text.begin() + static_cast<std::ptrdiff_t>(m.value_end));
    }
    once.push_back('}');
    out.resize(at);
    out.insert(out.end(), once.begin(), once.end());
  }

  Value record_object(const Shape& shape) {
    bool other_kept = false;
    return object([&](std::string_view key) -> std::optional<Value> {
      for (std::size_t k = 0; k < shape.kept_count; ++k)
        if (shape.kept[k] == key) return value();
      for (std::size_t k = 0; k < shape.count; ++k)
        if (shape.keys[k] == key) return shaped(*shape.fields[k]());
      src_.skip();
      if (!shape.closed || std::exchange(other_kept, true)) return std::nullopt;
      return Value();
    });
  }

  // The fields in order; elements past them are only counted, into a cut mark.
  Value record_array(const Shape& shape) {
    src_.begin_array();
    Value arr = Value::array();
    auto& vec = arr.get_ref<Value::array_t&>();
    std::size_t n = 0;
    for (; src_.next_element(); ++n) {
      if (n < shape.count) vec.push_back(shaped(*shape.fields[n]()));
      else src_.skip();
    }
    if (n > shape.count) vec.push_back(Value::binary({}, n));
    return arr;
  }

  Value array() {
    return array([this] { return value(); });
  }

  template <class F>
  Value array(F&& element) {
    src_.begin_array();
    const std::size_t base = elems_.size();
    while (src_.next_element()) {
      Value v = element();
      elems_.push_back(std::move(v));
    }
    Value arr = Value::array();
    auto& vec = arr.get_ref<Value::array_t&>();
    vec.reserve(elems_.size() - base);
    for (std::size_t k = base; k < elems_.size(); ++k) vec.push_back(std::move(elems_[k]));
    elems_.erase(elems_.begin() + static_cast<std::ptrdiff_t>(base), elems_.end());
    return arr;
  }

  // A repeated key keeps its first position and last value.
  Value object() {
    return object([this](std::string_view) { return std::optional<Value>(value()); });
  }

  // `member(key)` reads the key's value: none leaves the key out.
  template <class F>
  Value object(F&& member) {
    src_.begin_object();
    const std::size_t base = members_.size();
    Index index;
    while (auto k = src_.next_key()) {
      std::size_t at = find(base, index, *k);
      if (at != kNone) {
        std::optional<Value> v = member(*k);
        if (v) members_[base + at].second = std::move(*v);
        continue;
      }
      std::string key(*k);  // the view ends when the value is read
      std::optional<Value> v = member(key);
      if (!v) continue;
      members_.emplace_back(std::move(key), std::move(*v));
      if (!index.slots.empty()) index.add(members_, base, members_.size() - base - 1);
    }
    Value obj = Value::object();
    auto& vec = static_cast<Members&>(obj.get_ref<Value::object_t&>());
    vec.reserve(members_.size() - base);
    for (std::size_t k = base; k < members_.size(); ++k)
      vec.emplace_back(std::move(members_[k].first), std::move(members_[k].second));
    members_.erase(members_.begin() + static_cast<std::ptrdiff_t>(base), members_.end());
    return obj;
  }

  static constexpr std::size_t kNone = ~std::size_t{0};
  static constexpr std::size_t kLinear = 16;  // objects up to this size are searched without an index

  // Open addressing over member positions (plus one; 0 is free), kept under half full.
  struct Index {
    std::vector<std::uint32_t> slots;
    std::size_t count = 0;
    void add(const Scratch& m, std::size_t base, std::size_t pos) {
      if (2 * (count + 1) > slots.size()) {
        std::vector<std::uint32_t> old(slots.size() < 64 ? 64 : 2 * slots.size(), 0);
        old.swap(slots);
        count = 0;
        for (std::uint32_t e : old)
          if (e) put(m, base, e - 1);
      }
      put(m, base, pos);
    }
    void put(const Scratch& m, std::size_t base, std::size_t pos) {
      std::size_t mask = slots.size() - 1;
      std::size_t h = std::hash<std::string_view>()(m[base + pos].first) & mask;
      while (slots[h]) h = (h + 1) & mask;
      slots[h] = static_cast<std::uint32_t>(pos + 1);
      ++count;
    }
  };

  std::size_t find(std::size_t base, Index& index, std::string_view key) {
    const std::size_t n = members_.size() - base;
    if (index.slots.empty()) {
      for (std::size_t k = 0; k < n; ++k)
        if (members_[base + k].first == key) return k;
      if (n < kLinear) return kNone;
      for (std::size_t k = 0; k < n; ++k) index.add(members_, base, k);
      return kNone;
    }
    std::size_t mask = index.slots.size() - 1;
    for (std::size_t h = std::hash<std::string_view>()(key) & mask; index.slots[h]; h = (h + 1) & mask)
      if (members_[base + index.slots[h] - 1].first == key) return index.slots[h] - 1;
    return kNone;
  }

  static Stacks* claim(std::unique_ptr<Stacks>& own) {
    thread_local Stacks kept;
    Stacks* stacks = &kept;
    if (kept.busy) {
      own = std::make_unique<Stacks>();
      stacks = own.get();
    }
    stacks->busy = true;
    return stacks;
  }

  TextSource& src_;
  std::unique_ptr<Stacks> own_;
  Stacks* stacks_ = nullptr;
  std::vector<Value>& elems_ = stacks_->elems;
  Scratch& members_ = stacks_->members;
  std::vector<std::size_t>& hashes_ = stacks_->hashes;
  std::size_t copied_ = 0;
};

Value text_to_value(TextSource& src) { return TreeBuilder(src).value(); }

}  // namespace

Value take_shaped(Source& s, const Shape& shape) {
  if (s.input() == Input::text) return TreeBuilder(static_cast<TextSource&>(s)).shaped(shape);
  if (shape.kind != Shape::Kind::unread) return s.take_value();
  s.skip();
  return Value();
}

// ---- tree ----------------------------------------------------------------------------------------------

Value kept_text(std::vector<std::uint8_t> text, std::optional<std::size_t> elements) {
  return elements ? Value::binary(std::move(text), *elements) : Value::binary(std::move(text));
}

// Kept text is never empty; a cut mark is, and carries the array's length as its subtype.
bool is_kept_text(const Value& v) { return v.is_binary() && !v.get_binary().empty(); }

namespace {

bool is_cut_mark(const Value& v) { return v.is_binary() && v.get_binary().empty() && v.get_binary().has_subtype(); }

}  // namespace

TreeSource::~TreeSource() = default;

bool TreeSource::in_text() {
  if (text_open_) return true;
  if (cur_ == nullptr || !is_kept_text(*cur_)) return false;
  const auto& bytes = std::exchange(cur_, nullptr)->get_binary();
  text_elements_ = bytes.has_subtype() ? std::optional<std::size_t>(bytes.subtype()) : std::nullopt;
  const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  // Nesting is counted here, with the tree's levels above the text.
  if (text_) text_->reset(text);
  else text_ = std::make_unique<TextSource>(text, 0, max_depth_);
  text_open_ = true;
  text_depth_ = 0;
  return true;
}

void TreeSource::open_in_text() {
  if (frames_.size() + text_depth_ + 1 >= static_cast<std::size_t>(max_depth_)) fail("recursion limit exceeded");
  ++text_depth_;
}

Tok TreeSource::peek() {
  if (in_text()) return text_->peek();
  switch (cur_->type()) {
    case Value::value_t::null:
    case Value::value_t::discarded: return Tok::null;
    case Value::value_t::boolean: return Tok::boolean;
    case Value::value_t::number_unsigned: return Tok::uint;
    case Value::value_t::number_integer: return cur_->get<std::int64_t>() < 0 ? Tok::neg : Tok::uint;
    case Value::value_t::number_float: return Tok::flt;
    case Value::value_t::string: return Tok::string;
    case Value::value_t::array:
    case Value::value_t::binary: return Tok::array;
    case Value::value_t::object: return Tok::object;
  }
  return Tok::null;
}

void TreeSource::take_null() {
  if (in_text()) {
    text_->take_null();
    text_value_read();
    return;
  }
  cur_ = nullptr;
}

bool TreeSource::take_bool() {
  if (in_text()) return read_in_text([](TextSource& t) { return t.take_bool(); });
  return std::exchange(cur_, nullptr)->get<bool>();
}

std::uint64_t TreeSource::take_uint() {
  if (in_text()) return read_in_text([](TextSource& t) { return t.take_uint(); });
  const Value* v = std::exchange(cur_, nullptr);
  if (v->is_number_unsigned()) return v->get<std::uint64_t>();
  return static_cast<std::uint64_t>(v->get<std::int64_t>());
}

std::int64_t TreeSource::take_neg() {
  if (in_text()) return read_in_text([](TextSource& t) { return t.take_neg(); });
  return std::exchange(cur_, nullptr)->get<std::int64_t>();
}

double TreeSource::take_float() {
  if (in_text()) return read_in_text([](TextSource& t) { return t.take_float(); });
  return std::exchange(cur_, nullptr)->get<double>();
}

std::string_view TreeSource::take_string() {
  if (in_text()) return read_in_text([](TextSource& t) { return t.take_string(); });
  return std::exchange(cur_, nullptr)->get_ref<const std::string&>();
}

std::optional<std::size_t> TreeSource::begin_array() {
  if (in_text()) {
    open_in_text();
    text_->begin_array();
    // Only the kept text's own array was counted, not the arrays inside it.
    return text_depth_ == 1 ? text_elements_ : std::nullopt;
  }
  const Value* v = std::exchange(cur_, nullptr);
  if (frames_.size() + 1 >= static_cast<std::size_t>(max_depth_)) fail("recursion limit exceeded");
  frames_.push_back(Frame{v->cbegin(), v->cend()});
  // A cut array (json/shape.hpp) counts at its full length.
  if (v->is_array() && !v->empty() && is_cut_mark(v->back())) return v->back().get_binary().subtype();
  return v->size();
}

bool TreeSource::next_element() {
  if (text_open_) return closed_in_text(text_->next_element());
  Frame& f = frames_.back();
  if (f.it == f.end) {
    frames_.pop_back();
    return false;
  }
  cur_ = &*f.it;
  ++f.it;
  return true;
}

std::optional<std::size_t> TreeSource::begin_object() {
  if (in_text()) {
    open_in_text();
    text_->begin_object();
    return std::nullopt;
  }
  return begin_array();
}

std::optional<std::string_view> TreeSource::next_key() {
  if (text_open_) {
    auto key = text_->next_key();
    closed_in_text(key.has_value());
    return key;
  }
  Frame& f = frames_.back();
  if (f.it == f.end) {
    frames_.pop_back();
    return std::nullopt;
  }
  std::string_view key = f.it.key();
  cur_ = &f.it.value();
  ++f.it;
  return key;
}

void TreeSource::skip() {
  if (in_text()) {
    text_->skip();
    text_value_read();
    return;
  }
  cur_ = nullptr;
}

Value TreeSource::take_value() {
  if (in_text()) return read_in_text([](TextSource& t) { return t.take_value(); });
  return *std::exchange(cur_, nullptr);
}

// ---- content -------------------------------------------------------------------------------------------

double ContentSource::take_float() {
  Content* c = std::exchange(cur_, nullptr);
  if (c->kind == Tok::uint) return static_cast<double>(c->u);
  if (c->kind == Tok::neg) return static_cast<double>(c->i);
  return c->f;
}

std::optional<std::size_t> ContentSource::begin_array() {
  Content* c = std::exchange(cur_, nullptr);
  if (frames_.size() + 1 >= static_cast<std::size_t>(max_depth_)) fail("recursion limit exceeded");
  frames_.push_back(Frame{c, 0});
  return c->elems.size();
}

bool ContentSource::next_element() {
  Frame& f = frames_.back();
  if (f.idx >= f.c->elems.size()) {
    frames_.pop_back();
    return false;
  }
  cur_ = &f.c->elems[f.idx++];
  return true;
}

std::optional<std::size_t> ContentSource::begin_object() { return begin_array(); }

std::optional<std::string_view> ContentSource::next_key() {
  Frame& f = frames_.back();
  if (f.idx >= f.c->elems.size()) {
    frames_.pop_back();
    return std::nullopt;
  }
  std::string_view key = f.c->keys[f.idx];
  cur_ = &f.c->elems[f.idx++];
  return key;
}

// ---- exact layouts: the steps handed to the general reader --------------------------------------------------

namespace {

// Runs `step` on a general reader started at `from` with nesting limit `max_depth`; on success the exact
// reader goes on where it stopped. False when the general reader refuses the text.
template <class Step>
bool read_generally(std::string_view s, std::size_t& at, std::size_t from, int max_depth, Step step) {
  try {
    TextSource src(s, from, max_depth);
    step(src);
    at = src.offset();
    return true;
  } catch (const ReadFailure&) { return false; }
}

}  // namespace

bool ExactReader::value(int enclosing) {
  return read_generally(s_, i_, i_, kMaxDepth - enclosing, [](TextSource& src) { src.skip(); });
}

bool ExactReader::written_string(std::string_view& out) {
  const auto end = json::written_string(s_, i_);
  if (!end) return false;
  out = s_.substr(i_, *end - i_);
  i_ = *end;
  return true;
}

bool ExactReader::text_rest(std::string& out) {
  if (i_ == 0 || s_[i_ - 1] != '"') return false;
  return read_generally(s_, i_, i_ - 1, kMaxDepth, [&](TextSource& src) { out = src.take_string_owned(); });
}

}  // namespace qz::json
