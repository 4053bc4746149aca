/*
 * Runs a chat's worktree setup and makes sure it ends in a status the chat's prompts can wait on.
 * `run_setup` packs everything into one record and moves it to the blocking pool, where a sink
 * turns the runner's callbacks into status changes on the hold and item events for the chat. The
 * hold travels by move along this path, and whichever instance is last to own it answers for the
 * outcome. `before_prompt` is the reading side: it waits on the same store entry.
 */
#include "daemon/engine/worktrees/hold.hpp"

#include "support/log.hpp"
#include "support/rt/task.hpp"

namespace qz::worktrees {

namespace fs = std::filesystem;
namespace ev = protocol::events;
namespace items = protocol::items;

SetupHold::SetupHold(std::string session_id, std::shared_ptr<WorktreeStore> store, ChatExists chat_exists)
    : session_id_(std::move(session_id)), store_(std::move(store)), chat_exists_(std::move(chat_exists)) {}

// The moved-from hold is marked settled, so its destructor does nothing. Without that, each move
// on the way to the pool thread would report a failed setup or forget it.
SetupHold::SetupHold(SetupHold&& other) noexcept
    : session_id_(std::move(other.session_id_)),
      store_(std::move(other.store_)),
      chat_exists_(std::move(other.chat_exists_)),
      settled_(std::exchange(other.settled_, true)) {}

SetupHold::~SetupHold() {
  if (settled_ || !store_) return;
  // A hold made without a `chat_exists` function counts as a chat that is gone, so its setup is
  // forgotten and not marked failed.
  if (chat_exists()) {
    log::warn("qz::worktrees", "worktree setup ended without an outcome", {log::kv("session", session_id_)});
    store_->give_status(session_id_, {SetupStatus::Kind::failed, "worktree setup stopped before it finished"});
  } else {
    store_->forget_setup(session_id_);
  }
}

void SetupHold::status(const SetupStatus& status) {
  if (store_) store_->give_status(session_id_, status);
}

void SetupHold::settle(const SetupStatus& status) {
  // Set before the status is given, so the destructor stays quiet even if giving it throws.
  settled_ = true;
  this->status(status);
}

rt::awaitable<Result<void>> before_prompt(std::shared_ptr<WorktreeStore> store, std::string session_id) {
  auto waiting = store->wait_setup(std::move(session_id));
  // No status at all, as for a chat without a setup, lets the prompt through just like a setup
  // that ended well.
  std::optional<SetupStatus> st = co_await std::move(waiting);
  if (st && st->kind == SetupStatus::Kind::failed)
    co_return Error("worktree setup failed; fix it and start the chat again\n" + st->failure);
  co_return ok();
}

std::string setup_turn(std::string_view session_id) { return "setup-" + std::string(session_id); }

namespace {

// Holds references only, so it must not outlive the hold and publisher it was made with; it lives
// on the stack of `run_setup_blocking`, whose arguments outlast it.
class HoldSink : public core::worktree_setup::SetupSink {
 public:
  HoldSink(SetupHold& hold, const Publish& publish) : hold_(hold), publish_(publish) {}
  bool chat_exists() override { return hold_.chat_exists(); }
  void status(const SetupStatus& s) override {
    // A final status must go through `settle`; sent as a plain status, it would be replaced by the
    // failure the hold's destructor gives.
    if (s.is_final()) hold_.settle(s);
    else hold_.status(s);
  }
  void item_started(const std::string& id, const std::string& command, const std::string& cwd) override {
    // The started item has empty output and no exit code; the completed one carries both under the
    // same id. Only this event names the turn.
    publish_(ev::ItemStarted{id, setup_turn(hold_.session_id()), items::CommandExec{command, cwd, {}, std::nullopt}});
  }
  void output(const std::string& id, const std::string& line) override {
    publish_(ev::ItemDelta{id, items::OutputDelta{line}});
  }
  void item_completed(const std::string& id, const std::string& command, const std::string& cwd,
                      const std::string& output, int exit) override {
    publish_(ev::ItemCompleted{id, items::CommandExec{command, cwd, output, exit}});
  }

 private:
  SetupHold& hold_;
  const Publish& publish_;
};

}  // namespace

// The hold is taken by value, so it ends with this call: if the runner returns or throws without a
// final status, the destructor supplies one.
void run_setup_blocking(SetupHold hold, const fs::path& main, const fs::path& worktree, const Prepared& prepared,
                        const Publish& publish, core::worktree_setup::SetupTiming timing) {
  HoldSink sink(hold, publish);
  core::worktree_setup::run_setup(sink, main, worktree, prepared, timing);
}

namespace {

struct SetupRun {
  SetupHold hold;
  fs::path main, worktree;
  Prepared prepared;
  Publish publish;
};

}  // namespace

rt::awaitable<void> run_setup(SetupHold hold, fs::path main, fs::path worktree, Prepared prepared, Publish publish) {
  // One shared record, not init-captures of the coroutine's parameters (GCC 12 miscompiles those). A task
  // dropped before the blocking call ran drops the hold unsettled with it.
  auto job = std::make_shared<SetupRun>(
      SetupRun{std::move(hold), std::move(main), std::move(worktree), std::move(prepared), std::move(publish)});
  // Moving the hold out of the record ties its end to the run itself, not to whoever drops the
  // last pointer to `job`.
  auto running = rt::spawn_blocking(
      [job] { run_setup_blocking(std::move(job->hold), job->main, job->worktree, job->prepared, job->publish); });
  co_await std::move(running);
}

}  // namespace qz::worktrees
