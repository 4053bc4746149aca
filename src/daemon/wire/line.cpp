#include "daemon/wire/line.hpp"

#include "daemon/wire/notifications.hpp"

namespace qz::wire {

SharedEventPtr share_event(std::uint64_t seq, std::string_view event_json) {
  return std::make_shared<const std::string>(event_line_tail(seq, event_json));
}

std::size_t Line::size() const { return event_ ? prefix_->size() + event_->size() : text_.size(); }

void Line::append_to(std::string& out) const {
  if (!event_) {
    out += text_;
    return;
  }
  out += *prefix_;
  out += *event_;
}

std::string Line::take() && {
  if (!event_) return std::move(text_);
  return str();
}

std::string Line::str() const {
  if (!event_) return text_;
  std::string out;
  out.reserve(size());
  append_to(out);
  return out;
}

}  // namespace qz::wire
