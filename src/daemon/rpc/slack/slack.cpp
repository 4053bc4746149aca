#include "daemon/rpc/slack/slack.hpp"

#include "daemon/slack/slack.hpp"

namespace qz::rpc::slack {

namespace {

Outcome status_answer(const std::optional<qz::slack::Config>& config) {
  return Outcome(json::to_tree(qz::slack::status_of(config)));
}

}  // namespace

Outcome set(SlackPtr slack, pp::SlackSetParams p) {
  auto saved = slack->set(std::move(p.bot_token), std::move(p.user_id), std::move(p.team), std::move(p.machine));
  if (!saved.ok()) {
    const std::string& text = saved.error().message();
    return Outcome::fail(text.rfind("saving", 0) == 0 ? kInternal : kInvalidParams, text);
  }
  return status_answer(*saved);
}

Outcome clear(SlackPtr slack, NoParams) {
  if (auto cleared = slack->clear(); !cleared.ok()) return Outcome::fail(kInternal, cleared.error().message());
  return status_answer(std::nullopt);
}

Outcome status(SlackPtr slack, NoParams) {
  return status_answer(slack->load());
}

rt::awaitable<Outcome> test(SlackPtr slack, NoParams) {
  auto testing = slack->send_test();
  auto tested = co_await std::move(testing);
  json::Value out = json::Value::object();
  out["ok"] = tested.ok();
  if (!tested.ok()) out["error"] = tested.error().message();
  co_return Outcome(std::move(out));
}

}  // namespace qz::rpc::slack
