#pragma once
// One line for a connection's writer: plain text, or a line kept in two shared parts, a prefix of its own
// and a rest that many lines share (one event's text, made once for every subscription it goes to), or a
// head and tail around a large shared body. The writer puts a line together straight into its buffer, so
// sending one text on many lines costs no copy (and no allocation) per line.

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace qz::text {

// A text made once and sent on many lines.
using SharedText = std::shared_ptr<const std::string>;

// A long text kept by its maker as shared parts, its bytes the parts in order: one part made again leaves
// the others as they are, and nothing joins them to send them.
using Parts = std::vector<SharedText>;

// A body kept alive by a shared owner of any type that holds it (a string, a buffer a file was read into):
// a large answer's body, sent from where it lies.
struct SharedBody {
  SharedBody() = default;
  SharedBody(std::nullptr_t) {}  // NOLINT: no body
  template <class T, class = std::enable_if_t<std::is_convertible_v<const T&, std::string_view>>>
  SharedBody(std::shared_ptr<T> held)  // NOLINT: any shared text converts
      : text(held ? std::string_view(*held) : std::string_view()), owner(std::move(held)) {}

  explicit operator bool() const { return owner != nullptr; }
  bool operator==(std::nullptr_t) const { return owner == nullptr; }

  std::string_view text;
  std::shared_ptr<const void> owner;
};

class Line {
 public:
  Line() = default;
  // Implicit: every plain line converts.
  Line(std::string text) : text_(std::move(text)) {}
  Line(const char* text) : text_(text) {}
  // `prefix` then the shared `rest`.
  Line(SharedText prefix, SharedText rest) : prefix_(std::move(prefix)), rest_(std::move(rest)) {}
  // `head`, the shared `body`, then `tail`: a large answer made from a kept text, which the writer sends
  // straight from its pieces.
  Line(std::string head, SharedBody body, std::string_view tail);
  // The same around a body kept in parts, each sent as it is.
  Line(std::string head, std::shared_ptr<const Parts> parts, std::string_view tail);

  bool is_prefixed() const { return rest_ != nullptr; }
  bool is_pieces() const { return body_ || parts_ != nullptr; }
  // The line's bytes in order: a plain line's text, a prefix and its rest, or head, body (or each of its
  // parts) and tail.
  std::vector<std::string_view> pieces() const;
  // The line's length in bytes, without its newline.
  std::size_t size() const;
  // Appends the line (without its newline) to `out`.
  void append_to(std::string& out) const;
  // The line as text: a plain line's own string is moved out.
  std::string take() &&;
  std::string str() const;

 private:
  std::string text_;
  SharedText prefix_;
  SharedText rest_;
  SharedBody body_;                     // text_ is its head up to split_, its tail after
  std::shared_ptr<const Parts> parts_;  // the same, in parts
  std::size_t split_ = 0;
};

}  // namespace qz::text
