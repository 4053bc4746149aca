#pragma once
// The three concrete sources. Only the top-level read functions and the tagged-record reader need these.

#include <memory>
#include <vector>

#include "support/json/source.hpp"

namespace qz::json {

class TextSource final : public Source {
 public:
  // Reads from `start`; positions count from the start of `text`. Opening level `max_depth` fails.
  explicit TextSource(std::string_view text, std::size_t start = 0, int max_depth = kMaxDepth)
      : Source(max_depth), s_(text), i_(start) {}

  Input input() const override { return Input::text; }
  Tok peek() override;
  void take_null() override;
  bool take_bool() override;
  std::uint64_t take_uint() override;
  std::int64_t take_neg() override;
  double take_float() override;
  std::string_view take_string() override;
  std::string take_string_owned() override;
  std::optional<std::size_t> begin_array() override;
  bool next_element() override;
  std::optional<std::size_t> begin_object() override;
  std::optional<std::string_view> next_key() override;
  void skip() override;
  std::string position() const override;

  // Starts over on `text` from its beginning, keeping the buffers grown so far (for a reader of many lines).
  void reset(std::string_view text) {
    s_ = text;
    i_ = 0;
    depth_ = 0;
    pending_colon_ = false;
    first_.clear();
    scratch_used_ = false;
    num_ready_ = false;
  }

  // Skips white space; true when nothing but white space is left.
  bool at_end();
  std::size_t offset() const { return i_; }
  std::string_view text() const { return s_; }

 private:
  [[noreturn]] void syntax(const char* what) const { fail(what); }
  void skip_ws();
  void lex_number();
  void expect_literal(std::string_view lit);
  std::string_view lex_string();  // i_ at the opening quote
  void open();
  void close();
  // Steps to the next member of the open array or object; false once `closing` ends it.
  bool next_member(char closing, const char* eof, const char* expected);

  std::string_view s_;
  std::size_t i_ = 0;
  int depth_ = 0;
  bool pending_colon_ = false;
  std::vector<bool> first_;  // per open container: nothing read in it yet
  std::string scratch_;
  bool scratch_used_ = false;  // the last string was unescaped into scratch_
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
  std::size_t text_depth_ = 0;  // arrays and objects of the kept text open now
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
