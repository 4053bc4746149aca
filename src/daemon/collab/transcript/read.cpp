/*
 * Renders a chat's event log by feeding its events in order to a Renderer, inside work that waits
 * for the transcript gate. transcript_of derives the speaker's label from the chat record and
 * leaves the rest to read.
 */
#include "daemon/collab/transcript/read.hpp"

#include "adapters/harness.hpp"
#include "core/eventlog/scan_all.hpp"
#include "daemon/collab/transcript/bounded.hpp"
#include "support/log.hpp"

namespace qz::collab::transcript {

namespace {
constexpr std::string_view kTranscriptLogTarget = "qz::collab";
}  // namespace

rt::awaitable<Result<Rendered, CollabError>> read(std::string label,
                                                  std::shared_ptr<const core::eventlog::EventLog> log,
                                                  std::uint64_t budget, messages::AgentNames names) {
  auto work = [label = std::move(label), events = std::move(log), budget, names = std::move(names)]() -> Rendered {
    // The label and names are copied, not moved, because the failure path below builds a second
    // renderer from them.
    Renderer renderer(label, budget, names);
    // finish consumes the renderer, moving its texts out, so nothing may be added afterwards.
    if (!events) return std::move(renderer).finish();
    auto scanned = core::eventlog::scan_all(*events, [&](const protocol::events::Event& ev) { renderer.add(ev); });
    if (!scanned.ok()) {
      std::string e = scanned.error().to_string();
      log::error(kTranscriptLogTarget,
                 "transcript: event log read failed; returning empty transcript rather than partial history",
                 {log::kv("error", e)});
      // The first renderer may already hold entries from before the failure; a fresh one with
      // nothing added yields "(no messages yet)".
      return Renderer(label, budget, names).finish();
    }
    return std::move(renderer).finish();
  };
  auto out = co_await bounded_work(ReadKind::transcript, std::move(work));
  co_return out;
}

std::string speaker_label(const protocol::session::SessionMeta& chat, const messages::AgentNames& names) {
  std::string_view id = chat.id;
  if (id.starts_with("ext-")) return names(id.substr(4));
  return names(adapters::harness::agent_id(chat.harness, chat.agent));
}

rt::awaitable<Result<Rendered, CollabError>> transcript_of(protocol::session::SessionMeta chat,
                                                           std::shared_ptr<const core::eventlog::EventLog> log,
                                                           std::uint64_t budget, messages::AgentNames names) {
  // The label needs its own statement: inside the call below, `names` could be moved away before
  // speaker_label reads it.
  std::string label = speaker_label(chat, names);
  auto out = co_await read(std::move(label), std::move(log), budget, std::move(names));
  co_return out;
}

}  // namespace qz::collab::transcript
