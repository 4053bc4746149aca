// An ACP chat's modes, models, efforts and configuration options: reading them, changing them through the
// agent, publishing the model and effort, and the capabilities clients are shown.

#include "adapters/agents/acp/shared.hpp"
#include "support/json/writer.hpp"

namespace qz::adapters::agents::acp::adapter {

namespace {

using json::Value;

// Gives none alike for a non-object, an absent key and a value of another type. Callers compare
// the result directly with a literal, so a test such as `str(o, "type") == "select"` is simply
// false when the field is absent.
std::optional<std::string> str(const Value& v, std::string_view key) {
  if (!v.is_object()) return std::nullopt;
  auto it = v.find(key);
  if (it == v.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// Because this is checked on reading, select_values and model_options can take `value` as a string
// without testing it again.
bool is_select_option(const Value& o) {
  if (!o.is_object() || !str(o, "value") || !str(o, "name")) return false;
  return true;
}

// One configuration option as the protocol defines it, or none.
std::optional<Value> read_option(const Value& o) {
  if (!o.is_object() || !str(o, "id") || !str(o, "name")) return std::nullopt;
  auto type = str(o, "type");
  if (type == "boolean") {
    auto cv = o.find("currentValue");
    if (cv == o.end() || !cv->is_boolean()) return std::nullopt;
    return o;
  }
  // An absent type is rejected here as well, since an empty optional differs from "select".
  if (type != "select" || !str(o, "currentValue")) return std::nullopt;
  auto opts = o.find("options");
  if (opts == o.end() || !opts->is_array()) return std::nullopt;
  // Plain entries and groups may be mixed in one list. A single malformed entry rejects the whole
  // option, so later readers never meet a half-valid one.
  for (const auto& e : *opts) {
    if (e.is_object() && e.contains("group")) {
      if (!str(e, "group") || !str(e, "name") || !e["options"].is_array()) return std::nullopt;
      for (const auto& g : e["options"])
        if (!is_select_option(g)) return std::nullopt;
    } else if (!is_select_option(e)) {
      return std::nullopt;
    }
  }
  return o;
}

// Flattens groups in order: an entry `a` followed by a group holding `b` and `c` gives a, b, c.
// The option must have passed read_option. A boolean option gives an empty list, which
// ensure_offered takes as no restriction.
std::vector<std::string> select_values(const Value& option) {
  std::vector<std::string> out;
  if (str(option, "type") != "select") return out;
  for (const auto& e : option["options"]) {
    if (e.contains("group")) {
      for (const auto& g : e["options"]) out.push_back(g["value"].get<std::string>());
    } else {
      out.push_back(e["value"].get<std::string>());
    }
  }
  return out;
}

// A boolean option is left alone, as writing a string into it would break the type read_option
// checked.
void set_select_current(Value& option, const std::string& value) {
  if (str(option, "type") == "select") option["currentValue"] = value;
}

}  // namespace

// Malformed options are dropped one by one and the rest keep their order. The result is an array
// even for unusable input, so callers test for emptiness to learn whether anything was read.
Value read_config_options(const Value& v) {
  Value out = Value::array();
  if (!v.is_array()) return out;
  for (const auto& o : v)
    if (auto r = read_option(o)) out.push_back(std::move(*r));
  return out;
}

// The first select of the category wins; a boolean option with the same category is passed over.
// The result is a copy, so callers can go on using it after they release the session lock.
std::optional<Value> SessionConfig::option(std::string_view category) const {
  for (const auto& o : config_options)
    if (str(o, "category") == category && str(o, "type") == "select") return o;
  return std::nullopt;
}

// A config option takes precedence over the older state, even if the two disagree. The model
// getters follow the same order.
std::optional<std::string> SessionConfig::current_mode() const {
  if (auto o = option("mode")) return str(*o, "currentValue");
  if (modes_state) return str(*modes_state, "currentModeId");
  return std::nullopt;
}

std::optional<std::string> SessionConfig::current_model() const {
  if (auto o = option("model")) return str(*o, "currentValue");
  if (models_state) return str(*models_state, "currentModelId");
  return std::nullopt;
}

// The value "default" is reported as no effort, the same as when the agent has no such option.
// efforts() leaves that value out too, so a client is never shown a current effort that is absent
// from the list.
std::optional<std::string> SessionConfig::current_effort() const {
  auto o = option("thought_level");
  if (!o) return std::nullopt;
  auto v = str(*o, "currentValue");
  if (v == "default") return std::nullopt;
  return v;
}

std::vector<std::string> SessionConfig::modes() const {
  if (auto o = option("mode")) return select_values(*o);
  std::vector<std::string> out;
  if (modes_state && (*modes_state).contains("availableModes") && (*modes_state)["availableModes"].is_array())
    for (const auto& m : (*modes_state)["availableModes"])
      if (auto id = str(m, "id")) out.push_back(*id);
  return out;
}

std::vector<std::string> SessionConfig::models() const {
  if (auto o = option("model")) return select_values(*o);
  std::vector<std::string> out;
  // store_session_state keeps `models` whatever its shape, so the object test has to come before
  // the member lookups.
  if (models_state && models_state->is_object() && models_state->contains("availableModels") &&
      (*models_state)["availableModels"].is_array())
    for (const auto& m : (*models_state)["availableModels"])
      if (auto id = str(m, "modelId")) out.push_back(*id);
  return out;
}

std::vector<std::string> SessionConfig::efforts() const {
  std::vector<std::string> out;
  if (auto o = option("thought_level"))
    for (auto& v : select_values(*o))
      if (v != "default") out.push_back(std::move(v));
  return out;
}

// Gives the same values in the same order as models(), with a label and, for grouped entries, the
// group's name as provider. An entry with value `m1` and an empty name in a group named `P`
// becomes value m1, label m1, provider P. The older state has no groups, so its entries carry no
// provider.
std::vector<protocol::session::ModelOption> SessionConfig::model_options() const {
  std::vector<protocol::session::ModelOption> out;
  auto entry = [](const Value& o, std::optional<std::string> provider) {
    protocol::session::ModelOption m;
    m.value = o["value"].get<std::string>();
    auto name = str(o, "name");
    m.label = name && !name->empty() ? *name : m.value;
    m.provider = std::move(provider);
    return m;
  };
  if (auto o = option("model")) {
    for (const auto& e : (*o)["options"]) {
      if (e.contains("group")) {
        for (const auto& g : e["options"]) out.push_back(entry(g, str(e, "name")));
      } else {
        out.push_back(entry(e, std::nullopt));
      }
    }
    return out;
  }
  if (models_state && models_state->is_object() && models_state->contains("availableModels") &&
      (*models_state)["availableModels"].is_array()) {
    for (const auto& m : (*models_state)["availableModels"]) {
      auto id = str(m, "modelId");
      if (!id) continue;
      protocol::session::ModelOption o;
      o.value = *id;
      auto name = str(m, "name");
      o.label = name && !name->empty() ? *name : *id;
      out.push_back(std::move(o));
    }
  }
  return out;
}

// An empty list means the agent didn't say what it accepts, so the value passes and the agent
// decides. Otherwise the match is exact: `x` against a and b fails with a message ending in "(a,
// b)".
Result<void> ensure_offered(std::string_view kind, std::string_view value, const std::vector<std::string>& offered) {
  if (offered.empty()) return ok();
  for (const auto& o : offered)
    if (o == value) return ok();
  std::string list;
  for (std::size_t i = 0; i < offered.size(); ++i) list += (i ? ", " : "") + offered[i];
  return Error(ErrorKind::invalid_params, "`" + std::string(value) + "` is not one of the agent's " +
                                              std::string(kind) + " values (" + list + ")");
}

// For callers that don't hold sh.m; those that do call publish_config_locked directly.
void publish_config(Shared& sh, const std::string& raw, bool force) {
  std::lock_guard l(sh.m);
  publish_config_locked(sh, raw, force);
}

// published_effort is an optional inside an optional: the outer one is empty until an effort was
// first published, the inner one is empty when that effort was the agent's default. So the first
// call emits an effort event even with no effort set, and a second unforced call with nothing
// changed emits none. An unknown model is not emitted, not even when forced.
void publish_config_locked(Shared& sh, const std::string& raw, bool force) {
  auto m = sh.config.current_model();
  const bool model = m && (force || sh.config.published_model != m);
  if (model) sh.config.published_model = m;
  auto e = sh.config.current_effort();
  const bool effort = force || !sh.config.published_effort || *sh.config.published_effort != e;
  if (effort) sh.config.published_effort = e;
  if (model) sh.emit(protocol::events::SessionModel{*m}, raw);
  if (effort) sh.emit(protocol::events::SessionEffort{e}, raw);
}

// Checks the value against the agent's list, sends the change, then brings the local options up to
// date. It publishes nothing itself; set_model, set_effort and establish do that afterwards.
rt::awaitable<Result<void>> set_config_option(SharedPtr sh, std::string option_id, std::string value) {
  std::optional<Value> found;
  {
    // The lock covers only the copy. It must be released before the request is awaited, or
    // whatever else needs the session state would wait for the agent's answer.
    std::lock_guard l(sh->m);
    for (const auto& o : sh->config.config_options)
      if (str(o, "id") == option_id) {
        found = o;
        break;
      }
  }
  // An id that isn't in the local list is sent unchecked, leaving the agent to accept or refuse
  // it.
  if (found) {
    auto off = ensure_offered(str(*found, "name").value_or(""), value, select_values(*found));
    if (!off.ok()) co_return off;
  }
  Value params = Value::object();
  params["sessionId"] = sh->native_id();
  params["configId"] = option_id;
  params["value"] = value;
  auto r = co_await request(sh, "session/set_config_option", std::move(params), sh->timings.setting);
  if (!r.ok()) co_return std::move(*r.failure);
  std::lock_guard l(sh->m);
  Value fresh;
  if (r.result->is_object() && r.result->contains("configOptions"))
    fresh = read_config_options((*r.result)["configOptions"]);
  // A usable list in the reply replaces all options, since changing one can alter others, such as
  // the efforts of a newly chosen model. If the reply has no list, or one with nothing readable,
  // only the changed option is patched with the value just accepted.
  if (fresh.is_array() && !fresh.empty()) {
    sh->config.config_options = std::move(fresh);
  } else {
    for (auto& o : sh->config.config_options)
      if (str(o, "id") == option_id) {
        set_select_current(o, value);
        break;
      }
  }
  co_return ok();
}

namespace {

// A setting an agent offers either as a config option of its category or through its own older method
// (`session/set_mode`, `session/set_model`) over the state it answered at session open.
struct SettingRoute {
  std::string_view category;  // "mode", "model"
  std::string_view method;
  std::string_view id_key;       // "modeId", "modelId"
  std::string_view current_key;  // "currentModeId", "currentModelId"
  std::string_view operation;    // named when the agent offers neither form
  // The two member pointers let apply_setting read and write either the mode or the model state
  // with the same code.
  std::optional<Value> SessionConfig::*state;
  std::vector<std::string> (SessionConfig::*offered)() const;
};

constexpr SettingRoute kModeRoute{"mode",
                                  "session/set_mode",
                                  "modeId",
                                  "currentModeId",
                                  "set_mode",
                                  &SessionConfig::modes_state,
                                  &SessionConfig::modes};
constexpr SettingRoute kModelRoute{"model",
                                   "session/set_model",
                                   "modelId",
                                   "currentModelId",
                                   "set_model",
                                   &SessionConfig::models_state,
                                   &SessionConfig::models};

// Prefers the config option, falls back to the older method, and answers Unsupported when the
// agent gave neither. Everything needed for that choice is copied under one lock, so the three
// values belong together.
rt::awaitable<Result<void>> apply_setting(SharedPtr sh, SettingRoute route, std::string value) {
  std::optional<Value> option;
  bool has_state = false;
  std::vector<std::string> offered;
  {
    std::lock_guard l(sh->m);
    option = sh->config.option(route.category);
    has_state = (sh->config.*route.state).has_value();
    offered = (sh->config.*route.offered)();
  }
  // set_config_option checks the value itself, so `offered` is tested only on the older path
  // below.
  if (option) {
    auto set = co_await set_config_option(sh, (*option)["id"].get<std::string>(), value);
    co_return set;
  }
  // Having state but an empty list is still supported: ensure_offered then lets the value through.
  if (!has_state) co_return Unsupported{std::string(route.operation)}.error();
  if (auto off = ensure_offered(route.category, value, offered); !off.ok()) co_return off;
  Value params = Value::object();
  params["sessionId"] = sh->native_id();
  params[std::string(route.id_key)] = value;
  auto r = co_await request(sh, std::string(route.method), std::move(params), sh->timings.setting);
  if (!r.ok()) co_return std::move(*r.failure);
  // The state is looked up again because it may have changed while the request was pending. The
  // older method's reply isn't read, so the accepted value is recorded here and current_mode or
  // current_model returns it from now on.
  std::lock_guard l(sh->m);
  auto& state = sh->config.*route.state;
  if (state && state->is_object()) (*state)[std::string(route.current_key)] = value;
  co_return ok();
}

}  // namespace

rt::awaitable<Result<void>> apply_mode(SharedPtr sh, std::string mode) {
  return apply_setting(sh, kModeRoute, std::move(mode));
}

rt::awaitable<Result<void>> apply_model(SharedPtr sh, std::string model) {
  return apply_setting(sh, kModelRoute, std::move(model));
}

// Publishing is forced so that clients get an event even when they chose the model already in use.
// The effort goes out with it, as a new model can bring a different one.
rt::awaitable<Result<void>> AcpAdapter::set_model(HandlePtr h, std::string model) {
  auto sh = acp(*h).shared;
  auto applied = co_await apply_model(sh, std::move(model));
  if (applied.ok()) publish_config(*sh, "", true);
  co_return applied;
}

// Effort has no older method to fall back on: without a thought_level option the call is
// unsupported.
rt::awaitable<Result<void>> AcpAdapter::set_effort(HandlePtr h, std::string effort) {
  auto sh = acp(*h).shared;
  std::optional<Value> option;
  {
    std::lock_guard l(sh->m);
    option = sh->config.option("thought_level");
  }
  if (!option) co_return Unsupported{"set_effort"}.error();
  auto set = co_await set_config_option(sh, (*option)["id"].get<std::string>(), std::move(effort));
  if (set.ok()) publish_config(*sh, "", true);
  co_return set;
}

// What the handle alone can tell is filled in first; without shared state the answer ends there.
// The rest is read under one lock, so the lists and flags describe the same moment.
protocol::session::Capabilities AcpAdapter::capabilities(const Handle& handle) const {
  const AcpHandle& h = acp(handle);
  protocol::session::Capabilities c;
  c.steer = h.supports_steering;
  c.fork = h.agent_capabilities && h.agent_capabilities->contains("sessionCapabilities") &&
           (*h.agent_capabilities)["sessionCapabilities"].is_object() &&
           (*h.agent_capabilities)["sessionCapabilities"].contains("fork");
  c.cancel_turn = true;
  c.collab = h.carries_collab;
  if (!h.shared) return c;
  std::lock_guard l(h.shared->m);
  const auto& cfg = h.shared->config;
  // The store is set while the session is being established, and only if it could be opened.
  c.rewind = h.shared->checkpoints != nullptr;
  c.context_usage = h.shared->usage_reported;
  // The same two forms that apply_setting accepts, so a client isn't offered a change that would
  // come back as unsupported.
  c.set_model = cfg.option("model").has_value() || cfg.models_state.has_value();
  c.models = cfg.models();
  c.model_options = cfg.model_options();
  c.set_mode = cfg.option("mode").has_value() || cfg.modes_state.has_value();
  c.modes = cfg.modes();
  c.efforts = cfg.efforts();
  // Follows the filtered list: an option offering nothing but "default" gives no efforts, and
  // set_effort is then false.
  c.set_effort = !c.efforts.empty();
  c.commands = cfg.commands;
  return c;
}

std::optional<std::string> AcpAdapter::harness_session_id(const Handle& h) const { return acp(h).native_session_id(); }

AcpHandle& acp(Handle& h) { return own_handle<AcpHandle>(h, "AcpAdapter"); }
const AcpHandle& acp(const Handle& h) { return own_handle<AcpHandle>(h, "AcpAdapter"); }

}  // namespace qz::adapters::agents::acp::adapter
