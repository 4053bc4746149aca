#include "support/json/writer.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstring>

#include "support/json/float_text.hpp"
#include "support/json/source.hpp"
#include "support/json/sources.hpp"
#include "support/text.hpp"

namespace qz::json {

namespace {

// Writes the escape of a character that may not stand as itself in a JSON string (at most 6 bytes).
char* put_escape(char* o, unsigned char c) {
  static constexpr char hex[] = "0123456789abcdef";
  *o++ = '\\';
  switch (c) {
    case '"': *o++ = '"'; break;
    case '\\': *o++ = '\\'; break;
    case '\b': *o++ = 'b'; break;
    case '\f': *o++ = 'f'; break;
    case '\n': *o++ = 'n'; break;
    case '\r': *o++ = 'r'; break;
    case '\t': *o++ = 't'; break;
    default:
      *o++ = 'u';
      *o++ = '0';
      *o++ = '0';
      *o++ = hex[c >> 4];
      *o++ = hex[c & 0xF];
  }
  return o;
}

// 0: copy as is; 1: needs an escape; 2: non-ASCII, check the UTF-8 sequence.
constexpr auto kEscapeClass = [] {
  std::array<std::uint8_t, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[c] = 1;
  t['"'] = 1;
  t['\\'] = 1;
  for (int c = 0x80; c < 0x100; ++c) t[c] = 2;
  return t;
}();

// Renders a tree into a string. The text is written through a pointer into a small buffer that is
// appended to the string when full: trees are large, and a string append per token would cost more than
// the writing.
class TreeText {
 public:
  TreeText(std::string& out, bool pretty) : out_(out), pretty_(pretty) {}
  TreeText(const TreeText&) = delete;
  TreeText& operator=(const TreeText&) = delete;
  void finish() { flush(); }

  // A value at nesting depth `depth` (its members are indented one level deeper).
  void value(const Value& v, std::size_t depth) {
    switch (v.type()) {
      case Value::value_t::null:
      case Value::value_t::discarded: put("null", 4); return;
      case Value::value_t::boolean:
        if (*v.get_ptr<const Value::boolean_t*>()) put("true", 4);
        else put("false", 5);
        return;
      case Value::value_t::number_unsigned: number(*v.get_ptr<const Value::number_unsigned_t*>()); return;
      case Value::value_t::number_integer: number(*v.get_ptr<const Value::number_integer_t*>()); return;
      case Value::value_t::number_float: {
        double f = *v.get_ptr<const Value::number_float_t*>();
        if (!std::isfinite(f)) {
          put("null", 4);
          return;
        }
        char* p = room(32);
        n_ = static_cast<std::size_t>(detail::write_float(p, f) - buf_);
        return;
      }
      case Value::value_t::string: string(*v.get_ptr<const Value::string_t*>()); return;
      case Value::value_t::array: {
        const auto& vec = v.get_ref<const Value::array_t&>();
        put('[');
        bool first = true;
        for (const auto& e : vec) {
          member_start(first, depth);
          value(e, depth + 1);
        }
        close(']', vec.empty(), depth);
        return;
      }
      case Value::value_t::object: {
        put('{');
        bool first = true;
        const auto& obj = *v.get_ptr<const Value::object_t*>();
        for (const auto& [key, member] : obj) {
          member_start(first, depth);
          string(key);
          if (pretty_) put(": ", 2);
          else put(':');
          value(member, depth + 1);
        }
        close('}', obj.empty(), depth);
        return;
      }
      case Value::value_t::binary: {
        put('[');
        bool first = true;
        for (auto b : v.get_binary()) {
          member_start(first, depth);
          number(std::uint64_t{b});
        }
        close(']', v.get_binary().empty(), depth);
        return;
      }
    }
  }

  // Escaped and quoted; text that is not UTF-8 is written as its lossy decoding (U+FFFD), so the output
  // always reads back.
  void string(std::string_view s) {
    const std::size_t start = out_.size() + n_;
    const auto* begin = reinterpret_cast<const unsigned char*>(s.data());
    const auto* p = begin;
    const auto* end = p + s.size();
    put('"');
    while (p < end) {
      // Room for a chunk: each byte takes at most 6 (\u00XX); the last character may run 3 bytes over.
      const auto* stop = p + std::min<std::size_t>(static_cast<std::size_t>(end - p), kChunk);
      char* o = room(static_cast<std::size_t>(stop - p) * 6 + 8);
      while (p < stop) {
        // Plain bytes go eight at a time while none of them is below 0x20, a quote, a backslash or not ASCII.
        while (stop - p >= 8) {
          std::uint64_t w;
          std::memcpy(&w, p, 8);
          std::uint64_t low = w - 0x2020202020202020ull;
          std::uint64_t quote = w ^ 0x2222222222222222ull;
          std::uint64_t slash = w ^ 0x5c5c5c5c5c5c5c5cull;
          std::uint64_t zq = (quote - 0x0101010101010101ull) & ~quote;
          std::uint64_t zs = (slash - 0x0101010101010101ull) & ~slash;
          if (((low | zq | zs | w) & 0x8080808080808080ull) != 0) break;
          std::memcpy(o, p, 8);
          o += 8;
          p += 8;
        }
        if (p >= stop) break;
        unsigned char c = *p;
        std::uint8_t cls = kEscapeClass[c];
        if (cls == 0) {
          *o++ = static_cast<char>(c);
          ++p;
          continue;
        }
        if (cls == 2) {
          std::size_t len = text::utf8_sequence_at(s, static_cast<std::size_t>(p - begin));
          if (len == 0) {
            // Start again from this string's opening quote.
            if (start >= out_.size()) {
              n_ = start - out_.size();
            } else {
              out_.resize(start);
              n_ = 0;
            }
            string(text::lossy_utf8(s));
            return;
          }
          std::memcpy(o, p, len);
          o += len;
          p += len;
          continue;
        }
        o = put_escape(o, c);
        ++p;
      }
      n_ = static_cast<std::size_t>(o - buf_);
    }
    put('"');
  }

 private:
  static constexpr std::size_t kChunk = 1024;  // string bytes escaped per step: at most 6 * kChunk + 8 out

  // Room for k more bytes at the write position (k at most 8 KiB; an indent is cut to fit).
  char* room(std::size_t k) {
    if (sizeof buf_ - n_ < k) flush();
    return buf_ + n_;
  }
  void flush() {
    out_.append(buf_, n_);
    n_ = 0;
  }
  void put(char c) { *room(1) = c, ++n_; }
  void put(const char* s, std::size_t k) {
    std::memcpy(room(k), s, k);
    n_ += k;
  }
  template <class I>
  void number(I v) {
    char* p = room(24);
    n_ = static_cast<std::size_t>(std::to_chars(p, p + 24, v).ptr - buf_);
  }
  void indent(std::size_t depth) {
    put('\n');
    for (std::size_t left = 2 * depth; left > 0;) {
      std::size_t k = std::min<std::size_t>(left, 4096);
      std::memset(room(k), ' ', k);
      n_ += k;
      left -= k;
    }
  }
  void member_start(bool& first, std::size_t depth) {
    if (!first) put(',');
    first = false;
    if (pretty_) indent(depth + 1);
  }
  void close(char c, bool empty, std::size_t depth) {
    if (pretty_ && !empty) indent(depth);
    put(c);
  }

  std::string& out_;
  const bool pretty_;
  char buf_[16384];
  std::size_t n_ = 0;  // bytes in buf_ not yet appended to out_
};

// Bytes the compact text of a tree takes at most, strings counted unescaped (escapes are rare). Reserving
// this up front spares a large text its copies on growth; room reserved but not written is never touched.
std::size_t text_size_hint(const Value& v) {
  switch (v.type()) {
    case Value::value_t::string: return v.get_ptr<const Value::string_t*>()->size() + 2;
    case Value::value_t::array: {
      std::size_t n = 2;
      for (const auto& e : *v.get_ptr<const Value::array_t*>())
        n += 1 + (e.is_primitive() && !e.is_string() ? 24 : text_size_hint(e));
      return n;
    }
    case Value::value_t::object: {
      std::size_t n = 2;
      for (const auto& [key, member] : *v.get_ptr<const Value::object_t*>())
        n += key.size() + 4 + (member.is_primitive() && !member.is_string() ? 24 : text_size_hint(member));
      return n;
    }
    case Value::value_t::binary: return 2 + 4 * v.get_binary().size();
    default: return 24;  // numbers at their widest, null, true, false
  }
}

}  // namespace

void TextWriter::put(const char* s, std::size_t k) {
  if (k <= sizeof buf_) {
    std::memcpy(room(k), s, k);
    n_ += k;
    return;
  }
  flush();
  out_.append(s, k);
}

void TextWriter::append_escaped(std::string_view s) {
  const auto* u = reinterpret_cast<const unsigned char*>(s.data());
  const std::size_t n = s.size();
  // Plain bytes are skipped sixteen at a time; the reader's stops are a superset of the bytes to escape.
  std::size_t k = detail::string_stop(u, 0, n);
  if (k == n && n + 2 <= sizeof buf_) {
    // The common case, short plain text: copied once.
    char* at = room(n + 2);
    at[0] = '"';
    std::memcpy(at + 1, s.data(), n);
    at[n + 1] = '"';
    n_ += n + 2;
    return;
  }
  const std::size_t start = out_.size() + n_;
  put('"');
  std::size_t run = 0;
  for (; k < n; k = detail::string_stop(u, k, n)) {
    if (u[k] >= 0x80) {
      if (std::size_t len = text::utf8_sequence_at(s, k)) {
        k += len;
        continue;
      }
      // Not UTF-8: the text is written as its lossy decoding (U+FFFD), so the output always reads back.
      // Start again from this string's opening quote.
      if (start >= out_.size()) {
        n_ = start - out_.size();
      } else {
        out_.resize(start);
        n_ = 0;
      }
      append_escaped(text::lossy_utf8(s));
      return;
    }
    put(s.data() + run, k - run);
    char* o = room(6);
    o = put_escape(o, u[k]);
    n_ = static_cast<std::size_t>(o - buf_);
    run = ++k;
  }
  put(s.data() + run, n - run);
  put('"');
}

void TextWriter::newline_indent(std::size_t depth) {
  put('\n');
  for (std::size_t left = 2 * depth; left > 0;) {
    const std::size_t k = std::min(left, sizeof buf_);
    std::memset(room(k), ' ', k);
    n_ += k;
    left -= k;
  }
}

void TextWriter::before() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (first_.empty()) return;
  if (!first_.back()) put(',');
  first_.back() = false;
  if (pretty_) newline_indent(first_.size());
}

void TextWriter::key(std::string_view k) {
  // A short plain key, as record keys are, goes in with its comma, quotes and colon at once.
  constexpr std::size_t kShortKey = 64;
  const auto* u = reinterpret_cast<const unsigned char*>(k.data());
  if (!pretty_ && k.size() <= kShortKey && detail::string_stop(u, 0, k.size()) == k.size()) {
    char* at = room(k.size() + 4);
    char* const begin = at;
    if (!first_.back()) *at++ = ',';
    first_.back() = false;
    *at++ = '"';
    std::memcpy(at, k.data(), k.size());
    at += k.size();
    *at++ = '"';
    *at++ = ':';
    n_ += static_cast<std::size_t>(at - begin);
    after_key_ = true;
    return;
  }
  if (!first_.back()) put(',');
  first_.back() = false;
  if (pretty_) newline_indent(first_.size());
  append_escaped(k);
  if (pretty_) put(": ", 2);
  else put(':');
  after_key_ = true;
}

void TextWriter::open(char c) {
  before();
  put(c);
  first_.push_back(true);
}

void TextWriter::close(char c) {
  bool empty = first_.back();
  first_.pop_back();
  if (pretty_ && !empty) newline_indent(first_.size());
  put(c);
}

void TextWriter::u64(std::uint64_t v) {
  before();
  char* at = room(24);
  n_ = static_cast<std::size_t>(std::to_chars(at, at + 24, v).ptr - buf_);
}

void TextWriter::i64(std::int64_t v) {
  before();
  char* at = room(24);
  n_ = static_cast<std::size_t>(std::to_chars(at, at + 24, v).ptr - buf_);
}

void TextWriter::f64(double v) {
  before();
  flush();
  append_float(out_, v);
}

void TextWriter::json(const Value& v) {
  before();
  flush();
  TreeText t(out_, pretty_);
  t.value(v, first_.size());
  t.finish();
}

void TreeWriter::i64(std::int64_t v) {
  if (v >= 0) put(Value(static_cast<std::uint64_t>(v)));
  else put(Value(v));
}

void TreeWriter::f64(double v) {
  if (std::isfinite(v)) put(Value(v));
  else put(Value());
}

void TreeWriter::string(std::string_view s) {
  // Same U+FFFD rule as the text writer, so both forms stay identical.
  if (text::is_valid_utf8(s)) put(Value(std::string(s)));
  else put(Value(text::lossy_utf8(s)));
}

Value* TreeWriter::put(Value v) {
  if (stack_.empty()) {
    root_ = std::move(v);
    return &root_;
  }
  Value* top = stack_.back();
  if (top->is_array()) {
    auto& vec = top->get_ref<Value::array_t&>();
    vec.push_back(std::move(v));
    return &vec.back();
  }
  // Records and maps never write a key twice, so no lookup is needed here.
  auto& obj = top->get_ref<Value::object_t&>();
  auto& vec = static_cast<std::vector<std::pair<const std::string, Value>>&>(obj);
  vec.emplace_back(std::move(key_), std::move(v));
  key_.clear();
  return &vec.back().second;
}

void TreeWriter::begin_object(std::size_t hint) {
  Value obj = Value::object();
  static_cast<std::vector<std::pair<const std::string, Value>>&>(obj.get_ref<Value::object_t&>()).reserve(hint);
  stack_.push_back(put(std::move(obj)));
}

void TreeWriter::begin_array(std::size_t hint) {
  Value arr = Value::array();
  arr.get_ref<Value::array_t&>().reserve(hint);
  stack_.push_back(put(std::move(arr)));
}

std::string dump(const Value& v, Layout layout) {
  std::string out;
  append_dump(out, v, layout);
  return out;
}

void append_dump(std::string& out, const Value& v, Layout layout) {
  if (v.is_structured() && layout == Layout::compact) out.reserve(out.size() + text_size_hint(v));
  TreeText t(out, layout == Layout::pretty);
  t.value(v, 0);
  t.finish();
}

}  // namespace qz::json
