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
  QZ_TRY_VOID(parse_line_into(line, out));
  return out;
}

Result<void> Event::parse_line_into(std::string_view line, std::vector<Event>& out) {
  out.clear();
  json::TextStream stream(line, kLineMaxDepth);
  while (stream.more()) {
    // Read where it stays, not moved there.
    if (auto read = stream.next_into(out.emplace_back()); !read.ok()) {
      out.clear();
      return read;
    }
  }
  return ok();
}

}  // namespace qz::protocol::events
