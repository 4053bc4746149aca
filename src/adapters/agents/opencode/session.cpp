// A chat's place on the shared server: start, resume and fork (settling its model, effort and agent),
// what it can do, its event stream, and the end of one chat or of the whole server.

#include "adapters/agents/opencode/routes.hpp"
#include "adapters/agents/opencode/shared.hpp"
#include "support/json/json.hpp"
#include "support/log.hpp"
#include "support/rt/rt.hpp"
#include "support/text.hpp"

namespace qz::adapters::agents::opencode::adapter {

namespace ev = protocol::events;

namespace {

// Fills the server's shared tables at most until one provider listing succeeds: a failure stores
// nothing, so the next chat opened tries again. The lock is let go before the request because a
// std::mutex must not be held across a co_await. Two chats opening together can therefore both
// fetch, and the later result replaces the earlier one.
rt::awaitable<void> ensure_context_windows(std::shared_ptr<OpencodeServer> server, std::string directory) {
  {
    std::lock_guard l(server->tables->m);
    if (server->tables->context_windows) co_return;
  }
  auto providers = co_await server->client.call(routes::providers(directory));
  if (!providers.ok()) {
    log::warn(kTarget,
              "opencode: GET /config/providers failed, context window unknown: " + providers.error().to_string());
    co_return;
  }
  auto rates = models::cost_rates_from_providers(providers.value());
  auto windows = models::context_windows_from_providers(providers.value());
  log::debug(kTarget, "opencode: indexed context windows for " + std::to_string(windows.size()) + " models");
  // Both tables change under one hold of the lock, so a reader that takes it sees rates and
  // windows from the same listing. The presence of `context_windows` is what marks the tables as
  // filled.
  std::lock_guard l(server->tables->m);
  server->tables->cost_rates = std::move(rates);
  server->tables->context_windows = std::move(windows);
}

// Both shutdown() and the handle's destructor come here, so it can run twice for one chat and the
// table entry may already be gone. The server's lock is dropped before the event stream closes.
void close_session(OpencodeServer* server, const std::shared_ptr<SessionCtx>& s) {
  if (server != nullptr) {
    std::lock_guard l(server->m);
    if (auto f = server->sessions.find(s->opencode_id); f != server->sessions.end()) server->sessions.erase(f);
  }
  s->events.close();
}

}  // namespace

// Example: id "m", providerID "p" and variant "high" give {"p/m", "high"}. Without both ids as
// strings the result is empty on both sides, even if a variant is present.
std::pair<std::optional<std::string>, std::optional<std::string>> session_model(const json::Value& v) {
  if (!v.is_object() || !v.contains("id") || !v.contains("providerID") || !v["id"].is_string() ||
      !v["providerID"].is_string())
    return {};
  std::optional<std::string> variant;
  if (v.contains("variant") && v["variant"].is_string()) {
    auto s = v["variant"].get<std::string>();
    if (!s.empty() && s != "default") variant = s;
  }
  return {v["providerID"].get<std::string>() + "/" + v["id"].get<std::string>(), variant};
}

std::string describe_efforts(const std::vector<std::string>& list) {
  if (list.empty()) return "no variants";
  std::string out;
  for (const auto& v : list) out += (out.empty() ? "" : ", ") + v;
  return out;
}

// A named variant the model doesn't offer is not an error here: it falls through to the default
// for the model and agent. The caller must have set `sel.agent` first, or the default is worked
// out without the agent.
std::optional<std::string> effective_effort(const models::Catalog& c, const std::optional<std::string>& model,
                                            const Selection& sel) {
  if (!model || sel.choice == EffortChoice::explicit_default) return std::nullopt;
  if (sel.choice == EffortChoice::named && c.offers(*model, sel.variant)) return sel.variant;
  return c.default_effort_for(*model, sel.agent);
}

OpencodeHandle::~OpencodeHandle() {
  if (session) close_session(server.get(), session);
}

// The flag belongs to the server, so once it is set every chat on that server reads as ended. A
// handle with no server reads as not ended.
bool OpencodeHandle::ended() const { return server && server->exited.load(); }

std::optional<std::uint32_t> OpencodeHandle::harness_pid() const {
  if (!server || server->guard.pid == 0) return std::nullopt;
  return server->guard.pid;
}

OpencodeAdapter::~OpencodeAdapter() = default;

rt::awaitable<Result<std::shared_ptr<OpencodeAdapter>>> OpencodeAdapter::start_server(
    session_spec::EnvPairs env, std::optional<RuntimeCollab> collab, Options opts) {
  // The `adapter::` qualifier picks the namespace's function; the bare name would find this member
  // itself.
  auto server = co_await adapter::start_server(std::move(env), std::move(collab), std::move(opts));
  if (!server.ok()) co_return std::move(server).error();
  co_return std::make_shared<OpencodeAdapter>(std::move(server).value());
}

std::string OpencodeAdapter::base_url() const { return server_->client.base(); }
std::uint32_t OpencodeAdapter::server_pid() const { return server_->guard.pid; }

rt::awaitable<Result<protocol::session::ModelCatalog>> OpencodeAdapter::catalog(std::string cwd) const {
  auto c = co_await models::fetch(server_->client, std::move(cwd));
  if (!c.ok()) co_return std::move(c).error();
  co_return c.value()->to_protocol();
}

rt::awaitable<Result<HandlePtr>> OpencodeAdapter::start(SessionSpec spec) {
  auto h = co_await open(std::move(spec), std::nullopt, false);
  co_return h;
}

rt::awaitable<Result<HandlePtr>> OpencodeAdapter::resume(SessionSpec spec, std::string harness_session_id) {
  auto h = co_await open(std::move(spec), std::move(harness_session_id), true);
  co_return h;
}

rt::awaitable<Result<HandlePtr>> OpencodeAdapter::fork(SessionSpec spec, std::string source) {
  // Taken before `spec` is moved into open(), which comes after the fork request.
  std::string directory = text::lossy_utf8(spec.cwd.string());
  auto forked = co_await server_->client.call(routes::fork_session(source, directory));
  if (!forked.ok()) co_return std::move(forked).error().context("forking opencode session " + source);
  const auto& v = forked.value();
  if (!v.is_object() || !v.contains("id") || !v["id"].is_string())
    co_return Error("opencode `POST /session/{id}/fork` response missing id");
  // Attaches to the copy's id, not to `source`. Passing no replay makes open() count the copied
  // history as already told.
  auto h = co_await open(std::move(spec), v["id"].get<std::string>(), false);
  co_return h;
}

// The one path behind start (no id), resume (an id, replay) and fork (the copy's id, no replay).
// It settles model, agent and effort first, then registers the chat, then reads its history. Every
// error return comes before the registration, so a failed open leaves no entry in the server's
// sessions table.
rt::awaitable<Result<HandlePtr>> OpencodeAdapter::open(SessionSpec spec, std::optional<std::string> attach_id,
                                                       bool replay) {
  auto server = server_;
  std::string directory = text::lossy_utf8(spec.cwd.string());
  // The chat's OpenCode agent travels as its mode ("build", "plan", or one of the user's own agents).
  std::optional<std::string> agent = spec.mode;
  auto fetched = co_await models::fetch(server->client, directory);
  if (!fetched.ok()) co_return std::move(fetched).error().context("reading the opencode model catalog");
  std::shared_ptr<const models::Catalog> catalog = fetched.value();
  Selection sel;
  std::optional<std::string> model;
  std::vector<std::string> notices;
  std::string opencode_id;
  json::Value info;
  // A new chat is strict: an unknown model or variant is an error. An attached one falls back and
  // tells the user with a notice, so an old chat can still be opened after its model has gone.
  if (!attach_id) {
    if (spec.model) {
      if (!catalog->knows(*spec.model))
        co_return Error("opencode: model `" + *spec.model +
                        "` isn't offered by a connected provider (`harness.models` lists what is)");
      model = spec.model;
      sel.model_override = true;
    } else {
      model = catalog->default_model_for(agent);
    }
    if (spec.effort) {
      if (*spec.effort == "default") {
        sel.choice = EffortChoice::explicit_default;
      } else {
        // With no model settled the list is empty, so any effort but "default" is refused.
        auto allowed = model ? catalog->efforts_for(*model) : std::vector<std::string>{};
        if (std::find(allowed.begin(), allowed.end(), *spec.effort) == allowed.end())
          co_return Error("opencode: `" + model.value_or("no model") + "` offers " + describe_efforts(allowed) +
                          " as variants, not `" + *spec.effort + "`");
        sel.choice = EffortChoice::named;
        sel.variant = *spec.effort;
      }
    }
    json::Value body = json::Value::object();
    if (agent) body["agent"] = *agent;
    auto created = co_await server->client.call(routes::create_session(directory, std::move(body)));
    if (!created.ok()) co_return std::move(created).error().context("creating opencode session");
    const auto& v = created.value();
    if (!v.is_object() || !v.contains("id") || !v["id"].is_string())
      co_return Error("opencode `POST /session` response missing id");
    opencode_id = v["id"].get<std::string>();
  } else {
    auto got = co_await server->client.call(routes::session(*attach_id, directory));
    if (!got.ok()) co_return std::move(got).error().context("resuming opencode session " + *attach_id);
    info = std::move(got).value();
    // The caller's mode wins; the agent recorded in the session is used only when none was given.
    // This must be settled before the fallback model below, which depends on the agent.
    if (!agent && info.is_object() && info.contains("agent") && info["agent"].is_string() &&
        !info["agent"].get<std::string>().empty())
      agent = info["agent"].get<std::string>();
    auto [recorded_model, recorded_variant] =
        session_model(info.is_object() && info.contains("model") ? info["model"] : json::Value());
    // The fallback is the agent's pinned model, then the recorded one, then the catalog's default.
    // Example: pin "p/a", recorded "p/b", nothing asked for: "p/b" is wanted and kept as an
    // override if the catalog knows it, otherwise the chat continues on "p/a" with a notice.
    std::optional<std::string> fallback = catalog->agent_pin(agent).model;
    if (!fallback) fallback = recorded_model;
    if (!fallback) fallback = catalog->default_model_for(agent);
    std::optional<std::string> wanted = spec.model ? spec.model : recorded_model;
    if (!wanted) {
      model = fallback;
    } else if (wanted == fallback) {
      // The wanted model is what the chat would get anyway, so no override is set. This branch
      // doesn't ask the catalog whether it knows the model.
      model = wanted;
    } else if (catalog->knows(*wanted)) {
      model = wanted;
      sel.model_override = true;
    } else {
      model = fallback;
      notices.push_back("opencode: model `" + *wanted +
                        "` is no longer offered by a connected provider; continuing on " +
                        fallback.value_or("OpenCode's default"));
    }
    std::optional<std::string> wanted_effort = spec.effort ? spec.effort : recorded_variant;
    if (model && wanted_effort) {
      if (*wanted_effort == "default") {
        sel.choice = EffortChoice::explicit_default;
      } else if (catalog->offers(*model, *wanted_effort)) {
        // A variant equal to the default is left as not chosen, so effective_effort() goes on
        // deriving it. With default "high", a wanted "high" changes nothing, while "low" becomes a
        // named choice.
        if (wanted_effort != catalog->default_effort_for(*model, agent)) {
          sel.choice = EffortChoice::named;
          sel.variant = *wanted_effort;
        }
      } else {
        notices.push_back("opencode: `" + *model + "` no longer offers the variant `" + *wanted_effort +
                          "`; continuing on " +
                          catalog->default_effort_for(*model, agent).value_or("its base request"));
      }
    }
    opencode_id = *attach_id;
  }
  // Must come before effective_effort(), which looks up the default by `sel.agent`.
  sel.agent = agent;
  auto effort = effective_effort(*catalog, model, sel);
  // Awaited before the chat's record exists, so the shared tables have had their chance to fill
  // before history and usage are merged. A failure here only leaves the context window unknown.
  co_await ensure_context_windows(server, directory);

  auto s = std::make_shared<SessionCtx>(spec.session_id, opencode_id, directory, server->tables);
  s->diff_limit = server->opts.diff_limit;
  {
    std::lock_guard l(s->m);
    s->model = model;
    s->effort = effort;
    s->selection = sel;
    s->catalog = catalog;
  }
  // Only an attached chat has an info object to apply; for a new one `info` is still empty.
  if (attach_id) apply_session_snapshot(s, info, "");
  {
    std::lock_guard l(server->m);
    // The chat goes into the table before its event stream is ensured, because events naming a
    // session the table lacks are dropped. An entry already there for the same id is replaced.
    server->sessions[opencode_id] = s;
  }
  ensure_event_supervisor(server, directory);
  // What changed between reading the session and its event stream's start.
  auto refreshing = refresh_session_metadata(server->client, s);
  co_await std::move(refreshing);
  if (attach_id) {
    auto messages = co_await server->client.call(routes::messages(opencode_id, directory));
    // Failing to read the messages does not fail the open: the chat is attached without its
    // earlier history.
    if (!messages.ok()) {
      log::warn(kTarget, "opencode: GET /session/{id}/message failed while attaching to session " + opencode_id + ": " +
                             messages.error().to_string());
    } else {
      auto list = http::elements(std::move(messages).value());
      // A fork's history is the daemon's copy of its source's: known from the start, never told again (a
      // lost stream's catch-up would tell it as new).
      replay_history(s, list, replay ? spec.completed_items : part_ids(list));
      // Takes the whole list, including parts the replay skipped, since the cost ledger is rebuilt
      // from all messages.
      merge_history_and_publish(s, list);
    }
  }
  // These follow the replayed history and carry an empty raw text, as no server line stands behind
  // them. The effort is sent even when there is none, whereas the model is sent only when known.
  if (model) s->emit(ev::SessionModel{*model}, "");
  s->emit(ev::SessionEffort{effort}, "");
  for (auto& n : notices) s->emit(ev::Notice{"warn", std::move(n)}, "");
  auto h = std::make_shared<OpencodeHandle>();
  h->session = s;
  h->server = server;
  co_return HandlePtr(std::move(h));
}

protocol::session::Capabilities OpencodeAdapter::capabilities(const Handle& h) const {
  const auto& own = own_handle<OpencodeHandle>(h, kAdapterName);
  protocol::session::Capabilities c;
  std::shared_ptr<const models::Catalog> catalog;
  std::optional<std::string> model;
  {
    // Only the pointer and the model are copied under the lock. The catalog is const, so it can be
    // read after the lock is released.
    std::lock_guard l(own.session->m);
    catalog = own.session->catalog;
    model = own.session->model;
  }
  c.fork = true;
  c.cancel_turn = true;
  c.set_model = true;
  if (catalog) {
    for (const auto& m : catalog->models) c.models.push_back(m.value);
    c.model_options = catalog->models;
    if (model) c.efforts = catalog->efforts_for(*model);
  }
  c.set_mode = true;
  c.modes = {"build", "plan"};
  // `efforts` stays empty without a catalog or a settled model, and effort then can't be set.
  c.set_effort = !c.efforts.empty();
  c.collab = own.server->collab;
  return c;
}

std::optional<std::string> OpencodeAdapter::harness_session_id(const Handle& h) const {
  return own_handle<OpencodeHandle>(h, kAdapterName).session->opencode_id;
}

EventStream OpencodeAdapter::events(Handle& h) {
  auto& own = own_handle<OpencodeHandle>(h, kAdapterName);
  std::optional<EventStream> rx;
  {
    std::lock_guard l(own.session->m);
    // The swap leaves the record's receiver empty, so the stream has a single owner and a second
    // call reaches the throw below.
    rx.swap(own.session->receiver);
  }
  if (!rx) throw BrokenInvariant("OpencodeAdapter::events() called more than once on the same handle");
  return std::move(*rx);
}

// Ends this chat only; the shared server and its other chats go on running.
rt::awaitable<Result<void>> OpencodeAdapter::shutdown(HandlePtr h) {
  auto& own = own_handle<OpencodeHandle>(*h, kAdapterName);
  close_session(own.server.get(), own.session);
  co_return ok();
}

rt::awaitable<Result<void>> OpencodeAdapter::stop() {
  // A reference of its own keeps the server record alive across the wait below, even if the
  // adapter goes meanwhile.
  auto server = server_;
  server->remove_secret_file();
  // The exchange lets one caller do the teardown; a later one returns at once, perhaps before it
  // has finished. Setting the flag first also makes alive() and every handle's ended() report the
  // end during the grace period. The secret file is removed before this check, so that happens
  // even if the server had already exited.
  if (server->exited.exchange(true)) co_return ok();
  {
    // The watcher would otherwise report the end it is about to see as unexpected.
    if (server->watcher) server->watcher->abort();
  }
  co_await server->guard.shutdown(server->child, server->opts.stop_grace);
  server->end_streams();
  // Taking the chats empties the table first, so each stream is closed from a list no other code
  // can change.
  for (auto& s : server->take_sessions()) s->events.close();
  co_return ok();
}

bool OpencodeAdapter::alive() const { return !server_->exited; }

}  // namespace qz::adapters::agents::opencode::adapter
