/*
 * Ends the turn that a chat's log was left inside, by appending the events that are still due and
 * folding them into the loaded state. The events from the turn's start are replayed to find the
 * items in progress; their completions are appended first and the turn's failure last. Only events
 * the log accepted reach the work record, the last agent message and the recovery values, so
 * memory stays in step with the log.
 */
#include "daemon/engine/boot/open_turn.hpp"

#include <vector>

#include "daemon/engine/base/agent_message.hpp"
#include "daemon/engine/base/log_targets.hpp"
#include "support/log.hpp"

namespace qz::engine::boot {

namespace ce = core::eventlog;
namespace ev = protocol::events;
namespace it = protocol::items;

namespace {

// The items the open turn started and never completed, in the order they started, as they stood.
std::vector<ev::ItemCompleted> open_items(const ce::EventLog& log, const ce::OpenTurn& turn) {
  // Folded from the turn's start only: the fold counts an item open when its turn is the current one.
  const std::vector<ce::Event> events = log.read_since(turn.seq - 1);
  ce::SnapshotFold fold;
  for (const auto& e : events) fold.push(e, true);
  std::vector<ev::ItemCompleted> out;
  for (std::size_t i = 0; i < fold.item_count(); ++i) {
    const ce::SnapshotItem& item = fold.item(i);
    if (!item.in_progress) continue;
    ev::ItemCompleted done{item.item_id, item.payload};
    if (auto* call = std::get_if<it::ToolCall>(&done.payload)) {
      // A call logged without a presentation gets an empty one first, since the failed mark lives
      // inside it.
      if (!call->presentation) call->presentation.emplace();
      call->presentation->failed = true;
    }
    out.push_back(std::move(done));
  }
  return out;
}

}  // namespace

void end_open_turn(const std::string& session_id, Loaded& loaded) {
  if (!loaded.recovery.open_turn) return;
  // A copy, because the recovery values are moved from and replaced below while the last log line
  // still reads the turn.
  const ce::OpenTurn turn = *loaded.recovery.open_turn;
  std::vector<ev::EventPayload> ending;
  for (auto& item : open_items(*loaded.log, turn)) ending.emplace_back(std::move(item));
  ending.emplace_back(ev::TurnFailed{turn.turn, kDaemonStopped, std::nullopt});

  // Leaves out the turn's failure: two open items make three events, so `items` is 2 and the
  // ending is complete once three are logged.
  const std::size_t items = ending.size() - 1;
  std::vector<ce::Event> logged;
  for (auto& payload : ending) {
    auto appended = loaded.log->append(std::move(payload));
    if (!appended.ok()) {
      auto error = appended.error().to_string();
      log::warn(targets::kBoot, "ending the turn the daemon stopped in failed; the next start tries again",
                {log::kv("session", session_id), log::kv("turn", turn.turn), log::kv("error", error)});
      // Going on could log the turn's failure after a refused completion, and the next start would
      // then find no open turn to finish.
      break;
    }
    logged.push_back(std::move(*appended));
  }
  for (const auto& e : logged) {
    loaded.work.fold(e);
    if (auto text = agent_message_text(e)) loaded.last_agent_message = std::move(*text);
  }
  loaded.recovery = ce::EventLog::recovery_resume(std::move(loaded.recovery), logged);
  if (logged.size() == items + 1)
    log::info(targets::kBoot, "ended the turn the daemon stopped in",
              {log::kv("session", session_id), log::kv("turn", turn.turn),
               log::kv("items", static_cast<std::uint64_t>(items))});
}

}  // namespace qz::engine::boot
