/*
 * Keeps an outgoing line as one string or as shared pieces. Whatever the form, size, append_to and
 * str follow the same order of bytes as pieces.
 */
#include "daemon/wire/line.hpp"

#include "daemon/wire/notifications.hpp"

namespace qz::wire {

SharedEventPtr share_event(std::uint64_t seq, std::string_view event_json) {
  return std::make_shared<const std::string>(event_line_tail(seq, event_json));
}

// split_ is measured after head moves into text_ and before tail joins it: a 10-byte head and
// 2-byte tail give split_ 10 in 12 bytes.
Line::Line(std::string head, std::shared_ptr<const std::string> body, std::string_view tail)
    : text_(std::move(head)), body_(std::move(body)), split_(text_.size()) {
  text_.append(tail);
}

std::size_t Line::size() const {
  if (event_) return prefix_->size() + event_->size();
  return body_ ? text_.size() + body_->size() : text_.size();
}

std::array<std::string_view, 3> Line::pieces() const {
  if (event_) return {*prefix_, *event_, {}};
  if (body_) {
    const std::string_view text = text_;
    return {text.substr(0, split_), *body_, text.substr(split_)};
  }
  return {text_, {}, {}};
}

void Line::append_to(std::string& out) const {
  for (std::string_view piece : pieces()) out.append(piece);
}

std::string Line::take() && {
  // Shared text may have other holders, so it is copied, never moved out.
  if (!event_ && !body_) return std::move(text_);
  return str();
}

std::string Line::str() const {
  if (!event_ && !body_) return text_;
  std::string out;
  out.reserve(size());
  append_to(out);
  return out;
}

}  // namespace qz::wire
