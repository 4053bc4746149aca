#pragma once
// The JSON engine: one strict reader and one writer for every record of the daemon.
//
//   auto r = qz::json::from_text<Foo>(line);          // Result<Foo>; failures carry " at line L column C"
//   auto r = qz::json::from_tree<Foo>(value);         // from an RPC request's parsed params
//   std::string s = qz::json::to_text(foo);           // compact; Layout::pretty for settings files
//   qz::json::Value t = qz::json::to_tree(foo);       // dump(t) == to_text(foo), byte for byte
//   auto v = qz::json::parse(text);                   // Result<Value>; repeated keys: first place, last value

#include "support/error.hpp"
#include "support/json/codec.hpp"

namespace qz::json {

namespace detail {
template <class T, class F>
Result<T> run_read(F&& f) {
  try {
    T out{};
    f(out);
    return out;
  } catch (ReadFailure& e) { return Error(ErrorKind::parse, std::move(e.message)); }
}
}  // namespace detail

template <class T>
Result<T> from_text(std::string_view text) {
  return detail::run_read<T>([&](T& out) {
    TextSource s(text);
    read_value(s, out);
    if (!s.at_end()) s.fail("trailing characters");
  });
}

template <class T>
Result<T> from_tree(const Value& v) {
  return detail::run_read<T>([&](T& out) {
    TreeSource s(v);
    read_value(static_cast<Source&>(s), out);
  });
}

template <class T>
Result<T> from_content(Content c) {
  return detail::run_read<T>([&](T& out) {
    ContentSource s(c, nullptr);
    read_value(static_cast<Source&>(s), out);
  });
}

// Several values back to back in one text (event-log lines that lost a line feed).
class TextStream {
 public:
  explicit TextStream(std::string_view text, int max_depth = kMaxDepth) : text_(text), max_depth_(max_depth) {}
  // Skips white space; true when another value follows.
  bool more() {
    TextSource s(text_, pos_, max_depth_);
    bool end = s.at_end();
    pos_ = s.offset();
    return !end;
  }
  template <class T>
  Result<T> next() {
    std::size_t consumed = 0;
    auto r = detail::run_read<T>([&](T& out) {
      TextSource s(text_, pos_, max_depth_);
      read_value(s, out);
      consumed = s.offset();
    });
    pos_ = r.ok() ? consumed : text_.size();
    return r;
  }
  // The next value read into `out` where it stands (left half made when the read fails).
  template <class T>
  Result<void> next_into(T& out) {
    try {
      TextSource s(text_, pos_, max_depth_);
      read_value(s, out);
      pos_ = s.offset();
      return ok();
    } catch (ReadFailure& e) {
      pos_ = text_.size();
      return Error(ErrorKind::parse, std::move(e.message));
    }
  }
  std::size_t offset() const { return pos_; }

 private:
  std::string_view text_;
  int max_depth_;
  std::size_t pos_ = 0;
};

// Opening level `max_depth` of nesting fails.
Result<Value> parse(std::string_view text, int max_depth = kMaxDepth);

template <class T>
void append_text(std::string& out, const T& v, Layout layout = Layout::compact) {
  TextWriter w(out, layout);
  write_value(w, v);
}

template <class T>
std::string to_text(const T& v, Layout layout = Layout::compact) {
  std::string out;
  append_text(out, v, layout);
  return out;
}

template <class T>
Value to_tree(const T& v) {
  TreeWriter w;
  write_value(w, v);
  return w.take();
}

}  // namespace qz::json
