#include "adapters/agents/codex/delta_line.hpp"

#include <array>

#include "support/json/envelope.hpp"
#include "support/log.hpp"

namespace qz::adapters::agents::codex::adapter {

namespace {

struct DeltaParams {
  std::optional<std::string> thread_id;
  std::string item_id;
  std::string delta;
};
QZ_JSON_RECORD(DeltaParams, (thread_id, item_id, delta), .key("thread_id", "threadId").key("item_id", "itemId"))

// The methods handle_notification maps to item deltas; the first four are text, the rest output.
constexpr std::array<std::string_view, 6> kDeltaMethods = {
    "item/agentMessage/delta",           "item/plan/delta",
    "item/reasoning/textDelta",          "item/reasoning/summaryTextDelta",
    "item/commandExecution/outputDelta", "item/fileChange/outputDelta"};
constexpr int kFirstOutput = 4;

// Under `m`. False when the note is not the chat's own thread's: side threads and sub-agents want the tree.
bool emit_note(Shared& sh, DeltaNote& note, std::string& raw) {
  if (note.thread_id) {
    if (sh.side_routes.contains(*note.thread_id)) return false;
    if (sh.thread_id && *note.thread_id != *sh.thread_id) return false;
  }
  namespace it = protocol::items;
  it::ItemDelta d = note.output ? it::ItemDelta{it::OutputDelta{std::move(note.delta)}}
                                : it::ItemDelta{it::TextDelta{std::move(note.delta)}};
  sh.emit(protocol::events::ItemDelta{std::move(note.item_id), std::move(d)}, std::move(raw));
  return true;
}

}  // namespace

std::optional<DeltaNote> read_delta_note(std::string_view line) {
  DeltaParams params;
  auto kind = json::read_envelope(line, {"method", "params", "id"},
                                  [](std::string_view method) {
                                    for (std::size_t k = 0; k < kDeltaMethods.size(); ++k)
                                      if (method == kDeltaMethods[k]) return static_cast<int>(k);
                                    return -1;
                                  },
                                  params);
  if (!kind) return std::nullopt;
  return DeltaNote{std::move(params.thread_id), std::move(params.item_id), std::move(params.delta),
                   *kind >= kFirstOutput};
}

Result<OutputLine> decode_output_line(std::string_view line) {
  if (auto note = read_delta_note(line)) return OutputLine{std::move(*note)};
  auto frame = codec::classify(line);
  if (!frame.ok()) return std::move(frame).error();
  return OutputLine{std::move(frame).value()};
}

void handle_output_line(const SharedPtr& sh, std::string raw, OutputLine line) {
  if (auto* note = std::get_if<DeltaNote>(&line)) {
    {
      std::lock_guard l(sh->m);
      if (emit_note(*sh, *note, raw)) return;
    }
    auto frame = codec::classify(raw);
    if (!frame.ok()) {
      log::warn(kTarget, "codex: unparseable frame, skipping (" + frame.error().message() + "): " + raw);
      return;
    }
    line = std::move(frame).value();
  }
  handle_frame(sh, std::move(raw), std::move(std::get<codec::Frame>(line)));
}

}  // namespace qz::adapters::agents::codex::adapter
