#include "daemon/engine/base/summary_carry.hpp"

#include <utility>

namespace qz::engine {

namespace ce = core::eventlog;

SummaryCarry::Due SummaryCarry::take(const protocol::events::Event& event, const std::optional<std::string>& agent_text,
                                     const std::optional<ce::LogCheckpoint>& turn_end) {
  std::lock_guard g(mutex_);
  if (warm_ && fold(event, agent_text)) {
    const bool start = reach(turn_end);
    if (warm_) return {start ? Due::What::write : Due::What::nothing};
  } else if (seeding_) {
    if (early_.size() < kMaxEarly) {
      early_.push_back(Early{event, agent_text, turn_end});
      return {};
    }
    cold_locked();
  }
  // Cold: the refresh reads what came before from the log, and writes a newer summary than one still due.
  if (!turn_end) return {};
  due_.reset();
  seeding_ = ++seeds_;
  return {Due::What::seed, *seeding_};
}

bool SummaryCarry::seeded(std::uint64_t id, std::optional<Folded> written) {
  std::lock_guard g(mutex_);
  if (seeding_ != id) return false;
  seeding_.reset();
  auto early = std::move(early_);
  early_.clear();
  if (!written) return false;
  const std::uint64_t last_seq = written->log.last_seq;
  warm_.emplace(Warm{ce::SnapshotFold::seeded(std::move(written->recovery)), std::move(written->work),
                     std::move(written->last_agent_message), last_seq, std::nullopt});
  // Once a writer is due it must run, whatever follows: it ends the writer's turn.
  bool write = false;
  for (const Early& e : early) {
    // The rest of a run the seed's checkpoint was taken after: the refresh folded it already.
    if (e.event.seq <= last_seq) continue;
    if (!warm_ || !fold(e.event, e.agent_text)) break;
    if (reach(e.turn_end)) write = true;
  }
  return write;
}

std::optional<SummaryCarry::Folded> SummaryCarry::next_write() {
  std::lock_guard g(mutex_);
  if (!due_) {
    writing_ = false;
    return std::nullopt;
  }
  return std::exchange(due_, std::nullopt);
}

void SummaryCarry::cold() {
  std::lock_guard g(mutex_);
  cold_locked();
}

bool SummaryCarry::fold(const protocol::events::Event& event, const std::optional<std::string>& agent_text) {
  Warm& w = *warm_;
  // Seqs of one log's appends run on by one: a gap is an event this carry never saw.
  if (event.seq != w.last_seq + 1) {
    cold_locked();
    return false;
  }
  w.last_seq = event.seq;
  w.recovery.push(event, false);
  w.work.fold(event);
  if (agent_text) w.last_agent_message = *agent_text;
  return true;
}

bool SummaryCarry::reach(const std::optional<ce::LogCheckpoint>& turn_end) {
  Warm& w = *warm_;
  // A run is logged whole before its events are taken in: the checkpoint of a turn end in it lies at the
  // run's last event, where a refresh would have folded to.
  if (turn_end) {
    if (turn_end->last_seq < w.last_seq || (w.end_at && turn_end->last_seq < w.end_at->last_seq)) {
      cold_locked();
      return false;
    }
    w.end_at = *turn_end;
  }
  if (!w.end_at || w.end_at->last_seq != w.last_seq) return false;
  const ce::LogCheckpoint at = *w.end_at;
  w.end_at.reset();
  return finish(at);
}

bool SummaryCarry::finish(const ce::LogCheckpoint& at) {
  Warm& w = *warm_;
  // As a refresh does: the recovery finished, and the next one folds on from what it wrote.
  auto recovery = std::move(w.recovery).finish().recovery;
  w.recovery = ce::SnapshotFold::seeded(recovery);
  due_ = Folded{at, std::move(recovery), w.work, w.last_agent_message};
  if (writing_) return false;
  writing_ = true;
  return true;
}

void SummaryCarry::cold_locked() {
  warm_.reset();
  seeding_.reset();
  early_.clear();
}

}  // namespace qz::engine
