#include "adapters/agents/opencode/delta_event.hpp"

#include "support/json/envelope.hpp"

namespace qz::adapters::agents::opencode::adapter {

namespace {

// A string member read as a view of the text it stands in. One with escapes has no such view: it is
// refused, which leaves the event to the general path.
struct Verbatim {
  std::string_view text;
};
std::string qz_json_expect(const Verbatim*) { return "a string"; }
template <class S>
void qz_json_read(S& s, Verbatim& out) {
  if (s.peek() != json::Tok::string) json::fail_type(s, "a string");
  if constexpr (std::is_same_v<S, json::TextSource>) {
    std::string_view v = s.take_string();
    std::string_view all = s.text();
    if (v.data() >= all.data() && v.data() + v.size() <= all.data() + all.size()) {
      out.text = v;
      return;
    }
  }
  s.fail("a string with escapes");
}

struct PartDeltaProps {
  Verbatim session_id;
  std::string part_id;
  std::string field;
  std::string delta;
};
QZ_JSON_RECORD(PartDeltaProps, (session_id, part_id, field, delta),
               .key("session_id", "sessionID").key("part_id", "partID"))

}  // namespace

std::optional<PartDelta> read_part_delta(std::string_view raw) {
  PartDeltaProps props;
  auto kind = json::read_envelope(
      raw, {"type", "properties"}, [](std::string_view type) { return type == "message.part.delta" ? 0 : -1; }, props);
  if (!kind) return std::nullopt;
  return PartDelta{props.session_id.text, std::move(props.part_id), std::move(props.field), std::move(props.delta)};
}

bool handle_part_delta(OpencodeServer* server, std::string& raw, EmitBatch& batch) {
  auto d = read_part_delta(raw);
  if (!d) return false;
  auto session = server->find(d->session_id);
  if (!session) return true;
  batch.hold(session->events);
  namespace it = protocol::items;
  it::ItemDelta delta = d->field == "text" ? it::ItemDelta{it::TextDelta{std::move(d->delta)}}
                                           : it::ItemDelta{it::OutputDelta{std::move(d->delta)}};
  // The view of `raw` is not used once the event has taken it over.
  session->events.emit(protocol::events::ItemDelta{std::move(d->part_id), std::move(delta)}, RawFrame{std::move(raw)});
  return true;
}

}  // namespace qz::adapters::agents::opencode::adapter
