#include "support/json/writer.hpp"

#include <array>
#include <charconv>
#include <cmath>

#include "support/json/source.hpp"
#include "support/text.hpp"

namespace qz::json {

namespace {

// 0: copy as is; 1: needs an escape; 2: non-ASCII, check the UTF-8 sequence.
constexpr auto kEscapeClass = [] {
  std::array<std::uint8_t, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[c] = 1;
  t['"'] = 1;
  t['\\'] = 1;
  for (int c = 0x80; c < 0x100; ++c) t[c] = 2;
  return t;
}();

}  // namespace

void TextWriter::append_escaped(std::string_view s) {
  static const char* hex = "0123456789abcdef";
  const auto* u = reinterpret_cast<const unsigned char*>(s.data());
  const auto* end = u + s.size();
  const std::size_t start = out_.size();
  out_.reserve(out_.size() + s.size() + 2);
  out_ += '"';
  const auto* run = u;
  const auto* p = u;
  while (p < end) {
    std::uint8_t cls = kEscapeClass[*p];
    if (cls == 0) {
      ++p;
      continue;
    }
    if (cls == 2) {
      std::size_t len = text::utf8_sequence_at(s, static_cast<std::size_t>(p - u));
      if (len) {
        p += len;
        continue;
      }
      // Not UTF-8: the text is written as its lossy decoding (U+FFFD), so the output always reads back.
      out_.resize(start);
      append_escaped(text::lossy_utf8(s));
      return;
    }
    out_.append(reinterpret_cast<const char*>(run), static_cast<std::size_t>(p - run));
    switch (*p) {
      case '"': out_ += "\\\""; break;
      case '\\': out_ += "\\\\"; break;
      case '\b': out_ += "\\b"; break;
      case '\f': out_ += "\\f"; break;
      case '\n': out_ += "\\n"; break;
      case '\r': out_ += "\\r"; break;
      case '\t': out_ += "\\t"; break;
      default:
        out_ += "\\u00";
        out_ += hex[*p >> 4];
        out_ += hex[*p & 0xF];
    }
    ++p;
    run = p;
  }
  out_.append(reinterpret_cast<const char*>(run), static_cast<std::size_t>(p - run));
  out_ += '"';
}

void TextWriter::newline_indent(std::size_t depth) {
  out_ += '\n';
  out_.append(depth * 2, ' ');
}

void TextWriter::before() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (first_.empty()) return;
  if (!first_.back()) out_ += ',';
  first_.back() = false;
  if (pretty_) newline_indent(first_.size());
}

void TextWriter::key(std::string_view k) {
  if (!first_.back()) out_ += ',';
  first_.back() = false;
  if (pretty_) newline_indent(first_.size());
  append_escaped(k);
  out_ += pretty_ ? ": " : ":";
  after_key_ = true;
}

void TextWriter::open(char c) {
  before();
  out_ += c;
  first_.push_back(true);
}

void TextWriter::close(char c) {
  bool empty = first_.back();
  first_.pop_back();
  if (pretty_ && !empty) newline_indent(first_.size());
  out_ += c;
}

void TextWriter::u64(std::uint64_t v) {
  before();
  char buf[24];
  auto [e, ec] = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, static_cast<std::size_t>(e - buf));
}

void TextWriter::i64(std::int64_t v) {
  before();
  char buf[24];
  auto [e, ec] = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, static_cast<std::size_t>(e - buf));
}

void TextWriter::f64(double v) {
  before();
  append_float(out_, v);
}

void TextWriter::json(const Value& v) {
  switch (v.type()) {
    case Value::value_t::null:
    case Value::value_t::discarded: null(); return;
    case Value::value_t::boolean: boolean(v.get<bool>()); return;
    case Value::value_t::number_unsigned: u64(v.get<std::uint64_t>()); return;
    case Value::value_t::number_integer: i64(v.get<std::int64_t>()); return;
    case Value::value_t::number_float: f64(v.get<double>()); return;
    case Value::value_t::string: string(v.get_ref<const std::string&>()); return;
    case Value::value_t::array:
      begin_array(v.size());
      for (const auto& e : v) json(e);
      end_array();
      return;
    case Value::value_t::object:
      begin_object(v.size());
      for (auto it = v.begin(); it != v.end(); ++it) {
        key(it.key());
        json(it.value());
      }
      end_object();
      return;
    case Value::value_t::binary:
      begin_array(0);
      for (auto b : v.get_binary()) u64(b);
      end_array();
      return;
  }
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
  TextWriter w(out, layout);
  w.json(v);
}

}  // namespace qz::json
