// Usage limits and automatic continuation. A rate-limited turn puts the chat into a limit wait; by default
// the daemon ends the wait once the limit has reset and prompts the chat with "continue". A chat's limit
// state is its `limit_wait` (stored with its row) plus its LimitCarry (memory only): the carry remembers the
// attempt count from a "continue" until the turn it started settles.

#include "adapters/harness.hpp"
#include "core/paths.hpp"
#include "daemon/engine/base/error.hpp"
#include "daemon/engine/base/log_targets.hpp"
#include "daemon/engine/limits/limits.hpp"
#include "support/log.hpp"
#include "support/rt/rt.hpp"

namespace qz::engine {

namespace ev = protocol::events;
using protocol::usage::LimitWait;

namespace {

// The kinds the limit hooks act on.
bool has_limit_hook(const ev::EventPayload& p) {
  // Of the completed items only user messages matter: one either echoes our own "continue" or
  // shows that the chat was prompted some other way.
  if (auto* c = std::get_if<ev::ItemCompleted>(&p))
    return std::holds_alternative<protocol::items::UserMessage>(c->payload);
  return std::holds_alternative<ev::TurnCompleted>(p) || std::holds_alternative<ev::TurnFailed>(p) ||
         std::holds_alternative<ev::SessionLimit>(p);
}

}  // namespace

Limits::Limits(rt::Executor ex, std::shared_ptr<core::db::SessionStore> db, std::shared_ptr<core::db::UsageStore> usage,
               std::shared_ptr<core::db::SettingStore> settings, std::shared_ptr<AccountsPort> accounts,
               std::shared_ptr<Chats> chats, Clock wall_clock_ms, Prompt prompt)
    : ex_(std::move(ex)),
      db_(std::move(db)),
      usage_(std::move(usage)),
      settings_(std::move(settings)),
      accounts_(std::move(accounts)),
      chats_(std::move(chats)),
      wall_clock_ms_(std::move(wall_clock_ms)),
      prompt_(std::move(prompt)) {}

// Every time comparison of the limit rules goes through here, so a clock passed to the constructor
// moves them all together.
std::uint64_t Limits::now_ms() const { return wall_clock_ms_ ? wall_clock_ms_() : core::now_ms(); }

// A cheap filter without side effects. The kinds it accepts are the ones after_event branches on,
// so the two must change together.
bool Limits::on_event(const std::string&, const ev::Event& event) { return has_limit_hook(event.payload); }

rt::awaitable<Result<std::vector<protocol::usage::UsageRow>>> Limits::usage_summary(
    std::int64_t from_ms, std::int64_t to_ms, std::vector<protocol::usage::UsageGroup> group_by,
    std::int32_t utc_offset_min) {
  // The closure owns the store pointer and the arguments, so the query does not depend on this
  // object while it runs on a blocking thread.
  auto op = rt::spawn_blocking([database = usage_, from_ms, to_ms, group_by = std::move(group_by), utc_offset_min] {
    return database->usage_summary(from_ms, to_ms, group_by, utc_offset_min);
  });
  auto rows = co_await std::move(op);
  co_return rows;
}

rt::awaitable<Result<protocol::usage::UsageSummary>> Limits::usage_report(
    std::int64_t from_ms, std::int64_t to_ms, std::vector<protocol::usage::UsageGroup> group_by,
    std::int32_t utc_offset_min) {
  auto self = shared_from_this();
  auto reading = usage_summary(from_ms, to_ms, std::move(group_by), utc_offset_min);
  auto rows = co_await std::move(reading);
  if (!rows.ok()) co_return rows.error();
  protocol::usage::UsageSummary report;
  report.rows = std::move(*rows);
  report.covered_agents = adapters::harness::token_usage_agent_ids();
  co_return report;
}

// The continues started by continue_due_waits run in limits_tasks_ and the single failovers in
// failover_tasks_, so stopping the two groups ends these as well as the loops.
rt::awaitable<void> Limits::stop() {
  for (rt::TaskGroup* loops : {&limits_tasks_, &failover_tasks_}) {
    auto stopping = loops->stop();
    co_await std::move(stopping);
  }
}

// Blocks on the store, so coroutines call it through spawn_blocking. A missing key or a failed
// read leaves the default of UsageSettings. Other text falls to opposite sides: "yes" reads as on
// for continue_at_reset but as off for switch_accounts_on_limit.
limits::UsageSettings Limits::usage_settings() {
  limits::UsageSettings s;
  if (auto v = settings_->get_setting(limits::kContinueAtReset); v.ok() && *v) s.continue_at_reset = **v != "false";
  if (auto v = settings_->get_setting(limits::kSwitchAccountsOnLimit); v.ok() && *v)
    s.switch_accounts_on_limit = **v == "true";
  return s;
}

rt::awaitable<limits::UsageSettings> Limits::read_usage_settings() {
  auto self = shared_from_this();
  auto op = rt::spawn_blocking([self] { return self->usage_settings(); });
  limits::UsageSettings out = co_await std::move(op);
  co_return out;
}

// A caller that leaves out the account switch keeps the stored value, which is read first because
// set_usage_settings writes both keys. The answer is read back from the store after the write.
rt::awaitable<Result<limits::UsageSettings>> Limits::update_usage_settings(
    bool continue_at_reset, std::optional<bool> switch_accounts_on_limit) {
  auto self = shared_from_this();
  bool switch_accounts = false;
  if (switch_accounts_on_limit) {
    switch_accounts = *switch_accounts_on_limit;
  } else {
    auto reading = read_usage_settings();
    const limits::UsageSettings current = co_await std::move(reading);
    switch_accounts = current.switch_accounts_on_limit;
  }
  auto saving = set_usage_settings(continue_at_reset, switch_accounts);
  auto saved = co_await std::move(saving);
  if (!saved.ok()) co_return saved.error();
  auto reading = read_usage_settings();
  limits::UsageSettings out = co_await std::move(reading);
  co_return out;
}

// Saves both settings, then, when automatic continuing is turned off, takes the resume time from
// the waits already running. A failed write returns before any wait is touched.
rt::awaitable<Result<void>> Limits::set_usage_settings(bool continue_at_reset, bool switch_accounts_on_limit) {
  auto self = shared_from_this();
  auto settings = settings_;
  auto op = rt::spawn_blocking([settings, continue_at_reset, switch_accounts_on_limit]() -> Result<void> {
    QZ_TRY_VOID(settings->set_setting(limits::kContinueAtReset, continue_at_reset ? "true" : "false"));
    return settings->set_setting(limits::kSwitchAccountsOnLimit, switch_accounts_on_limit ? "true" : "false");
  });
  auto written = co_await std::move(op);
  if (!written.ok()) co_return internal("saving settings: " + written.error().to_string());
  // Turning the setting on re-arms nothing: a wait without a resume time stays as it is.
  if (continue_at_reset) co_return ok();
  // Existing waits keep waiting, by hand.
  for (auto& [id, session] : chats_->table().sessions().entries()) {
    std::optional<LimitWait> wait = session->read_meta([](const auto& m) { return m.limit_wait; });
    // A chat without a wait, or whose wait has no resume time, needs no change, so no event is
    // published for it.
    if (!wait || !wait->resume_at_ms) continue;
    wait->resume_at_ms.reset();
    auto emit = chats_->hub().on_event(id, session, ev::SessionLimit{std::move(wait)});
    co_await std::move(emit);
  }
  co_return ok();
}

// Turns automatic continuing on or off for the present wait of one chat, leaving the machine's
// setting alone.
rt::awaitable<Result<void>> Limits::set_limit_continue(std::string session_id, bool enabled) {
  auto self = shared_from_this();
  SessionPtr session = chats_->table().get_daemon_session(session_id);
  if (!session) co_return not_found("unknown session " + session_id);
  std::optional<LimitWait> wait = session->read_meta([](const auto& m) { return m.limit_wait; });
  if (!wait) co_return invalid_params("session " + session_id + " isn't waiting on a limit");
  // The same rule after_event applies to a new wait, with the caller's choice in place of the
  // setting; the attempts made so far still count.
  wait->resume_at_ms = limits::resume_at(now_ms(), wait->resets_at_ms, wait->attempts, enabled);
  // apply_event rather than on_event, because its result tells the caller whether the change was
  // taken.
  auto emit = chats_->hub().apply_event(session_id, session, ev::SessionLimit{std::move(wait)}, std::nullopt, false);
  auto applied = co_await std::move(emit);
  if (!applied.ok()) co_return internal("saving the limit wait: " + applied.error().to_string());
  co_return ok();
}

// Publishes an empty wait, and only when there is one to end, so ordinary turns and messages cause
// no limit event. after_event then stores the cleared wait when it handles that event.
rt::awaitable<void> Limits::end_limit_wait(std::string session_id, SessionPtr session) {
  if (!session->read_meta([](const auto& m) { return m.limit_wait.has_value(); })) co_return;
  auto emit = chats_->hub().on_event(std::move(session_id), std::move(session), ev::SessionLimit{std::nullopt});
  co_await std::move(emit);
}

// Moves a chat's limit state on after an event. A rate-limited failure opens a wait; a completed
// turn, another failure or a new user message drops the carry and ends the wait; a limit event
// writes the wait to the chat's row.
rt::awaitable<void> Limits::after_event(std::string session_id, SessionPtr session, ev::Event event) {
  auto self = shared_from_this();
  auto take_carry = [&]() -> std::optional<limits::LimitCarry> { return carries_.take(session_id); };

  if (auto* failed = std::get_if<ev::TurnFailed>(&event.payload)) {
    // A failure may come without a code; that counts as not rate-limited.
    const ev::RateLimited* limited = failed->code ? std::get_if<ev::RateLimited>(&*failed->code) : nullptr;
    if (!limited) {
      take_carry();
      auto op = end_limit_wait(session_id, session);
      co_await std::move(op);
      co_return;
    }
    const auto carry = take_carry();
    // Without a carry this is the first limit and attempts is 0. The "continue" that follows sets
    // a carry of 1, so if its turn is limited too the new wait has attempts 1, and the one after
    // that 2.
    const std::uint32_t attempts = carry ? carry->attempts : 0;
    auto op = rt::spawn_blocking([self] { return self->usage_settings(); });
    const limits::UsageSettings settings = co_await std::move(op);
    LimitWait wait;
    wait.window = limited->window;
    wait.resets_at_ms = limited->resets_at_ms;
    wait.resume_at_ms = limits::resume_at(now_ms(), limited->resets_at_ms, attempts, settings.continue_at_reset);
    wait.attempts = attempts;
    auto emit = chats_->hub().on_event(session_id, session, ev::SessionLimit{std::move(wait)});
    co_await std::move(emit);
    // Queued after the wait is published, because failover reads limit_wait from the chat and
    // gives up when there is none.
    if (session->read_meta([](const auto& m) { return m.account.has_value(); })) queue_failover(session_id);
  } else if (std::holds_alternative<ev::TurnCompleted>(event.payload)) {
    take_carry();
    auto op = end_limit_wait(session_id, session);
    co_await std::move(op);
  } else if (auto* done = std::get_if<ev::ItemCompleted>(&event.payload)) {
    if (!std::holds_alternative<protocol::items::UserMessage>(done->payload)) co_return;
    // The echo of our own "continue" neither ends the wait nor resets the count.
    if (carries_.settle_echo(session_id)) co_return;
    // A message that is not our echo starts afresh: the count is dropped, and the next limit
    // begins again at 0.
    take_carry();
    auto op = end_limit_wait(session_id, session);
    co_await std::move(op);
  } else if (std::holds_alternative<ev::SessionLimit>(event.payload)) {
    // The wait as it stands now, read and written under the row lock: hooks of two quick changes may run in
    // either order, and the row must end with the last one, as the log and memory do.
    auto database = db_;
    auto op = rt::spawn_blocking([database, session_id, session] {
      return session->with_row([&] {
        return database->set_session_limit_wait(session_id,
                                                session->read_meta([](const auto& m) { return m.limit_wait; }));
      });
    });
    auto stored = co_await std::move(op);
    if (!stored.ok()) {
      auto error = stored.error().to_string();
      log::warn(targets::kLimits, "persisting the limit wait failed",
                {log::kv("session", session_id), log::kv("error", error)});
    }
  }
}

// Ends the wait and prompts the chat with "continue". Without force a chat that has no wait is
// left alone, which makes a second call for the same wait harmless once the first has ended it.
rt::awaitable<void> Limits::continue_after_limit(std::string session_id, SessionPtr session, bool force) {
  auto self = shared_from_this();
  const auto meta = session->meta_copy();
  std::uint32_t attempts = 0;
  if (!meta.limit_wait) {
    if (!force) co_return;
  } else {
    attempts = meta.limit_wait->attempts;
    // The wait ends whatever follows.
    auto emit = chats_->hub().on_event(session_id, session, ev::SessionLimit{std::nullopt});
    co_await std::move(emit);
  }
  // An archived or working chat loses its wait but gets no prompt.
  if (meta.archived || meta.state != protocol::ids::SessionState::idle) co_return;
  // Set before the prompt goes out, because the echo of "continue" can arrive while the prompt
  // call is still pending. With the mark missing, after_event would take the echo for a new
  // message and reset the count.
  carries_.set(session_id, limits::LimitCarry{attempts + 1, true});
  log::info(targets::kLimits, "limit wait over: sending continue",
            {log::kv("session", session_id), log::kv("attempts", attempts)});

  adapters::ContentBlocks content{protocol::items::TextBlock{"continue"}};
  Result<void> sent = ok();
  if (prompt_) {
    auto op = prompt_(session_id, std::move(content));
    sent = co_await std::move(op);
  } else {
    auto op = chats_->turns().prompt(session_id, std::move(content));
    auto turn = co_await std::move(op);
    if (!turn.ok()) sent = std::move(turn).error();
  }
  if (sent.ok()) co_return;

  // No turn started, so the carry must go; otherwise the user's next message would pass for the
  // echo and keep the old count.
  carries_.take(session_id);
  const std::string error = EngineError::from(sent.error()).message;
  log::warn(targets::kLimits, "continue after the limit failed",
            {log::kv("session", session_id), log::kv("error", error)});
  // The wait was ended above, so the tick does not try again; the notice tells the user that the
  // chat has stopped.
  auto emit = chats_->hub().on_event(session_id, session,
                                     ev::Notice{"warn", "Couldn't continue after the usage limit reset: " + error});
  co_await std::move(emit);
}

rt::awaitable<void> Limits::continue_now(std::string session_id, SessionPtr session) {
  auto op = continue_after_limit(std::move(session_id), std::move(session), true);
  co_await std::move(op);
}

// Starts a continue for each chat whose resume time has come and returns the handles, so a caller
// can wait for them; the tick loop ignores them.
std::vector<rt::JoinHandle<void>> Limits::continue_due_waits(std::uint64_t now_ms) {
  auto self = shared_from_this();
  std::vector<rt::JoinHandle<void>> started;
  for (auto& [id, session] : chats_->table().sessions().entries()) {
    const bool due = session->read_meta([&](const protocol::session::SessionMeta& m) {
      const auto& wait = m.limit_wait;
      // A wait without a resume time is left to the user. One set for 5000 is due at 5000 but not
      // at 4999.
      return wait && wait->resume_at_ms && *wait->resume_at_ms <= now_ms;
    });
    if (!due) continue;
    // Not forced: if the wait ends between this scan and the task's start, nothing is sent.
    started.push_back(limits_tasks_.spawn(
        ex_, [self, id = id, session = session] { return self->continue_after_limit(id, session, false); }));
  }
  return started;
}

void Limits::queue_failover(std::string session_id) { failover_queue_.push(std::move(session_id)); }

// Starts the failover loop and the limit loop. The limit loop holds only a weak pointer between
// steps, so it does not keep the service alive and ends once the service is gone.
void Limits::start(std::chrono::milliseconds tick) {
  std::weak_ptr<Limits> weak = shared_from_this();
  start_failover();

  limits_tasks_.spawn(ex_, [weak, tick]() -> rt::awaitable<void> {
    std::shared_ptr<core::db::UsageStore> database;
    std::uint64_t now = 0;
    if (auto self = weak.lock()) {
      database = self->usage_;
      now = self->now_ms();
    } else {
      co_return;
    }
    // Clamped at 0, since the times are unsigned: a clock that reads less than the retention span
    // would otherwise wrap to a huge cutoff.
    const auto cutoff = static_cast<std::int64_t>(now > limits::kRetentionMs ? now - limits::kRetentionMs : 0);
    // An exception from pruning must not leave this coroutine, or the ticks below would never
    // begin and no wait would be continued.
    try {
      auto op = rt::spawn_blocking([database, cutoff] { return database->prune_usage(cutoff); });
      auto pruned = co_await std::move(op);
      if (!pruned.ok()) {
        auto error = pruned.error().to_string();
        log::warn(targets::kLimits, "pruning usage history failed", {log::kv("error", error)});
      } else if (*pruned > 0) {
        log::info(targets::kLimits, "dropped usage samples past retention", {log::kv("pruned", *pruned)});
      }
    } catch (const boost::system::system_error& e) {
      if (e.code() == boost::asio::error::operation_aborted) throw;  // shutting down
      std::string error = e.what();
      log::warn(targets::kLimits, "pruning usage history threw", {log::kv("error", error)});
    } catch (const std::exception& e) {
      std::string error = e.what();
      log::warn(targets::kLimits, "pruning usage history threw", {log::kv("error", error)});
    }
    // Pruned once per start; due waits are looked at on every tick, the first one at once.
    for (;;) {
      if (auto self = weak.lock()) self->continue_due_waits(self->now_ms());
      else co_return;
      // The tick sets how late a continue may be: a wait that falls due just after a scan is
      // picked up by the next one.
      co_await rt::sleep_for(tick);
    }
  });
}

}  // namespace qz::engine
