#pragma once
// A pull reader over one of the three inputs a record is read from: JSON text (read in one pass), a JSON
// tree (`Value`), or buffered content (`Content`). The generic record reader is written once against this
// interface; the inputs differ only where the reading rules say so (see `Input`).

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "support/json/value.hpp"

namespace qz::json {

enum class Input { text, tree, content };

// Nesting limit of JSON text: opening the 128th level fails.
inline constexpr int kMaxDepth = 128;

// Thrown inside a read and turned into the read's one failure message at the top.
struct ReadFailure {
  std::string message;
};

class Source {
 public:
  // Opening level `max_depth` of nesting fails.
  explicit Source(int max_depth = kMaxDepth) : max_depth_(max_depth) {}
  virtual ~Source() = default;
  virtual Input input() const = 0;

  // Kind of the next value; text sources lex numbers here and report syntax errors.
  virtual Tok peek() = 0;
  virtual void take_null() = 0;
  virtual bool take_bool() = 0;
  virtual std::uint64_t take_uint() = 0;
  virtual std::int64_t take_neg() = 0;
  virtual double take_float() = 0;
  // The view stays valid until the next call on this source.
  virtual std::string_view take_string() = 0;
  virtual std::string take_string_owned() { return std::string(take_string()); }

  // Containers. begin_* consume the opening bracket and return the element count when the input knows it.
  virtual std::optional<std::size_t> begin_array() = 0;
  // True when another element follows; false once the array is closed (its end consumed).
  virtual bool next_element() = 0;
  virtual std::optional<std::size_t> begin_object() = 0;
  // The next key, or none once the object is closed. The view stays valid until the value is read.
  virtual std::optional<std::string_view> next_key() = 0;

  // One whole value: skipped, buffered as content, or built as a tree (repeated keys collapse).
  virtual void skip();
  virtual Content capture();
  virtual Value take_value();

  // Where a failure found now is reported: " at line L column C" for text, empty otherwise.
  virtual std::string position() const = 0;
  [[noreturn]] void fail(std::string message) const { throw ReadFailure{std::move(message) + position()}; }

  int max_depth() const { return max_depth_; }

 protected:
  const int max_depth_;
};

// Describes the next value for a failure message ("integer `5`", "string \"x\"", "map", ...). Scalars are
// consumed; arrays and objects are not.
std::string take_unexpected(Source& src);
std::string describe_string(std::string_view s);
// Shortest decimal form that reads back as the same double, always with a fraction or an exponent.
std::string format_float(double f);
void append_float(std::string& out, double f);

// "`a`", "`a` or `b`", "one of `a`, `b`, `c`".
std::string name_list(const std::string_view* names, std::size_t count);

// Sources over the three inputs. The text source reads one value; the others walk a tree they do not own.
class TextSource;
class TreeSource;
class ContentSource;

}  // namespace qz::json
