#pragma once
// A chat's boot summary carried along as the hub takes its events in, so that a turn's end writes the
// summary from memory instead of reading the turn back out of the log and parsing it again.
//
// It starts cold, holding nothing (most loaded chats never end a turn in a run). The first turn end has
// the summary refreshed from the log as before; what that refresh wrote seeds the carry, and the events
// taken while it ran wait in a list until then. From there each step repeats what a refresh from the
// previous summary does: the recovery fold seeded from the summary's recovery, the event folded into it,
// into the work record and into the newest agent message, and at a turn end the recovery finished and
// folded on from what was finished. So the summary it hands out is the one such a refresh writes.
// Anything it cannot vouch for sends it cold again, and the next turn end refreshes from the log: an
// event whose seq does not follow the last one's (an append that went past the hub), a seed that failed.
//
// Summaries to write are coalesced: one writer at a time takes the newest, so an older one never lands
// after a newer one and a burst of turn ends writes once.
//
// Thread-safe (one short mutex, never held across a wait): `take` runs under the chat's event hold,
// `seeded`, `next_write` and `cold` on the blocking pool.

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/eventlog/fold.hpp"
#include "daemon/engine/base/session_work.hpp"
#include "protocol/events.hpp"

namespace qz::engine {

class SummaryCarry {
 public:
  // What a boot summary holds beside its version.
  struct Folded {
    core::eventlog::LogCheckpoint log;
    core::eventlog::SessionRecovery recovery;
    checkouts::SessionWork work;
    std::optional<std::string> last_agent_message;
  };

  // What the caller does after a take.
  struct Due {
    enum class What { nothing, seed, write };
    What what = What::nothing;
    std::uint64_t seed = 0;  // with `seed`: the id to hand back to `seeded`
  };

  // Takes in one logged event, in log order: `agent_text` its agent message text, `turn_end` the log's
  // checkpoint right after it when it ends a turn. `seed`: refresh the summary from the log up to
  // `turn_end` and hand what was written to `seeded`. `write`: run `next_write` until it gives none.
  Due take(const protocol::events::Event& event, const std::optional<std::string>& agent_text,
           const std::optional<core::eventlog::LogCheckpoint>& turn_end);

  // What the refresh of seed `id` wrote (none: it wrote nothing). True: run `next_write` until it gives none.
  bool seeded(std::uint64_t id, std::optional<Folded> written);

  // The newest summary to write; none, and the writer's turn ends, when there is none.
  std::optional<Folded> next_write();

  // Holds nothing again (a summary still due stays due: its writer refreshes it from the log when it
  // cannot be written as it is either): what it wrote could not be written as it was, and the next turn
  // end refreshes from the log.
  void cold();

 private:
  struct Warm {
    core::eventlog::SnapshotFold recovery;
    checkouts::SessionWork work;
    std::optional<std::string> last_agent_message;
    std::uint64_t last_seq = 0;
    std::optional<core::eventlog::LogCheckpoint> end_at;  // a turn end's checkpoint not folded to yet
  };
  // An event taken while the seed was being made.
  struct Early {
    protocol::events::Event event;
    std::optional<std::string> agent_text;
    std::optional<core::eventlog::LogCheckpoint> turn_end;
  };
  // More events than this while a seed is made (a stalled blocking pool) are not kept: it goes cold.
  static constexpr std::size_t kMaxEarly = 4096;

  // Under mutex_. False: the event does not follow, and the carry went cold.
  bool fold(const protocol::events::Event& event, const std::optional<std::string>& agent_text);
  // Under mutex_, after a fold: notes a turn end's checkpoint, and finishes the summary once the folds
  // reach it. True when no writer runs yet (the caller starts one).
  bool reach(const std::optional<core::eventlog::LogCheckpoint>& turn_end);
  // Under mutex_: the summary at `at`, which the folds reached, made the one to write; true as for reach.
  bool finish(const core::eventlog::LogCheckpoint& at);
  void cold_locked();

  std::mutex mutex_;
  std::optional<Warm> warm_;
  std::optional<std::uint64_t> seeding_;  // the seed being made
  std::uint64_t seeds_ = 0;
  std::vector<Early> early_;  // while seeding_
  std::optional<Folded> due_;
  bool writing_ = false;
};

}  // namespace qz::engine
