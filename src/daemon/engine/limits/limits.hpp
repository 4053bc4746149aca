#pragma once
// The limits service: the wait a chat enters when its harness account runs out of usage, the automatic
// "continue" once the limit resets, the account failover that offers (and, by the machine's setting, takes)
// another account, moving a chat to another account, and the usage settings and history. It learns of each
// chat's events as an observer of the chats. A chat's limit state is its `limit_wait` (stored with its row)
// plus its LimitCarry (memory only): the carry remembers the attempt count from a "continue" until the
// turn it started settles.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/db/sessions.hpp"
#include "core/db/settings.hpp"
#include "core/db/usage.hpp"
#include "daemon/engine/base/daemon_session.hpp"
#include "daemon/engine/base/usage.hpp"
#include "daemon/engine/chats/chats.hpp"
#include "daemon/engine/limits/limit_state.hpp"
#include "daemon/engine/limits/rules.hpp"
#include "daemon/engine/neighbours/accounts.hpp"
#include "protocol/events.hpp"
#include "protocol/usage.hpp"
#include "support/error.hpp"
#include "support/rt/group.hpp"
#include "support/rt/task.hpp"
#include "support/rt/types.hpp"

namespace qz::engine {

class Limits : public ChatObserver, public std::enable_shared_from_this<Limits> {
 public:
  // The wall clock (ms since the epoch) the limit rules read.
  using Clock = std::function<std::uint64_t()>;
  // How the automatic "continue" is sent.
  using Prompt = std::function<rt::awaitable<Result<void>>(std::string, adapters::ContentBlocks)>;

  // `wall_clock_ms` none: the system clock; `prompt` none: the chats' prompt.
  Limits(rt::Executor ex, std::shared_ptr<core::db::SessionStore> db, std::shared_ptr<core::db::UsageStore> usage,
         std::shared_ptr<core::db::SettingStore> settings, std::shared_ptr<AccountsPort> accounts,
         std::shared_ptr<Chats> chats, Clock wall_clock_ms, Prompt prompt);

  // What the limit rules remember between events (tests look at it).
  LimitCarries& carries() { return carries_; }

  // ---- settings and history

  // Reads both settings; a missing row or failed read gives the default. Blocks (database).
  limits::UsageSettings usage_settings();
  // The same, read on the blocking pool.
  rt::awaitable<limits::UsageSettings> read_usage_settings();
  rt::awaitable<Result<void>> set_usage_settings(bool continue_at_reset, bool switch_accounts_on_limit);
  // Saves both settings (an absent switch keeps the one in effect) and answers them as read back.
  rt::awaitable<Result<limits::UsageSettings>> update_usage_settings(bool continue_at_reset,
                                                                     std::optional<bool> switch_accounts_on_limit);
  // The recorded usage samples from `from_ms` to `to_ms` (database times), totalled or grouped; the
  // database's failure as it is. Runs on the blocking pool.
  rt::awaitable<Result<std::vector<protocol::usage::UsageRow>>> usage_summary(
      std::int64_t from_ms, std::int64_t to_ms, std::vector<protocol::usage::UsageGroup> group_by,
      std::int32_t utc_offset_min);
  // usage_summary's rows with the agents whose token usage is recorded.
  rt::awaitable<Result<protocol::usage::UsageSummary>> usage_report(std::int64_t from_ms, std::int64_t to_ms,
                                                                    std::vector<protocol::usage::UsageGroup> group_by,
                                                                    std::int32_t utc_offset_min);

  // ---- a chat's limit wait

  rt::awaitable<Result<void>> set_limit_continue(std::string session_id, bool enabled);
  rt::awaitable<void> end_limit_wait(std::string session_id, SessionPtr session);
  // Ends the wait and sends "continue" when the chat is idle; without a wait only when forced.
  rt::awaitable<void> continue_after_limit(std::string session_id, SessionPtr session, bool force);
  rt::awaitable<void> continue_now(std::string session_id, SessionPtr session);
  // Starts a continue task for every chat whose resume time is at or before `now_ms`; the handles are for a
  // caller that must know when they are done (the periodic loop drops them: the group owns the tasks).
  std::vector<rt::JoinHandle<void>> continue_due_waits(std::uint64_t now_ms);
  // Moves the chat to another account of its harness: saves it, stops an idle live harness so the next turn
  // starts on the new account, tells subscribers, and continues the chat when `continue_after`.
  rt::awaitable<Result<void>> switch_account(std::string session_id, std::string account, bool continue_after);

  // ---- the loops

  // Spawns the account-failover worker, then the limits loop (prune once, then a tick every `tick`).
  void start(std::chrono::milliseconds tick = limits::kTick);
  // Chat ids handed to the account failover, and its wake-up.
  void queue_failover(std::string session_id);
  // Publishes the other accounts that can take a limited chat and, by the machine's setting, switches it to
  // the best one at the limit's first attempt. Reports nothing.
  rt::awaitable<void> failover(std::string session_id);
  // Daemon exit: both loops and what they started stop; later ones do not run.
  rt::awaitable<void> stop();

  // ---- as an observer of the chats: after a chat's event, starts, ends or stores its limit wait.
  bool on_event(const std::string& session_id, const protocol::events::Event& event) override;
  rt::awaitable<void> after_event(std::string session_id, SessionPtr session, protocol::events::Event event) override;

 private:
  // The failover loop: one `failover` task per queued chat id. Started once, by start.
  void start_failover();
  std::uint64_t now_ms() const;

  const rt::Executor ex_;
  const std::shared_ptr<core::db::SessionStore> db_;
  const std::shared_ptr<core::db::UsageStore> usage_;
  const std::shared_ptr<core::db::SettingStore> settings_;
  const std::shared_ptr<AccountsPort> accounts_;
  const std::shared_ptr<Chats> chats_;
  const Clock wall_clock_ms_;
  const Prompt prompt_;
  LimitCarries carries_;
  FailoverQueue failover_queue_;
  // Loops hold the service weakly, so a service whose last user let go ends them; one-shot tasks hold it
  // while they run.
  rt::TaskGroup limits_tasks_;    // the limits loop and the continues it starts
  rt::TaskGroup failover_tasks_;  // the account failover loop and its per-chat tasks
};

}  // namespace qz::engine
