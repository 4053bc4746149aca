#include "adapters/agents/opencode/delta_event.hpp"

#include "support/json/envelope.hpp"
#include "support/json/exact.hpp"

namespace qz::adapters::agents::opencode::adapter {

namespace {

struct PartDeltaProps {
  std::string session_id;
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
  return PartDelta{std::move(props.session_id), std::move(props.part_id), std::move(props.field),
                   std::move(props.delta)};
}

bool read_exact_part_delta(std::string_view raw, ExactPartDelta& out) {
  json::ExactReader r(raw);
  std::string_view event, message;
  return r.lit(R"({"id":")") && r.plain(event) &&
         r.lit(R"(,"type":"message.part.delta","properties":{"sessionID":")") && r.plain(out.session_id) &&
         r.lit(R"(,"messageID":")") && r.plain(message) && r.lit(R"(,"partID":")") && r.plain(out.part_id) &&
         r.lit(R"(,"field":")") && r.plain(out.field) && r.lit(R"(,"delta":")") && r.text(out.delta, out.decoded) &&
         r.lit("}}") && r.end();
}

namespace {

// `decoded` holds the delta's text when it had to be decoded (it is then taken over), else `delta` views it.
void emit_part_delta(EventRun& run, std::string_view session_id, std::string_view part_id, std::string_view field,
                     std::string_view delta, std::string& decoded, std::string_view raw) {
  const auto& session = run.chat(session_id);
  if (!session) return;
  const bool output = !(field.size() == 4 && std::char_traits<char>::compare(field.data(), "text", 4) == 0);
  run.lock_chat(*session);
  session->open_parts.delta(part_id, output, delta);
  auto make = [&] {
    namespace ev = protocol::events;
    namespace it = protocol::items;
    ev::EventPayload payload(std::in_place_type<ev::ItemDelta>, std::string(part_id));
    auto& event = std::get<ev::ItemDelta>(payload);
    // Made and moved in: cheaper than assigning into the empty string.
    std::string& text =
        output ? event.delta.emplace<it::OutputDelta>().text : std::get<it::TextDelta>(event.delta).text;
    text = !decoded.empty() && delta.data() == decoded.data() ? std::move(decoded) : std::string(delta);
    return payload;
  };
  run.emit_locked(make, raw);
}

}  // namespace

bool handle_exact_part_delta(EventRun& run, std::string_view raw) {
  ExactPartDelta d;
  if (!read_exact_part_delta(raw, d)) return false;
  emit_part_delta(run, d.session_id, d.part_id, d.field, d.delta, d.decoded, raw);
  return true;
}

bool handle_part_delta(EventRun& run, std::string_view raw) {
  if (handle_exact_part_delta(run, raw)) return true;
  auto general = read_part_delta(raw);
  if (!general) return false;
  emit_part_delta(run, general->session_id, general->part_id, general->field, general->delta, general->delta, raw);
  return true;
}

}  // namespace qz::adapters::agents::opencode::adapter
