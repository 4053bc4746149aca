// Our control requests to the child, and the model and effort settings built on them.

#include "adapters/agents/claude/catalog.hpp"
#include "adapters/agents/claude/shared.hpp"
#include "support/log.hpp"
#include "support/rt/task.hpp"
#include "support/text.hpp"

namespace qz::adapters::agents::claude::adapter {

namespace ev = protocol::events;

json::Value subtype_request(std::string_view subtype) {
  json::Value r = json::Value::object();
  r["subtype"] = std::string(subtype);
  return r;
}

rt::awaitable<Result<json::Value>> send_control_request(SharedPtr sh, json::Value request) {
  std::string id = uuid_v4();
  auto [tx, rx] = rt::Oneshot<ControlAnswer>::channel();
  sh->pending.insert(id, std::move(tx));
  std::string label = "?";
  if (request.is_object()) {
    auto s = request.find("subtype");
    if (s != request.end() && s->is_string()) label = s->get<std::string>();
  }
  if (!sh->write(control::encode_control_request(id, std::move(request)))) {
    (void)sh->pending.take(id);
    co_return Error(ErrorKind::closed, "claude process writer channel closed");
  }
  auto r = co_await sh->pending.wait<ControlAnswer>(id, std::move(rx), sh->timings.control_request);
  if (!r.ok()) {
    if (r.error().kind() == ErrorKind::timeout)
      co_return Error(ErrorKind::timeout, "claude control_request `" + label + "` timed out waiting for a response");
    co_return Error(ErrorKind::closed, "claude control_request `" + label + "`: response channel dropped");
  }
  ControlAnswer a = std::move(r).value();
  if (!a.ok) co_return Error("claude control_request `" + label + "` returned an error: " + a.error);
  co_return std::move(a.value);
}

rt::awaitable<std::optional<Applied>> read_applied(SharedPtr sh) {
  auto r = co_await send_control_request(sh, subtype_request("get_settings"));
  if (!r.ok()) {
    log::warn(kTarget, "claude: get_settings failed: " + r.error().to_string());
    co_return std::nullopt;
  }
  auto applied = parse_applied(r.value());
  if (!applied) log::debug(kTarget, "claude: get_settings has no `applied` block");
  co_return applied;
}

namespace {

json::Value effort_request(std::optional<std::string> effort) {
  json::Value settings = json::Value::object();
  settings["effortLevel"] = effort ? json::Value(*effort) : json::Value();
  json::Value req = json::Value::object();
  req["subtype"] = "apply_flag_settings";
  req["settings"] = std::move(settings);
  return req;
}

}  // namespace

rt::awaitable<Result<void>> switch_model(SharedPtr sh, std::string model) {
  json::Value req = json::Value::object();
  req["subtype"] = "set_model";
  req["model"] = model;
  auto set = co_await send_control_request(sh, std::move(req));
  if (!set.ok()) co_return std::move(set).error();
  auto cleared = co_await send_control_request(sh, effort_request(std::nullopt));
  if (!cleared.ok())
    log::warn(kTarget, "claude: clearing the effort pin after set_model failed: " + cleared.error().to_string());
  auto applied = co_await read_applied(sh);
  auto& ms = sh->models;
  if (applied) {
    ms.apply(*applied, model, cleared.ok());
  } else {
    std::string v = catalog_value_for(ms.rows, model, model);
    ensure_row(ms.rows, v);
    ms.model = v;
  }
  co_return ok();
}

rt::awaitable<Result<bool>> pin_effort(SharedPtr sh, std::string effort) {
  auto set = co_await send_control_request(sh, effort_request(effort));
  if (!set.ok()) co_return std::move(set).error();
  auto applied = co_await read_applied(sh);
  if (!applied) co_return false;
  sh->models.apply(*applied, std::nullopt, false);
  co_return true;
}

void emit_model_and_effort(const SharedPtr& sh) {
  if (sh->models.model) sh->emit(ev::SessionModel{*sh->models.model});
  sh->emit(ev::SessionEffort{sh->models.effort});
}

rt::awaitable<Result<void>> apply_start_settings(SharedPtr sh, std::optional<std::string> model,
                                                 std::optional<std::string> effort, json::Value init, bool strict) {
  auto commands = parse_commands(init);
  if (!commands.empty()) {
    sh->commands = commands;
    sh->emit(ev::SessionCommands{std::move(commands)});
  }
  sh->models.rows = parse_catalog(init);
  json::Value settings;
  auto got = co_await send_control_request(sh, subtype_request("get_settings"));
  if (got.ok()) settings = std::move(got).value();
  else log::warn(kTarget, "claude: get_settings at start failed: " + got.error().to_string());
  auto applied = parse_applied(settings);
  if (!applied) {
    log::debug(kTarget, "claude: get_settings has no `applied` block; model and effort left unreported");
    co_return ok();
  }
  // Only a text under an `effective` object is a hint; any other shape is none.
  std::optional<std::string> hint;
  const json::Value* effective = control::member(settings, "effective");
  if (const json::Value* m = effective ? control::member(*effective, "model") : nullptr; m && m->is_string())
    hint = m->get<std::string>();
  sh->models.apply(*applied, hint, true);
  // A refusal fails a strict start; otherwise it is reported and the start goes on.
  auto refuse = [&](std::string message) -> std::optional<Error> {
    if (strict) return Error(std::move(message));
    log::warn(kTarget, "claude: " + message);
    sh->emit(ev::Notice{"warn", message + "; continuing with Claude Code's own choice."});
    return std::nullopt;
  };
  if (model) {
    std::string target = catalog_value_for(sh->models.rows, *model, *model);
    if (sh->models.model != target) {
      auto r = co_await switch_model(sh, target);
      if (!r.ok())
        if (auto e = refuse("Claude Code did not take model `" + *model + "`: " + r.error().to_string())) co_return *e;
    }
  }
  if (effort) {
    const auto& ms = sh->models;
    const bool offered = std::find(ms.efforts.begin(), ms.efforts.end(), *effort) != ms.efforts.end();
    const std::optional<std::string> current_model = ms.model;
    if (ms.effort != effort) {
      if (offered) {
        auto r = co_await pin_effort(sh, *effort);
        if (!r.ok())
          if (auto e = refuse("Claude Code did not take effort `" + *effort + "`: " + r.error().to_string()))
            co_return *e;
      } else if (auto e =
                     refuse("model `" + current_model.value_or("") + "` does not offer effort `" + *effort + "`")) {
        co_return *e;
      }
    }
  }
  emit_model_and_effort(sh);
  co_return ok();
}

void start_context_usage_refresh(const SharedPtr& sh) {
  std::string id = uuid_v4();
  auto [tx, rx] = rt::Oneshot<ControlAnswer>::channel();
  sh->pending.insert(id, std::move(tx));
  json::Value req = json::Value::object();
  req["subtype"] = "get_context_usage";
  req["detail"] = "summary";
  if (!sh->write(control::encode_control_request(id, std::move(req)))) {
    (void)sh->pending.take(id);
    return;
  }
  // The answer is awaited off the strand; only the update hops onto it.
  spawn_on_chat(sh, [sh, id, rx = std::move(rx)]() mutable -> rt::awaitable<void> {
    auto r = co_await sh->pending.wait<ControlAnswer>(id, std::move(rx), sh->timings.context_usage);
    if (!r.ok()) {
      log::debug(kTarget, "claude: get_context_usage after turn end got no answer");
      co_return;
    }
    ControlAnswer a = std::move(r).value();
    if (!a.ok) {
      log::debug(kTarget, "claude: get_context_usage after turn end failed: " + a.error);
      co_return;
    }
    auto update = on_chat_call(sh, [answer = std::move(a.value)](const SharedPtr& chat) {
      auto read = [&](const char* key, std::optional<std::uint64_t>& field) {
        auto i = answer.find(key);
        if (i == answer.end() || !i->is_number_integer()) return;
        if (i->is_number_unsigned()) field = i->get<std::uint64_t>();
        else if (i->get<std::int64_t>() >= 0) field = static_cast<std::uint64_t>(i->get<std::int64_t>());
      };
      if (answer.is_object()) {
        read("totalTokens", chat->usage.context_tokens);
        read("maxTokens", chat->usage.context_window);
      }
      chat->emit(ev::SessionUsage{chat->usage});
    });
    co_await std::move(update);
  });
}

}  // namespace qz::adapters::agents::claude::adapter
