// Opening the agent's own session for a chat (new, resume, load or fork), authenticating it when the agent
// asks, applying the chat's model, effort and mode, and opening the workspace checkpoint store.

#include <cstdlib>

#include "adapters/agents/acp/launch.hpp"
#include "adapters/agents/acp/shared.hpp"
#include "adapters/agents/def.hpp"
#include "support/json/writer.hpp"
#include "support/log.hpp"
#include "support/text.hpp"

namespace qz::adapters::agents::acp::adapter {

namespace {

using json::Value;

enum class Mode { fresh, resume, load, fork };

struct Establish {
  Mode mode = Mode::fresh;
  std::string id;  // the session resumed, loaded or forked from
};

// Environment pairs become a list of objects, so A=1 is sent as {"name":"A","value":"1"}. A server
// without any still gets an empty `env` array.
Value mcp_servers_wire(const std::vector<McpServerSpec>& servers) {
  Value out = Value::array();
  for (const auto& s : servers) {
    Value e = Value::object();
    e["name"] = s.name;
    e["command"] = s.command;
    e["args"] = s.args;
    // The entry's own environment (the collaboration server's token and socket): an agent may start MCP
    // servers with only a minimal environment of its own. It travels over the agent's stdin, never a
    // command line.
    Value env = Value::array();
    for (const auto& [name, value] : s.env) env.push_back(Value{{"name", name}, {"value", value}});
    e["env"] = std::move(env);
    out.push_back(std::move(e));
  }
  return out;
}

// The switch has no default, so compilers that check enums can warn when a mode is added without
// its method.
std::string method_of(Mode m) {
  switch (m) {
    case Mode::fresh: return "session/new";
    case Mode::resume: return "session/resume";
    case Mode::load: return "session/load";
    case Mode::fork: return "session/fork";
  }
  return {};
}

// New and load requests carry `mcpServers` even when it is empty; resume and fork leave it out
// then. The id is ignored for a fresh session.
Value session_params(Mode m, const std::string& id, const SessionSpec& spec) {
  Value mcp = mcp_servers_wire(spec.mcp_servers);
  Value p = Value::object();
  switch (m) {
    case Mode::fresh:
      p["cwd"] = spec.cwd.string();
      p["mcpServers"] = std::move(mcp);
      break;
    case Mode::resume:
    case Mode::fork:
      p["sessionId"] = id;
      p["cwd"] = spec.cwd.string();
      if (!mcp.empty()) p["mcpServers"] = std::move(mcp);
      break;
    case Mode::load:
      p["mcpServers"] = std::move(mcp);
      p["cwd"] = spec.cwd.string();
      p["sessionId"] = id;
      break;
  }
  return p;
}

// Presence is what counts: an empty object such as "fork": {} means the agent has the capability.
bool has_session_capability(const AcpHandle& h, std::string_view name) {
  if (!h.agent_capabilities) return false;
  auto sc = h.agent_capabilities->find("sessionCapabilities");
  return sc != h.agent_capabilities->end() && sc->is_object() && sc->contains(name);
}

// Resume is preferred because load makes the agent replay the whole conversation. loadSession must
// be the boolean true; a missing or false value, or any other type, doesn't count. None means the
// agent can't reopen a session at all.
std::optional<Establish> reattach_setup(const AcpHandle& h, const std::string& id) {
  if (!h.agent_capabilities) return std::nullopt;
  if (has_session_capability(h, "resume")) return Establish{Mode::resume, id};
  auto ls = h.agent_capabilities->find("loadSession");
  if (ls != h.agent_capabilities->end() && ls->is_boolean() && ls->get<bool>()) return Establish{Mode::load, id};
  return std::nullopt;
}

std::string join(const std::vector<std::string>& v, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (i) out += sep;
    out += v[i];
  }
  return out;
}

// Authenticates with the built-in plan of the agent's command, when it has one.
rt::awaitable<Result<void>> authenticate_for(std::shared_ptr<AcpHandle> h, SessionSpec spec, Reply failed) {
  const std::string reason = failed.rpc_error ? rpc_error_message(*failed.rpc_error) : failed.failure->to_string();
  std::vector<std::string> offered_items;
  for (const auto& m : h->auth_methods) offered_items.push_back("`" + m.id + "` (" + m.name + ")");
  const std::string offered = offered_items.empty() ? "none" : join(offered_items, ", ");
  // Each refusal repeats the agent's own reason and the methods it offers, so the user can see
  // what to set up by hand.
  auto refuse = [&](const std::string& refusal) {
    return Error(ErrorKind::refused, "acp agent requires authentication (" + reason +
                                         "); the agent offers auth methods: " + offered +
                                         "; not authenticating automatically: " + refusal);
  };
  // The match is on the exact text. `qwen --acp` finds the entry launched with those two words,
  // but a full path to the program or one extra argument finds nothing and ends in a refusal.
  const RegistryEntry* plan = nullptr;
  for (const RegistryEntry* r : agents::builtin_registry()) {
    std::string joined;
    for (std::string_view w : r->launch) joined += (joined.empty() ? "" : " ") + std::string(w);
    if (joined == h->agent_cmd) {
      plan = r;
      break;
    }
  }
  if (plan == nullptr || plan->auth_plan_methods.empty())
    co_return refuse(
        "the gateway has no non-interactive auth plan for this agent command (authenticate it out of band, "
        "or provision its credentials)");
  // The first item is the method's id and the items after it name environment variables the method
  // needs. A plan of `m`, `KEY` authenticates with method m once KEY is set.
  const std::string method_id(plan->auth_plan_methods.front());
  std::vector<std::string> missing;
  for (std::size_t i = 1; i < plan->auth_plan_methods.size(); ++i) {
    const std::string name(plan->auth_plan_methods[i]);
    bool present = false;
    // The session's own variables are looked at first, then the gateway's environment. An empty
    // value counts as not set in both.
    for (const auto& [k, v] : spec.env) present = present || (k == name && !v.empty());
    if (!present) {
      const char* d = std::getenv(name.c_str());
      present = d != nullptr && *d != '\0';
    }
    if (!present) missing.push_back(name);
  }
  if (!missing.empty()) co_return refuse("its auth method `" + method_id + "` needs " + join(missing, ", ") + " set");
  bool is_offered = false;
  // The agent must offer the same id, either without a type or with type "agent"; a method of
  // another type needs steps this code doesn't perform.
  for (const auto& m : h->raw_auth_methods) {
    if (!m.is_object()) continue;
    auto id = m.find("id");
    auto type = m.find("type");
    if (id != m.end() && id->is_string() && id->get<std::string>() == method_id &&
        (type == m.end() || (type->is_string() && type->get<std::string>() == "agent")))
      is_offered = true;
  }
  if (!is_offered)
    co_return refuse("the gateway's auth method `" + method_id + "` is not among the methods the agent offered");
  Value params = Value::object();
  params["methodId"] = method_id;
  auto r = co_await request(h->shared, "authenticate", std::move(params), h->shared->timings.session);
  if (!r.ok()) co_return std::move(*r.failure).context("acp `authenticate` with method `" + method_id + "` failed");
  co_return ok();
}

// The modes and options of a session result, when they read.
void store_session_state(Shared& sh, const Value& result) {
  // A null result, which establish accepts for resume and load, leaves the state as it was. So
  // does any single member that is absent.
  if (!result.is_object()) return;
  std::lock_guard l(sh.m);
  if (auto co = result.find("configOptions"); co != result.end() && co->is_array())
    sh.config.config_options = read_config_options(*co);
  // Modes are kept only with a string currentModeId, while models are kept in any shape and
  // checked by their readers.
  if (auto modes = result.find("modes"); modes != result.end() && modes->is_object() &&
                                         modes->contains("currentModeId") && (*modes)["currentModeId"].is_string())
    sh.config.modes_state = *modes;
  if (auto models = result.find("models"); models != result.end()) sh.config.models_state = *models;
}

// Opens the session, authenticating once if asked, then stores its state, applies the chat's
// settings, publishes them and opens the checkpoint store. Failing to open the session is an
// error; a setting or checkpoint store that fails only produces a notice, and the chat goes on.
rt::awaitable<Result<void>> establish(std::shared_ptr<AcpHandle> h, SessionSpec spec, Establish how) {
  auto sh = h->shared;
  const std::string method = method_of(how.mode);
  Value params = session_params(how.mode, how.id, spec);
  // These modes know the id beforehand, and a load replays its history before it answers, so the
  // id is recorded ahead of the request. Fresh and forked sessions learn theirs from the reply.
  if (how.mode == Mode::resume || how.mode == Mode::load) {
    std::lock_guard l(sh->m);
    sh->native_session_id = how.id;
  }
  const bool load = how.mode == Mode::load;
  // The parameters are passed as a copy because the same request is sent again after
  // authentication.
  auto r = co_await request(sh, method, params, sh->timings.session, load);
  // There is one retry. If the agent asks for authentication again, that second failure is
  // returned below.
  if (!r.ok() && r.rpc_code() == -32000) {
    auto authed = co_await authenticate_for(h, spec, r);
    if (!authed.ok()) co_return authed;
    r = co_await request(sh, method, params, sh->timings.session, load);
  }
  if (!r.ok()) co_return std::move(*r.failure).context("acp `" + method + "` failed");
  Value result = std::move(*r.result);

  if (how.mode == Mode::fresh || how.mode == Mode::fork) {
    auto sid = result.is_object() ? result.find("sessionId") : result.end();
    if (!result.is_object() || sid == result.end() || !sid->is_string())
      co_return Error(
          ErrorKind::parse,
          "acp `" + method + "` response doesn't match the ACP schema (missing sessionId?): missing field `sessionId`");
    std::lock_guard l(sh->m);
    sh->native_session_id = sid->get<std::string>();
  } else if (!result.is_object() && !result.is_null()) {
    // A missing object is harmless here because the id is already known; only the modes and
    // options are lost. Null is a normal empty answer and gives no warning.
    log::warn(kTarget,
              "acp: `" + method + "` response doesn't match the ACP schema, ignoring its state: expected an object");
  }
  // A fork reply without modes and options says nothing about the new session's settings, so the
  // session is reopened by resume or load to get them. If the agent supports neither, the fork's
  // own reply is used as it is. The id was stored before this, so replacing the result doesn't
  // lose it.
  if (how.mode == Mode::fork && !(result.contains("modes") || result.contains("configOptions"))) {
    const std::string new_id = sh->native_id();
    if (auto again = reattach_setup(*h, new_id)) {
      const std::string follow = method_of(again->mode);
      Value follow_params = session_params(again->mode, new_id, spec);
      auto f = co_await request(sh, follow, std::move(follow_params), sh->timings.session, again->mode == Mode::load);
      if (!f.ok())
        co_return std::move(*f.failure).context("acp `" + follow + "` of the forked session " + new_id + " failed");
      if (f.result->is_object()) result = std::move(*f.result);
    }
  }
  // Has to come before the comparisons below, which read the current model and mode from this
  // state.
  store_session_state(*sh, result);

  std::optional<std::string> current_model, current_mode;
  {
    std::lock_guard l(sh->m);
    current_model = sh->config.current_model();
    current_mode = sh->config.current_mode();
  }
  // No request is sent when the agent already uses the wanted model. An unknown current model
  // differs from any wanted one, so the change is then tried.
  if (spec.model && current_model != spec.model) {
    auto applied = co_await apply_model(sh, *spec.model);
    if (!applied.ok())
      sh->sink.notice("warn", "acp: couldn't select model `" + *spec.model +
                                  "`, keeping the agent's own choice: " + applied.error().to_string());
  }
  // Effort comes after the model, and its option is read afresh, because the model change may have
  // replaced the options. A level the old model offered can be gone by now.
  if (spec.effort) {
    std::optional<Value> option;
    {
      std::lock_guard l(sh->m);
      option = sh->config.option("thought_level");
    }
    // The raw value is compared, not current_effort(), which hides "default". A chat asking for
    // "default" while the agent is on it thus sends nothing.
    const std::optional<std::string> current = option && (*option)["currentValue"].is_string()
                                                   ? std::optional((*option)["currentValue"].get<std::string>())
                                                   : std::nullopt;
    if (current != spec.effort) {
      if (option) {
        auto set = co_await set_config_option(sh, (*option)["id"].get<std::string>(), *spec.effort);
        if (!set.ok())
          sh->sink.notice("warn", "acp: couldn't select effort `" + *spec.effort +
                                      "`, keeping the agent's own level: " + set.error().to_string());
      } else {
        sh->sink.notice("warn",
                        "acp: the current model takes no effort level, so `" + *spec.effort + "` wasn't applied");
      }
    }
  }
  if (spec.mode && current_mode != spec.mode) {
    auto applied = co_await apply_mode(sh, *spec.mode);
    if (!applied.ok())
      sh->sink.notice("warn", "acp: couldn't select mode `" + *spec.mode +
                                  "`, keeping the agent's own: " + applied.error().to_string());
  }
  // Published after the settings were tried, so the events carry the values really in force,
  // including the agent's own where a change was refused.
  publish_config(*sh, json::dump(result), true);

  // Without a store the session still works, but capabilities() reports no rewind.
  if (spec.checkpoint_dir) {
    if (!checkpoint::Checkpoints::available()) {
      sh->sink.notice("warn", "acp: no usable `git` on this host for workspace checkpoints, rewind is unavailable");
    } else {
      auto opened = co_await checkpoint::Checkpoints::open(*spec.checkpoint_dir, spec.cwd);
      if (opened.ok()) {
        std::lock_guard l(sh->m);
        sh->checkpoints = std::make_shared<const checkpoint::Checkpoints>(std::move(opened).value());
      } else {
        sh->sink.notice("warn", "acp: couldn't open the workspace checkpoint store, rewind is unavailable: " +
                                    opened.error().to_string());
      }
    }
  }
  co_return ok();
}

// The agent is launched first because its capabilities, which decide between fork, resume and
// load, are known only from the running process. `from` must hold an id when `fork` is true, as it
// is dereferenced without a test. launch gets a copy of the spec, since establish still needs it.
rt::awaitable<Result<std::shared_ptr<AcpHandle>>> open(Timings t, std::shared_ptr<rt::TaskGroup> reaps,
                                                       SessionSpec spec, std::optional<std::string> from, bool fork) {
  auto launched = co_await launch(t, std::move(reaps), spec);
  if (!launched.ok()) co_return std::move(launched).error();
  auto h = std::move(launched).value();
  Establish how;
  if (fork) {
    if (!has_session_capability(*h, "fork")) co_return Unsupported{"fork"}.error();
    how = Establish{Mode::fork, *from};
  } else if (from) {
    // An agent that can neither resume nor load gives an error; no new session is started in place
    // of the old one.
    auto setup = reattach_setup(*h, *from);
    if (!setup)
      co_return Unsupported{"acp resume (the agent advertises neither sessionCapabilities.resume nor loadSession)"}
          .error();
    how = *setup;
  }
  auto est = co_await establish(h, std::move(spec), how);
  if (!est.ok()) co_return std::move(est).error();
  co_return h;
}

}  // namespace

// The spec's command wins over ACP_AGENT_CMD. A variable that isn't valid UTF-8 is treated as not
// set.
std::optional<std::string> agent_cmd_of(const SessionSpec& spec) {
  if (spec.agent_cmd) return spec.agent_cmd;
  const char* env = std::getenv("ACP_AGENT_CMD");
  if (env != nullptr && text::is_valid_utf8(env)) return std::string(env);
  return std::nullopt;
}

rt::awaitable<Result<HandlePtr>> AcpAdapter::start(SessionSpec spec) {
  auto h = co_await open(timings_, reaps_, std::move(spec), std::nullopt, false);
  if (!h.ok()) co_return std::move(h).error();
  co_return HandlePtr(std::move(h).value());
}

// Whether this ends in session/resume or session/load depends on what the agent advertises.
rt::awaitable<Result<HandlePtr>> AcpAdapter::resume(SessionSpec spec, std::string id) {
  auto h = co_await open(timings_, reaps_, std::move(spec), std::move(id), false);
  if (!h.ok()) co_return std::move(h).error();
  co_return HandlePtr(std::move(h).value());
}

rt::awaitable<Result<HandlePtr>> AcpAdapter::fork(SessionSpec spec, std::string id) {
  auto h = co_await open(timings_, reaps_, std::move(spec), std::move(id), true);
  if (!h.ok()) co_return std::move(h).error();
  co_return HandlePtr(std::move(h).value());
}

// Learns the models by opening a real session with no model, effort or mode requested, so the
// defaults reported are the agent's own. The session is shut down again before returning.
rt::awaitable<Result<protocol::session::ModelCatalog>> AcpAdapter::probe_catalog(std::string agent_cmd,
                                                                                 session_spec::EnvPairs env,
                                                                                 std::filesystem::path cwd) const {
  SessionSpec spec;
  spec.agent_cmd = std::move(agent_cmd);
  spec.env = std::move(env);
  spec.cwd = std::move(cwd);
  auto h = co_await open(timings_, reaps_, std::move(spec), std::nullopt, false);
  if (!h.ok()) co_return std::move(h).error();
  auto handle = std::move(h).value();
  protocol::session::ModelCatalog cat;
  {
    // The scope ends before the shutdown is awaited, so the lock isn't held across it.
    std::lock_guard l(handle->shared->m);
    const auto& cfg = handle->shared->config;
    cat.models = cfg.model_options();
    cat.default_model = cfg.current_model();
    cat.default_effort = cfg.current_effort();
    // The agent's effort list belongs to its current model, so only that entry gets efforts; the
    // others stay without. If no current model is known, no entry matches.
    for (auto& o : cat.models)
      if (o.value == cat.default_model) {
        o.efforts = cfg.efforts();
        o.default_effort = cat.default_effort;
      }
  }
  auto stopped = co_await const_cast<AcpAdapter*>(this)->shutdown(handle);
  // The catalog is already complete at this point, so a failed shutdown is logged and doesn't cost
  // the caller the result.
  if (!stopped.ok()) log::warn(kTarget, "acp: catalog probe shutdown failed: " + stopped.error().to_string());
  co_return cat;
}

}  // namespace qz::adapters::agents::acp::adapter
