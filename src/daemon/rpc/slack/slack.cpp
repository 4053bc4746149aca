#include "daemon/rpc/slack/slack.hpp"

#include "daemon/rpc/bind/blocking.hpp"
#include "daemon/slack/slack.hpp"
#include "support/rt/rt.hpp"

namespace qz::rpc::slack {

namespace {

Outcome status_answer(const std::optional<qz::slack::Config>& config) {
  return Outcome(json::to_tree(qz::slack::status_of(config)));
}

}  // namespace

rt::awaitable<Outcome> set(SlackPtr slack, pp::SlackSetParams p) {
  auto saving = blocking([slack, p = std::move(p)]() mutable -> Outcome {
    auto saved = slack->set(std::move(p.bot_token), std::move(p.user_id), std::move(p.team), std::move(p.machine));
    if (!saved.ok()) {
      const std::string& text = saved.error().message();
      return Outcome::fail(text.rfind("saving", 0) == 0 ? kInternal : kInvalidParams, text);
    }
    return status_answer(*saved);
  });
  Outcome out = co_await std::move(saving);
  co_return out;
}

rt::awaitable<Outcome> clear(SlackPtr slack, NoParams) {
  auto clearing = blocking([slack]() -> Outcome {
    if (auto cleared = slack->clear(); !cleared.ok()) return Outcome::fail(kInternal, cleared.error().message());
    return status_answer(std::nullopt);
  });
  Outcome out = co_await std::move(clearing);
  co_return out;
}

rt::awaitable<Outcome> status(SlackPtr slack, NoParams) {
  auto loading = blocking([slack] { return status_answer(slack->load()); });
  Outcome out = co_await std::move(loading);
  co_return out;
}

rt::awaitable<Outcome> test(SlackPtr slack, NoParams) {
  // The settings file is read on the pool; the test then finds it loaded.
  auto loading = rt::spawn_blocking([slack] { return slack->load().has_value(); });
  const bool set_up = co_await std::move(loading);
  (void)set_up;
  auto testing = slack->send_test();
  auto tested = co_await std::move(testing);
  json::Value out = json::Value::object();
  out["ok"] = tested.ok();
  if (!tested.ok()) out["error"] = tested.error().message();
  co_return Outcome(std::move(out));
}

}  // namespace qz::rpc::slack
