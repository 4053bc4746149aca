#pragma once
// One line for a client connection's writer: plain text, or a subscription's `event` line kept in its two
// parts, the subscription's prefix and the rest, which is the same for every subscription the event goes to
// and made once. The writer puts an event line together straight into its buffer, so publishing an event to
// many subscriptions costs no copy (and no allocation) per subscription.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace qz::wire {

// One event as published: its `event` line after the subscription's prefix (the seq, the event's text, the
// closing braces).
using SharedEventPtr = std::shared_ptr<const std::string>;

// A long text kept by its maker as shared parts, its bytes the parts in order: one part made again leaves
// the others as they are, and nothing joins them to send them.
using TextParts = std::vector<std::shared_ptr<const std::string>>;

// Text kept alive by a shared owner of any type that holds it (a string, a buffer a file was read into):
// a large answer's body, sent from where it lies.
struct SharedText {
  SharedText() = default;
  SharedText(std::nullptr_t) {}  // NOLINT: no body
  template <class T, class = std::enable_if_t<std::is_convertible_v<const T&, std::string_view>>>
  SharedText(std::shared_ptr<T> held)  // NOLINT: any shared text converts
      : text(held ? std::string_view(*held) : std::string_view()), owner(std::move(held)) {}

  explicit operator bool() const { return owner != nullptr; }
  bool operator==(std::nullptr_t) const { return owner == nullptr; }

  std::string_view text;
  std::shared_ptr<const void> owner;
};

// `event_json` is the event's text (seq, at_ms, payload).
SharedEventPtr share_event(std::uint64_t seq, std::string_view event_json);

class Line {
 public:
  Line() = default;
  // Implicit: every plain line converts.
  Line(std::string text) : text_(std::move(text)) {}
  Line(const char* text) : text_(text) {}
  // `prefix` as event_line_prefix made it.
  Line(std::shared_ptr<const std::string> prefix, SharedEventPtr event)
      : prefix_(std::move(prefix)), event_(std::move(event)) {}
  // `head`, the shared `body`, then `tail`: a large answer made from a kept text, which the writer sends
  // straight from its pieces.
  Line(std::string head, SharedText body, std::string_view tail);
  // The same around a body kept in parts, each sent as it is.
  Line(std::string head, std::shared_ptr<const TextParts> parts, std::string_view tail);

  bool is_event() const { return event_ != nullptr; }
  bool is_pieces() const { return body_ || parts_ != nullptr; }
  // The line's bytes in order: a plain line's text, an event's prefix and rest, or head, body (or each of
  // its parts) and tail.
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
  std::shared_ptr<const std::string> prefix_;
  SharedEventPtr event_;
  SharedText body_;                         // text_ is its head up to split_, its tail after
  std::shared_ptr<const TextParts> parts_;  // the same, in parts
  std::size_t split_ = 0;
};

}  // namespace qz::wire
