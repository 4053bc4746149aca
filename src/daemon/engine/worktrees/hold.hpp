#pragma once
// A chat's worktree setup as the daemon runs it: the hold that makes every started setup end with a
// status, and the run that reports the preparation as the chat's setup item.
//
// The run blocks (copies, clones, the setup command): chat creation spawns `run_setup`, which moves it to
// the blocking pool. `Publish` is called from that thread and returns once the chat's hub took the event,
// so the chat sees item_started, the output deltas in order, then item_completed.

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "core/worktree/runner.hpp"
#include "daemon/engine/worktrees/store.hpp"
#include "protocol/events.hpp"
#include "support/rt/types.hpp"

namespace qz::worktrees {

using Prepared = core::worktree_setup::Prepared;
using ChatExists = std::function<bool()>;
using Publish = std::function<void(protocol::events::EventPayload)>;

// Owned by the run. Dropped unsettled (the run ended without an outcome, or creation gave up on a failure
// path): a chat that still exists gets failed with "worktree setup stopped before it finished", so its
// prompts are refused rather than sent into a half-prepared worktree; a chat that is gone is forgotten.
class SetupHold {
 public:
  SetupHold(std::string session_id, std::shared_ptr<WorktreeStore> store, ChatExists chat_exists);
  SetupHold(SetupHold&& other) noexcept;
  SetupHold& operator=(SetupHold&&) = delete;
  SetupHold(const SetupHold&) = delete;
  SetupHold& operator=(const SetupHold&) = delete;
  ~SetupHold();

  const std::string& session_id() const { return session_id_; }
  bool chat_exists() const { return chat_exists_ && chat_exists_(); }
  void status(const SetupStatus& status);
  // Gives the final status; the drop then does nothing more.
  void settle(const SetupStatus& status);

 private:
  std::string session_id_;
  std::shared_ptr<WorktreeStore> store_;
  ChatExists chat_exists_;
  bool settled_ = false;
};

// What a prompt waits for before it is sent: nothing once the setup is final and did not fail; a setup that
// stands failed refuses the prompt with the failure text.
rt::awaitable<Result<void>> before_prompt(std::shared_ptr<WorktreeStore> store, std::string session_id);

// The setup item's turn: "setup-" + the chat's session id.
std::string setup_turn(std::string_view session_id);

// Prepares a worktree on the calling thread; ends by settling the hold.
void run_setup_blocking(SetupHold hold, const std::filesystem::path& main, const std::filesystem::path& worktree,
                        const Prepared& prepared, const Publish& publish,
                        core::worktree_setup::SetupTiming timing = {});
// The setup's task: chat creation spawns it into the chat's tasks and keeps no handle to it.
rt::awaitable<void> run_setup(SetupHold hold, std::filesystem::path main, std::filesystem::path worktree,
                              Prepared prepared, Publish publish);

}  // namespace qz::worktrees
