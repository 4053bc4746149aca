// What a chat reads from its child once the child is up: the model catalog, and after the thread is
// adopted its rate limits, its usage estimate and its goal. None of these fails the operation awaiting it.

#include <set>

#include "adapters/agents/codex/map.hpp"
#include "adapters/agents/codex/read.hpp"
#include "adapters/agents/codex/shared.hpp"
#include "support/log.hpp"
#include "support/text.hpp"

namespace qz::adapters::agents::codex::adapter {

namespace ev = protocol::events;

// Follows the cursors until a page has none, then applies the configuration to the complete
// catalog. It is all or nothing: a failed page or a failed `config/read` discards what was
// gathered.
rt::awaitable<Result<models::Catalog>> fetch_catalog(SharedPtr sh, std::filesystem::path cwd) {
  models::Catalog catalog;
  std::set<std::string> used;
  std::optional<std::string> cursor;
  for (;;) {
    json::Value params = json::Value::object();
    params["limit"] = 100;
    // Hidden models are fetched too, so that one found configured or running can be promoted with
    // its real name and efforts.
    params["includeHidden"] = true;
    if (cursor) params["cursor"] = *cursor;
    auto page = co_await send_request(sh, "model/list", std::move(params));
    if (!page.ok()) co_return std::move(page).error();
    auto next = catalog.add_page(page.value());
    if (!next.ok()) co_return std::move(next).error();
    if (!next.value()) break;
    // Without this check a server handing out the same cursors would keep the loop going for ever.
    // Cursors "a", "b", "a" fail at the second "a".
    if (!used.insert(*next.value()).second)
      co_return Error("codex `model/list` repeated pagination cursor `" + *next.value() + "`");
    cursor = next.value();
  }
  json::Value params = json::Value::object();
  // A path may hold bytes that aren't valid UTF-8, which JSON text can't carry.
  params["cwd"] = text::lossy_utf8(cwd.string());
  params["includeLayers"] = false;
  auto config = co_await send_request(sh, "config/read", std::move(params));
  if (!config.ok()) co_return std::move(config).error();
  const auto* c = read::member(config.value(), "config");
  // A missing `config` is passed as null, which leaves both configured values unset.
  catalog.set_config(c ? *c : json::Value());
  co_return catalog;
}

rt::awaitable<void> populate_catalog(SharedPtr sh, std::filesystem::path cwd) {
  auto fetched = co_await fetch_catalog(sh, std::move(cwd));
  if (!fetched.ok()) {
    log::warn(kTarget, "codex: model/list unavailable; model selector disabled: " + fetched.error().to_string());
    co_return;
  }
  // The catalog is built aside and swapped in whole, so the lock isn't held across the requests. A
  // failed fetch returns earlier and leaves the present catalog in place.
  std::lock_guard l(sh->m);
  sh->catalog = std::move(fetched).value();
}

rt::awaitable<void> report_rate_limits(SharedPtr sh) {
  auto answer = co_await send_request(sh, "account/rateLimits/read", json::Value::object());
  if (!answer.ok()) {
    log::debug(kTarget, "codex: account/rateLimits/read unavailable: " + answer.error().to_string());
    co_return;
  }
  auto limits = map::map_rate_limits(answer.value());
  if (!limits) co_return;
  // Taken only after the answer is in. The comparison below it keeps unchanged limits from raising
  // an event.
  std::lock_guard l(sh->m);
  auto before = sh->usage;
  sh->usage.session_used_pct = limits->session_used_pct;
  sh->usage.session_resets_at_ms = limits->session_resets_at_ms;
  sh->usage.weekly_used_pct = limits->weekly_used_pct;
  sh->usage.weekly_resets_at_ms = limits->weekly_resets_at_ms;
  if (!(sh->usage == before)) sh->emit(ev::SessionUsage{sh->usage});
}

rt::awaitable<void> report_thread_usage(SharedPtr sh) {
  json::Value params = json::Value::object();
  params["threadId"] = thread_of(*sh);
  auto answer = co_await send_request(sh, "account/usage/read", std::move(params));
  if (!answer.ok()) {
    log::debug(kTarget, "codex: account/usage/read unavailable: " + answer.error().to_string());
    co_return;
  }
  std::lock_guard l(sh->m);
  // The merge tells whether it altered the usage; an answer with nothing new is silent.
  if (map::merge_account_usage(sh->usage, answer.value())) sh->emit(ev::SessionUsage{sh->usage});
}

rt::awaitable<void> report_goal(SharedPtr sh) {
  json::Value params = json::Value::object();
  params["threadId"] = thread_of(*sh);
  auto answer = co_await send_request(sh, "thread/goal/get", std::move(params));
  if (!answer.ok()) {
    log::debug(kTarget, "codex: thread/goal/get unavailable: " + answer.error().to_string());
    co_return;
  }
  std::optional<protocol::session::GoalInfo> goal;
  if (const auto* g = read::member(answer.value(), "goal")) goal = map::map_goal(*g);
  std::lock_guard l(sh->m);
  // Sent even when `goal` is empty, so a thread without a goal clears one shown earlier. A failed
  // request sends nothing and leaves it standing.
  sh->emit(ev::SessionGoal{goal});
}

}  // namespace qz::adapters::agents::codex::adapter
