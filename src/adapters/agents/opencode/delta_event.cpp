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

std::optional<ExactPartDelta> read_exact_part_delta(std::string_view raw) {
  json::ExactReader r(raw);
  std::string_view event, message;
  std::optional<ExactPartDelta> d(std::in_place);
  if (r.lit(R"({"id":")") && r.plain(event) && r.lit(R"(,"type":"message.part.delta","properties":{"sessionID":")") &&
      r.plain(d->session_id) && r.lit(R"(,"messageID":")") && r.plain(message) && r.lit(R"(,"partID":")") &&
      r.plain(d->part_id) && r.lit(R"(,"field":")") && r.plain(d->field) && r.lit(R"(,"delta":")") &&
      r.text(d->delta) && r.lit("}}") && r.end())
    return d;
  return std::nullopt;
}

namespace {

bool emit_part_delta(OpencodeServer* server, std::string_view session_id, std::string_view part_id, bool text,
                     std::string delta_text, std::string& raw, EmitBatch& batch) {
  auto session = server->find(session_id);
  if (!session) return true;
  batch.hold(session->events);
  namespace it = protocol::items;
  it::ItemDelta delta = text ? it::ItemDelta{it::TextDelta{std::move(delta_text)}}
                             : it::ItemDelta{it::OutputDelta{std::move(delta_text)}};
  // The part's id is copied out before the text it may point into moves.
  protocol::events::ItemDelta event{std::string(part_id), std::move(delta)};
  session->emit(std::move(event), std::move(raw));
  return true;
}

}  // namespace

bool handle_part_delta(OpencodeServer* server, std::string& raw, EmitBatch& batch) {
  if (auto d = read_exact_part_delta(raw))
    return emit_part_delta(server, d->session_id, d->part_id, d->field == "text", std::move(d->delta), raw, batch);
  auto d = read_part_delta(raw);
  if (!d) return false;
  return emit_part_delta(server, d->session_id, d->part_id, d->field == "text", std::move(d->delta), raw, batch);
}

}  // namespace qz::adapters::agents::opencode::adapter
