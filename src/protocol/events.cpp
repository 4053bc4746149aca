#include "protocol/events.hpp"

#include <charconv>

#include "support/json/exact.hpp"

namespace qz::protocol::events {

std::string_view EventPayload::kind() const {
  using TI = json::detail::TaggedInfo<EventPayload>;
  return TI::kinds[index()];
}

namespace {

// As the record writer writes a string (escapes, bad UTF-8 as U+FFFD).
void append_string(std::string& out, std::string_view s) {
  json::TextWriter w(out, json::Layout::compact);
  w.string(s);
}

void append_number(std::string& out, std::uint64_t v) {
  char digits[24];
  auto [end, ec] = std::to_chars(digits, digits + sizeof digits, v);
  out.append(digits, end);
}

// A streamed delta, the event a long turn is made of, in the record writer's layout without walking the
// record: the same bytes, a fraction of the work. Its fixed parts are views: appended as C strings, each
// would be measured again at every event.
void append_delta_json(std::string& out, const Event& e, const ItemDelta& d) {
  using namespace std::string_view_literals;
  static_assert(std::variant_size_v<items::ItemDelta::variant> == 2, "a new kind of delta needs its layout here");
  const bool output = std::holds_alternative<items::OutputDelta>(d.delta);
  const std::string& text =
      output ? std::get<items::OutputDelta>(d.delta).text : std::get<items::TextDelta>(d.delta).text;
  out += R"({"seq":)"sv;
  append_number(out, e.seq);
  out += R"(,"at_ms":)"sv;
  append_number(out, e.at_ms);
  out += R"(,"payload":{"type":"item_delta","item_id":)"sv;
  append_string(out, d.item_id);
  out += output ? R"(,"delta":{"type":"output","text":)"sv : R"(,"delta":{"type":"text","text":)"sv;
  append_string(out, text);
  out += "}}}"sv;
}

// A delta's line laid out as append_delta_json lays it out, read without the record reader; false for any
// other layout, which the general reader then reads to the same event.
bool read_delta_line(std::string_view line, Event& e) {
  json::ExactReader r(line);
  std::uint64_t seq = 0, at_ms = 0;
  std::string item_id, text;
  if (!(r.lit(R"({"seq":)") && r.count(seq) && r.lit(R"(,"at_ms":)") && r.count(at_ms) &&
        r.lit(R"(,"payload":{"type":"item_delta","item_id":")") && r.text(item_id) && r.lit(R"(,"delta":{"type":")")))
    return false;
  bool output = false;
  if (r.lit(R"(output","text":")")) output = true;
  else if (!r.lit(R"(text","text":")")) return false;
  if (!(r.text(text) && r.lit("}}}") && r.end())) return false;
  e.seq = seq;
  e.at_ms = at_ms;
  e.payload = ItemDelta{std::move(item_id), output ? items::ItemDelta(items::OutputDelta{std::move(text)})
                                                   : items::ItemDelta(items::TextDelta{std::move(text)})};
  return true;
}

// A blank event made in place. `emplace_back()` would value-initialize it, which zeroes all of the
// payload's storage (half a kilobyte) before constructing it: a cost on every line a log read parses.
Event& fresh(std::vector<Event>& out) {
  return out.emplace_back(std::uint64_t{0}, std::uint64_t{0}, EventPayload(std::in_place_index<0>));
}

}  // namespace

void Event::append_json(std::string& out) const {
  if (const auto* d = std::get_if<ItemDelta>(&payload)) return append_delta_json(out, *this, *d);
  json::append_text(out, *this);
}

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
  if (read_delta_line(line, fresh(out))) return ok();
  out.clear();
  json::TextStream stream(line, kLineMaxDepth);
  while (stream.more()) {
    // Read where it stays, not moved there.
    if (auto read = stream.next_into(fresh(out)); !read.ok()) {
      out.clear();
      return read;
    }
  }
  return ok();
}

}  // namespace qz::protocol::events
