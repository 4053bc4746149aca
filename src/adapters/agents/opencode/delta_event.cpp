#include "adapters/agents/opencode/delta_event.hpp"

#include "support/json/envelope.hpp"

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

bool handle_part_delta(OpencodeServer* server, std::string& raw, EmitBatch& batch) {
  auto d = read_part_delta(raw);
  if (!d) return false;
  auto session = server->find(d->session_id);
  if (!session) return true;
  batch.hold(session->events);
  namespace it = protocol::items;
  it::ItemDelta delta = d->field == "text" ? it::ItemDelta{it::TextDelta{std::move(d->delta)}}
                                           : it::ItemDelta{it::OutputDelta{std::move(d->delta)}};
  session->emit(protocol::events::ItemDelta{std::move(d->part_id), std::move(delta)}, std::move(raw));
  return true;
}

}  // namespace qz::adapters::agents::opencode::adapter
