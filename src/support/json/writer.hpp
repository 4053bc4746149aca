#pragma once
// The two targets of the one writer: text (compact or pretty) appended to one buffer, and an
// insertion-ordered tree. Rendering a tree as text gives the same bytes as writing the record as text.

#include <string>
#include <string_view>
#include <vector>

#include "support/json/value.hpp"

namespace qz::json {

class TextWriter {
 public:
  TextWriter(std::string& out, Layout layout) : out_(out), pretty_(layout == Layout::pretty) {}

  void null() {
    before();
    out_ += "null";
  }
  void boolean(bool b) {
    before();
    out_ += b ? "true" : "false";
  }
  void u64(std::uint64_t v);
  void i64(std::int64_t v);
  void f64(double v);
  void string(std::string_view s) {
    before();
    append_escaped(s);
  }
  void json(const Value& v);

  void begin_object(std::size_t) { open('{'); }
  void key(std::string_view k);
  void end_object() { close('}'); }
  void begin_array(std::size_t) { open('['); }
  void end_array() { close(']'); }

 private:
  void before();
  void open(char c);
  void close(char c);
  void newline_indent(std::size_t depth);
  void append_escaped(std::string_view s);

  std::string& out_;
  bool pretty_;
  bool after_key_ = false;
  std::vector<bool> first_;
};

class TreeWriter {
 public:
  TreeWriter() = default;

  void null() { put(Value()); }
  void boolean(bool b) { put(Value(b)); }
  void u64(std::uint64_t v) { put(Value(v)); }
  void i64(std::int64_t v);
  void f64(double v);
  void string(std::string_view s);
  void json(const Value& v) { put(v); }

  void begin_object(std::size_t hint);
  void key(std::string_view k) { key_.assign(k); }
  void end_object() { stack_.pop_back(); }
  void begin_array(std::size_t hint);
  void end_array() { stack_.pop_back(); }

  Value take() { return std::move(root_); }

 private:
  Value* put(Value v);

  Value root_;
  std::vector<Value*> stack_;
  std::string key_;
};

// Renders a tree by the writing rules (objects in key order, shortest floats, escapes).
std::string dump(const Value& v, Layout layout = Layout::compact);
void append_dump(std::string& out, const Value& v, Layout layout = Layout::compact);

}  // namespace qz::json
