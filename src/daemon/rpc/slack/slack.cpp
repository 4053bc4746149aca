#include "daemon/rpc/slack/slack.hpp"

#include "daemon/areas/areas.hpp"
#include "daemon/engine/engine.hpp"
#include "daemon/slack/slack.hpp"

namespace qz::rpc::slack {

namespace {

// The engine's Slack; none for an engine built without the daemon's areas.
std::shared_ptr<qz::slack::Slack> slack_of(const RequestCtx& ctx) {
  auto beside = areas::of(*ctx.engine);
  return beside ? beside->slack() : nullptr;
}

Outcome status_answer(const std::optional<qz::slack::Config>& config) {
  return Outcome(json::to_tree(qz::slack::status_of(config)));
}

}  // namespace

Outcome set(const RequestCtx& ctx, pp::SlackSetParams p) {
  auto slack = slack_of(ctx);
  if (!slack) return unknown_method("slack.set");
  auto saved = slack->set(std::move(p.bot_token), std::move(p.user_id), std::move(p.team), std::move(p.machine));
  if (!saved.ok()) {
    const std::string& text = saved.error().message();
    return Outcome::fail(text.rfind("saving", 0) == 0 ? kInternal : kInvalidParams, text);
  }
  return status_answer(*saved);
}

Outcome clear(const RequestCtx& ctx, NoParams) {
  auto slack = slack_of(ctx);
  if (!slack) return unknown_method("slack.clear");
  if (auto cleared = slack->clear(); !cleared.ok()) return Outcome::fail(kInternal, cleared.error().message());
  return status_answer(std::nullopt);
}

Outcome status(const RequestCtx& ctx, NoParams) {
  auto slack = slack_of(ctx);
  if (!slack) return unknown_method("slack.status");
  return status_answer(slack->load());
}

rt::awaitable<Outcome> test(RequestCtx ctx, NoParams) {
  auto slack = slack_of(ctx);
  if (!slack) co_return unknown_method("slack.test");
  auto testing = slack->send_test();
  auto tested = co_await std::move(testing);
  json::Value out = json::Value::object();
  out["ok"] = tested.ok();
  if (!tested.ok()) out["error"] = tested.error().message();
  co_return Outcome(std::move(out));
}

}  // namespace qz::rpc::slack
