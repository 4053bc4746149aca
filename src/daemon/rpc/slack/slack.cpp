#include "daemon/rpc/slack/slack.hpp"

#include "daemon/slack/slack.hpp"

namespace qz::rpc::slack {

namespace {

Outcome status_answer(const std::optional<qz::slack::Config>& config) {
  return Outcome(json::to_tree(qz::slack::status_of(config)));
}

}  // namespace

Outcome set(const RequestCtx&, pp::SlackSetParams p) {
  auto saved = qz::slack::shared()->set(std::move(p.bot_token), std::move(p.user_id), std::move(p.team),
                                        std::move(p.machine));
  if (!saved.ok()) {
    const std::string& text = saved.error().message();
    return Outcome::fail(text.rfind("saving", 0) == 0 ? kInternal : kInvalidParams, text);
  }
  return status_answer(*saved);
}

Outcome clear(const RequestCtx&, NoParams) {
  if (auto cleared = qz::slack::shared()->clear(); !cleared.ok())
    return Outcome::fail(kInternal, cleared.error().message());
  return status_answer(std::nullopt);
}

Outcome status(const RequestCtx&, NoParams) { return status_answer(qz::slack::shared()->load()); }

rt::awaitable<Outcome> test(RequestCtx, NoParams) {
  auto slack = qz::slack::shared();
  auto testing = slack->send_test();
  auto tested = co_await std::move(testing);
  json::Value out = json::Value::object();
  out["ok"] = tested.ok();
  if (!tested.ok()) out["error"] = tested.error().message();
  co_return Outcome(std::move(out));
}

}  // namespace qz::rpc::slack
