// Moving a chat to another account of its harness, and the failover that offers (and, by the machine's
// setting, takes) another account when a chat's turn stops on a usage limit.

#include <algorithm>

#include "adapters/setup/setup.hpp"
#include "daemon/engine/base/error.hpp"
#include "daemon/engine/base/log_targets.hpp"
#include "daemon/engine/limits/limits.hpp"
#include "support/log.hpp"
#include "support/rt/rt.hpp"

namespace qz::engine {

namespace ev = protocol::events;
using protocol::session::SessionMeta;
using protocol::usage::LimitAlternative;
using protocol::usage::LimitWait;

namespace {

Error one_account() { return invalid_params("this chat's agent runs on one account"); }

// Full, or not comparable (NaN): the window cannot take the chat.
bool exhausted(const std::optional<double>& pct) { return pct && !(*pct < 100.0); }

}  // namespace

// Moves a chat to another account and, when asked, sends "continue". The account is changed and
// saved first, and only then is the old harness shut down. Asking for the account the chat already
// has skips all of that but still honours continue_after.
rt::awaitable<Result<void>> Limits::switch_account(std::string session_id, std::string account, bool continue_after) {
  auto self = shared_from_this();
  SessionPtr session = chats_->table().get_daemon_session(session_id);
  if (!session) co_return not_found("unknown session " + session_id);
  const std::optional<std::string> harness =
      session->read_meta([](const SessionMeta& m) { return account_harness(m); });
  if (!harness) co_return one_account();
  auto resolved = accounts_->resolve_account(*harness, account);
  if (!resolved.ok()) co_return invalid_params(resolved.error().message());
  // An error is an account the port rejects, an empty value means there is no account to choose,
  // and a value is the id to store, which may differ from the text passed in.
  if (!*resolved) co_return one_account();
  const std::string account_id = **resolved;
  const std::string name = accounts_->account_name(*harness, account_id).value_or(account_id);

  const bool same = session->read_meta([&](const SessionMeta& m) { return m.account == account_id; });
  if (!same) {
    std::optional<LiveAdapter> stopped;
    {
      // Both holds last to the end of this block, so the idle check, the account change, the save
      // and the shutdown are one step for whoever takes the same holds.
      auto bringing_up = co_await session->hold_live();
      auto turn = co_await session->hold_turn();
      // A chat without a live harness is not busy. A live one must be idle with no approval
      // pending; it is then taken out of the session in the same access that checked it.
      const bool busy = session->with_live([&](std::optional<LiveAdapter>& live) {
        if (!live) return false;
        const bool idle = session->read_meta([](const SessionMeta& m) {
          return m.state == protocol::ids::SessionState::idle && m.pending_approvals == 0;
        });
        if (!idle) return true;
        stopped = std::exchange(live, std::nullopt);
        return false;
      });
      if (busy) co_return invalid_params("the chat is busy; switch accounts once its turn ends");
      const std::optional<std::string> before =
          session->update_meta([&](SessionMeta& m) { return std::exchange(m.account, account_id); });
      auto database = db_;
      auto save = [database, session_id, account_id] { return database->set_session_account(session_id, account_id); };
      auto saving = rt::spawn_blocking(std::move(save));
      auto saved = co_await std::move(saving);
      if (!saved.ok()) {
        // Memory and disk must agree: the chat stays on its account, with its harness.
        session->update_meta([&](SessionMeta& m) { m.account = before; });
        if (stopped) {
          session->with_live([&](std::optional<LiveAdapter>& live) {
            // Put back only into an empty slot, so a harness set there meanwhile is not
            // overwritten.
            if (!live) live = std::move(stopped);
          });
        }
        co_return internal("saving the chat's account: " + saved.error().to_string());
      }
      if (stopped) {
        auto shut = stopped->adapter->shutdown(stopped->handle);
        auto shut_r = co_await std::move(shut);
        // The new account is already saved by now, so a failed shutdown is logged and does not
        // undo the switch.
        if (!shut_r.ok()) {
          auto error = shut_r.error().to_string();
          log::warn(targets::kResume, "stopping the process for an account switch failed",
                    {log::kv("session", session_id), log::kv("error", error)});
        }
        // Gives up its hold on a shared runtime, if it had one.
        stopped.reset();
      }
    }
    ev::EventPayload notice = ev::Notice{"info", "Now on " + name + "."};
    auto op = chats_->hub().on_event_inner(session_id, session, std::move(notice), std::nullopt, false);
    co_await std::move(op);
  }
  if (continue_after) {
    // Forced, because the chat need not have a limit wait for the caller to want it continued.
    auto op = continue_after_limit(session_id, session, true);
    co_await std::move(op);
  }
  co_return ok();
}

// One loop turns pushes into failover tasks. A push that lands between a wake-up and take_all is
// drained with that batch, so the next wake-up may find the queue empty and start nothing.
void Limits::start_failover() {
  std::weak_ptr<Limits> weak = shared_from_this();
  failover_tasks_.spawn(ex_, [weak]() -> rt::awaitable<void> {
    for (;;) {
      // The wake-up is waited for without holding the service; the service's end aborts the wait.
      rt::awaitable<void> woken;
      if (auto self = weak.lock()) woken = self->failover_queue_.pushed();
      else co_return;
      co_await std::move(woken);
      auto self = weak.lock();
      if (!self) co_return;
      std::deque<std::string> ids = self->failover_queue_.take_all();
      // One task per queued id, so a slow usage query for one chat does not hold up the others.
      for (auto& id : ids) self->failover_tasks_.spawn(self->ex_, [self, id] { return self->failover(id); });
    }
  });
}

// Works out which other accounts could take a chat that waits on a limit, publishes them with the
// wait and, if the setting allows, switches to one. A chat without an account or a wait is left
// alone.
rt::awaitable<void> Limits::failover(std::string session_id) {
  auto self = shared_from_this();
  SessionPtr session = chats_->table().get_daemon_session(session_id);
  if (!session) co_return;
  std::optional<std::string> harness;
  std::optional<std::string> account;
  std::optional<LimitWait> wait;
  session->read_meta([&](const SessionMeta& m) {
    harness = account_harness(m);
    account = m.account;
    wait = m.limit_wait;
  });
  if (!harness || !account || !wait) co_return;

  auto listing = accounts_->accounts_list(*harness);
  if (!listing.ok()) co_return;
  std::vector<AccountEntry> candidates;
  for (auto& entry : *listing)
    if (entry.id != *account) candidates.push_back(std::move(entry));
  if (candidates.empty()) co_return;

  // Every usage query at once; each bounds its own time. They are this task's: its end ends them.
  rt::TaskGroup asking;
  std::vector<rt::JoinHandle<Result<AccountUsage>>> queries;
  queries.reserve(candidates.size());
  for (const auto& c : candidates) queries.push_back(asking.spawn(ex_, accounts_->account_usage(*harness, c.id)));
  std::vector<std::optional<ev::UsageInfo>> figures;
  // Joined in the order they were started, so figures[i] belongs to candidates[i]; a failed query
  // leaves an empty entry instead of shifting the rest.
  for (auto& q : queries) {
    auto answer = co_await q.join();
    figures.push_back(answer.ok() ? answer->usage : std::nullopt);
  }

  // Accounts without figures stay only when their sign-in method has no usage window to run out.
  const adapters::HarnessDef* row = adapters::setup::find(*harness);
  if (row && row->credential_source) row = adapters::setup::find(*row->credential_source);
  std::optional<std::vector<StoredAccount>> stored;
  // Answers none for "login", so that account is offered only with usage figures. The stored
  // accounts are read when an id first needs them, and a failed read counts as an empty list from
  // then on.
  auto method_of = [&](const std::string& id) -> std::optional<std::string> {
    if (id == "login") return std::nullopt;
    if (id == "held") return accounts_->held_method(*harness);
    if (!stored) {
      auto read = accounts_->read_accounts(*harness);
      stored = read.ok() ? std::move(*read) : std::vector<StoredAccount>{};
    }
    for (const auto& a : *stored)
      if (a.id == id) return a.method;
    return std::nullopt;
  };
  std::vector<LimitAlternative> alternatives;
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    const auto& usage = figures[i];
    if (usage) {
      // 99.9 percent used passes and 100.0 does not; a window without a figure does not rule the
      // account out.
      if (exhausted(usage->session_used_pct) || exhausted(usage->weekly_used_pct)) continue;
      alternatives.push_back(LimitAlternative{candidates[i].id, candidates[i].name, usage});
      continue;
    }
    if (row == nullptr) continue;
    auto method = method_of(candidates[i].id);
    if (!method) continue;
    const auto& free = row->limit_free_methods;
    if (std::find(free.begin(), free.end(), *method) == free.end()) continue;
    alternatives.push_back(LimitAlternative{candidates[i].id, candidates[i].name, std::nullopt});
  }
  // Accounts with figures come first; the sort is stable, so listing order holds within both
  // groups.
  std::stable_sort(alternatives.begin(), alternatives.end(),
                   [](const LimitAlternative& a, const LimitAlternative& b) { return a.usage && !b.usage; });

  // The queries took time. If the wait has ended, or has another reset time or attempt count, this
  // listing belongs to an older wait and is dropped.
  const bool moved_on = session->read_meta([&](const SessionMeta& m) {
    const auto& now = m.limit_wait;
    return !now || now->resets_at_ms != wait->resets_at_ms || now->attempts != wait->attempts;
  });
  if (moved_on) co_return;
  auto read_settings = [self] { return self->usage_settings(); };
  auto reading = rt::spawn_blocking(std::move(read_settings));
  const limits::UsageSettings settings = co_await std::move(reading);
  // Only a first limit switches by itself. The "continue" after a switch carries attempts 1, so if
  // the new account is limited too, that wait has attempts 1 and the chat does not hop on to a
  // third.
  const bool wanted = settings.switch_accounts_on_limit && wait->attempts == 0;
  std::optional<std::string> chosen;
  // An account without figures is offered to the user but not taken automatically.
  for (const auto& a : alternatives)
    if (a.usage) {
      chosen = a.account;
      break;
    }

  // Published even when no alternative is left. chosen is a copy, so moving the list away does not
  // touch it.
  LimitWait published{wait->resets_at_ms, wait->window, wait->resume_at_ms, wait->attempts, std::move(alternatives)};
  ev::EventPayload limit = ev::SessionLimit{std::move(published)};
  auto emit = chats_->hub().on_event_inner(session_id, session, std::move(limit), std::nullopt, false);
  co_await std::move(emit);

  if (!wanted || !chosen) co_return;
  log::info(targets::kResume, "limit hit: switching accounts by the machine's setting",
            {log::kv("session", session_id), log::kv("account", *chosen)});
  auto switching = switch_account(session_id, *chosen, true);
  auto switched = co_await std::move(switching);
  if (!switched.ok()) {
    auto error = EngineError::from(switched.error()).message;
    log::warn(targets::kResume, "switching accounts after the limit failed",
              {log::kv("session", session_id), log::kv("error", error)});
  }
}

}  // namespace qz::engine
