// The idle reaper: a background pass, every quarter of the idle time, that stops the harness of each live
// chat nobody has used for the idle time, and gives back the worktrees of such a chat once it is put away.

#include "daemon/engine/chats/reaper.hpp"

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include <cstdlib>
#include <set>

#include "core/paths.hpp"
#include "daemon/engine/base/idle.hpp"
#include "daemon/engine/base/log_targets.hpp"
#include "daemon/engine/chats/chats.hpp"
#include "support/log.hpp"
#include "support/rt/rt.hpp"
#include "support/text.hpp"

namespace qz::engine {

namespace reaper {

std::optional<std::uint64_t> parse_secs(const char* value) {
  if (!value || !text::is_valid_utf8(value)) return std::nullopt;
  std::string_view s = text::trim(value);
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto d = static_cast<std::uint64_t>(c - '0');
    if (n > (UINT64_MAX - d) / 10) return std::nullopt;
    n = n * 10 + d;
  }
  return n;
}

std::uint64_t idle_secs(const char* value) { return parse_secs(value).value_or(kDefaultIdleSecs); }

std::chrono::milliseconds tick(std::uint64_t idle_secs) {
  if (idle_secs <= 3) return std::chrono::seconds(1);
  if (idle_secs <= 240) return std::chrono::milliseconds(idle_secs * 250);
  return std::chrono::seconds(60);
}

}  // namespace reaper

namespace {

// The delay behaviour of a periodic timer: the first firing at once, a late firing moves the schedule on
// instead of catching up. Holds the chats only during a pass: their end ends the loop.
rt::awaitable<void> reaper_loop(std::weak_ptr<Chats> weak, std::uint64_t idle_ms, rt::Clock::duration period) {
  rt::Clock::time_point next = rt::Clock::now();
  for (;;) {
    co_await rt::sleep_until(next);
    const rt::Clock::time_point fired = rt::Clock::now();
    if (fired > next) next = fired;
    auto chats = weak.lock();
    if (!chats) co_return;
    try {
      auto pass = chats->reap_idle(idle_ms);
      co_await std::move(pass);
    } catch (const boost::system::system_error& e) {
      if (e.code() == boost::asio::error::operation_aborted) throw;  // shutting down
      const std::string error = e.what();
      log::warn(targets::kReaper, "idle reaper pass failed", {log::kv("error", error)});
    } catch (const std::exception& e) {
      const std::string error = e.what();
      log::warn(targets::kReaper, "idle reaper pass failed", {log::kv("error", error)});
    }
    next = rt::deadline_after(period, next);
  }
}

}  // namespace

void Chats::start_reaper() {
  const std::uint64_t secs = reaper::idle_secs(std::getenv("QZ_IDLE_REAP_SECS"));
  if (secs == 0) {
    log::info(targets::kReaper, "idle agent reaping is off (QZ_IDLE_REAP_SECS=0)");
    return;
  }
  const std::uint64_t idle_ms = secs > UINT64_MAX / 1000 ? UINT64_MAX : secs * 1000;
  reaper_tasks_.spawn(ex_, reaper_loop(weak_from_this(), idle_ms, rt::saturate(reaper::tick(secs))));
}

rt::awaitable<void> Chats::stop_reaper() {
  auto stopping = reaper_tasks_.stop();
  co_await std::move(stopping);
}

rt::awaitable<void> Chats::reap_idle(std::uint64_t idle_ms) {
  auto self = shared_from_this();
  const std::uint64_t now = now_ms();
  const std::vector<std::pair<std::string, SessionPtr>> chats = sessions_->entries();

  // Parents on this machine of children that are at work or wait for the user.
  std::set<std::string> busy_parents;
  if (const std::optional<std::string> machine = ports_.collab->chat_access().machine_id()) {
    for (const auto& [id, s] : chats) {
      s->read_meta([&](const protocol::session::SessionMeta& m) {
        if (m.parent && m.parent->machine == *machine &&
            (m.state != protocol::ids::SessionState::idle || m.pending_approvals != 0))
          busy_parents.insert(m.parent->session_id);
      });
    }
  }

  for (const auto& [id, s] : chats) {
    // Only looked at: a write through with_live would count every chat as changed for the listings.
    if (!s->live_copy()) continue;
    bool in_use = is_working(s);
    if (!in_use) {
      in_use = s->read_meta([](const protocol::session::SessionMeta& m) {
        return m.state != protocol::ids::SessionState::idle || m.pending_approvals != 0 || m.limit_wait.has_value() ||
               (m.goal && m.goal->status == "active");
      });
    }
    if (!in_use) in_use = approvals_->waiting(id);
    if (!in_use) in_use = busy_parents.contains(id);
    if (!in_use) in_use = subs_->has_full_subscription(id);
    if (in_use) {
      s->last_event_ms.store(now_ms());
      continue;
    }
    const std::uint64_t last = s->last_event_ms.load();
    const std::uint64_t idle_for = last > now ? 0 : now - last;
    if (idle_for < idle_ms) continue;
    auto stopping = stop_idle(id, s);
    co_await std::move(stopping);
    if (s->live_copy()) continue;
    auto releasing = worktrees_->release_put_away_worktrees(id);
    co_await std::move(releasing);
  }
}

}  // namespace qz::engine
