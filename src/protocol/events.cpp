#include "protocol/events.hpp"

namespace qz::protocol::events {

std::string_view EventPayload::kind() const {
  using TI = json::detail::TaggedInfo<EventPayload>;
  return TI::kinds[index()];
}

void Event::append_json(std::string& out) const { json::append_text(out, *this); }

std::string Event::to_json() const {
  std::string out;
  out.reserve(128);
  append_json(out);
  return out;
}

std::shared_ptr<const std::string> Event::to_shared_json() const {
  return std::make_shared<const std::string>(to_json());
}

Result<std::vector<Event>> Event::parse_line(std::string_view line) {
  std::vector<Event> out;
  json::TextStream stream(line, kLineMaxDepth);
  while (stream.more()) {
    auto ev = stream.next<Event>();
    if (!ev) return std::move(ev).error();
    out.push_back(std::move(ev).value());
  }
  return out;
}

}  // namespace qz::protocol::events
