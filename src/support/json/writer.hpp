#pragma once
// The two targets of the one writer: text (compact or pretty) appended to one buffer, and an
// insertion-ordered tree. Rendering a tree as text gives the same bytes as writing the record as text.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "support/json/value.hpp"

namespace qz::json {

// Writes into a buffer of its own, appended to `out` when it fills, at flush() and at the end: `out` holds
// every byte written once flush() has run or the writer is gone.
class TextWriter {
 public:
  TextWriter(std::string& out, Layout layout) : out_(out), pretty_(layout == Layout::pretty) {}
  TextWriter(const TextWriter&) = delete;
  TextWriter& operator=(const TextWriter&) = delete;
  ~TextWriter() { flush(); }

  void null() {
    before();
    put("null", 4);
  }
  void boolean(bool b) {
    before();
    if (b) put("true", 4);
    else put("false", 5);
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

  // Appends what is buffered to the string.
  void flush() {
    out_.append(buf_, n_);
    n_ = 0;
  }

 private:
  void before();
  void open(char c);
  void close(char c);
  void newline_indent(std::size_t depth);
  void append_escaped(std::string_view s);

  // Room for k more bytes at the write position, k at most the buffer's size.
  char* room(std::size_t k) {
    if (sizeof buf_ - n_ < k) flush();
    return buf_ + n_;
  }
  void put(char c) {
    *room(1) = c;
    ++n_;
  }
  // Any length: what does not fit the buffer goes straight to the string.
  void put(const char* s, std::size_t k);

  std::string& out_;
  bool pretty_;
  bool after_key_ = false;
  std::vector<bool> first_;
  // A token at a time appended to a string costs more than the writing: bytes are gathered here.
  char buf_[4096];
  std::size_t n_ = 0;  // bytes in buf_ not yet appended to out_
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
