/*
 * Joins or lists a line's bytes according to which members are set: a shared rest is tested first,
 * then a body or parts, and otherwise the text stands alone. Measuring, listing and appending must
 * agree on that order, since str() reserves by one and fills by another.
 */
#include "support/line.hpp"

namespace qz::text {

Line::Line(std::string head, SharedBody body, std::string_view tail)
    : text_(std::move(head)), body_(std::move(body)), split_(text_.size()) {
  // split_ took the head's length before this append, relying on text_ being declared before it:
  // head "ab" and tail "c" give "abc" with split_ 2.
  text_.append(tail);
}

Line::Line(std::string head, std::shared_ptr<const Parts> parts, std::string_view tail)
    : text_(std::move(head)), parts_(std::move(parts)), split_(text_.size()) {
  text_.append(tail);
}

std::size_t Line::size() const {
  if (rest_) return prefix_->size() + rest_->size();
  // A plain line has an empty body, so it adds nothing here.
  std::size_t n = text_.size() + body_.text.size();
  if (parts_)
    for (const auto& p : *parts_) n += p->size();
  return n;
}

std::vector<std::string_view> Line::pieces() const {
  if (rest_) return {*prefix_, *rest_};
  if (!is_pieces()) return {text_};
  const std::string_view text = text_;
  // An empty head or tail still yields an empty piece; the views last only while this line stays
  // alive and unchanged.
  std::vector<std::string_view> out{text.substr(0, split_)};
  if (body_) out.emplace_back(body_.text);
  if (parts_)
    for (const auto& p : *parts_) out.emplace_back(*p);
  out.push_back(text.substr(split_));
  return out;
}

void Line::append_to(std::string& out) const {
  if (rest_) {
    out.append(*prefix_);
    out.append(*rest_);
    return;
  }
  if (!is_pieces()) {
    out.append(text_);
    return;
  }
  const std::string_view text = text_;
  out.append(text.substr(0, split_));
  if (body_) out.append(body_.text);
  if (parts_)
    for (const auto& p : *parts_) out.append(*p);
  out.append(text.substr(split_));
}

std::string Line::take() && {
  if (!rest_ && !is_pieces()) return std::move(text_);
  return str();
}

std::string Line::str() const {
  if (!rest_ && !is_pieces()) return text_;
  std::string out;
  out.reserve(size());
  append_to(out);
  return out;
}

}  // namespace qz::text
