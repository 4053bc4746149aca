#pragma once
// The narrow way background tasks use chats: create one, prompt it, read its record, find the end of a turn
// in its event log, archive it, and count a task's preparation as work for keep-awake. The runner holds it
// as an interface so its logic runs against any implementation; ChatTaskSessions is the daemon's, over the
// engine's chats and worktrees.
//
// `get`, `turn_outcome_since` and `setup_running` answer at once (`turn_outcome_since` may read the chat's
// log file when its in-memory tail no longer covers the cursor); the others do their work when awaited.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "adapters/adapter.hpp"
#include "daemon/engine/chats/launch/params.hpp"
#include "daemon/engine/worktrees/setups.hpp"
#include "protocol/session.hpp"
#include "support/error.hpp"
#include "support/rt/types.hpp"

namespace qz::engine {
class Chats;
class Worktrees;
}  // namespace qz::engine

namespace qz::tasks {

struct TurnOutcome {
  bool completed = false;
  std::string error;  // when not completed
  bool operator==(const TurnOutcome&) const = default;
};

// Keeps the engine's count of task preparations raised while it lives.
using SetupRunningGuard = engine::SetupDone;

class TaskSessions {
 public:
  virtual ~TaskSessions() = default;
  virtual rt::awaitable<Result<protocol::session::SessionMeta>> create(engine::CreateSessionParams params) = 0;
  // The id of the turn the prompt started.
  virtual rt::awaitable<Result<std::string>> prompt(std::string session_id, adapters::ContentBlocks content) = 0;
  virtual rt::awaitable<Result<void>> archive(std::string session_id) = 0;
  // None once the chat is gone (never made, deleted or archived).
  virtual std::optional<protocol::session::SessionMeta> get(std::string_view session_id) = 0;
  // The events after `since_seq`: the new cursor (the last one read) and how `turn_id` ended, when it has.
  virtual std::pair<std::uint64_t, std::optional<TurnOutcome>> turn_outcome_since(std::string_view session_id,
                                                                                  std::string_view turn_id,
                                                                                  std::uint64_t since_seq) = 0;
  virtual SetupRunningGuard setup_running() = 0;
};

class ChatTaskSessions final : public TaskSessions {
 public:
  ChatTaskSessions(std::shared_ptr<engine::Chats> chats, std::shared_ptr<engine::Worktrees> worktrees)
      : chats_(std::move(chats)), worktrees_(std::move(worktrees)) {}
  rt::awaitable<Result<protocol::session::SessionMeta>> create(engine::CreateSessionParams params) override;
  rt::awaitable<Result<std::string>> prompt(std::string session_id, adapters::ContentBlocks content) override;
  rt::awaitable<Result<void>> archive(std::string session_id) override;
  std::optional<protocol::session::SessionMeta> get(std::string_view session_id) override;
  std::pair<std::uint64_t, std::optional<TurnOutcome>> turn_outcome_since(std::string_view session_id,
                                                                          std::string_view turn_id,
                                                                          std::uint64_t since_seq) override;
  SetupRunningGuard setup_running() override;

 private:
  const std::shared_ptr<engine::Chats> chats_;
  const std::shared_ptr<engine::Worktrees> worktrees_;
};

// The scan `turn_outcome_since` makes over events already read; the first end of `turn_id` decides.
std::pair<std::uint64_t, std::optional<TurnOutcome>> outcome_in(const std::vector<protocol::events::Event>& events,
                                                                std::string_view turn_id, std::uint64_t since_seq);

}  // namespace qz::tasks
