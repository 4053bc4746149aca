#include "daemon/rpc/harness/harness.hpp"

#include "daemon/areas/areas.hpp"
#include "daemon/engine/engine.hpp"
#include "daemon/harness/accounts.hpp"
#include "daemon/harness/credentials.hpp"
#include "daemon/harness/login.hpp"
#include "daemon/harness/usage_request.hpp"
#include "daemon/harness_install/installs.hpp"
#include "daemon/harness_models/catalogs.hpp"
#include "daemon/rpc/bind/blocking.hpp"

namespace qz::rpc::harness {

namespace hm = ::qz::harness;

namespace {

Outcome harness_outcome(hm::Answer a) {
  if (auto* e = std::get_if<wire::RpcError>(&a)) return Outcome(std::move(*e));
  return Outcome(std::move(std::get<json::Value>(a)));
}

template <class F>
rt::awaitable<Outcome> on_pool(F fn) {
  auto op = blocking([fn = std::move(fn)]() -> Outcome { return harness_outcome(fn()); });
  Outcome out = co_await std::move(op);
  co_return out;
}

// For an engine without the daemon's areas.
rt::awaitable<Outcome> unknown_answer(std::string method) { co_return unknown_method(method); }

}  // namespace

rt::awaitable<Outcome> status(std::shared_ptr<engine::Engine> e, json::Value params) {
  auto beside = areas::of(*e);
  if (!beside) co_return unknown_method("harness.status");
  const bool fresh = params.is_object() && params.contains("fresh") && params["fresh"].is_boolean() &&
                     params["fresh"].get<bool>();
  auto op = hm::status(beside->kept(), e->data_dir(), fresh);
  json::Value out = co_await std::move(op);
  co_return Outcome(std::move(out));
}

rt::awaitable<Outcome> auth_set(std::shared_ptr<engine::Engine> e, pp::HarnessAuthSetParams p) {
  auto beside = areas::of(*e);
  if (!beside) co_return unknown_method("harness.auth_set");
  std::string harness = std::move(p.harness), method = std::move(p.method), secret = std::move(p.secret);
  auto op = hm::auth_set(beside->kept(), e->data_dir(), std::move(harness), std::move(method), std::move(secret));
  hm::Answer out = co_await std::move(op);
  co_return harness_outcome(std::move(out));
}

rt::awaitable<Outcome> auth_clear(std::shared_ptr<engine::Engine> e, pp::HarnessAuthClearParams p) {
  auto beside = areas::of(*e);
  if (!beside) co_return unknown_method("harness.auth_clear");
  std::string harness = std::move(p.harness);
  auto op = hm::auth_clear(beside->kept(), e->data_dir(), std::move(harness));
  hm::Answer out = co_await std::move(op);
  co_return harness_outcome(std::move(out));
}

rt::awaitable<Outcome> install(std::shared_ptr<engine::Engine> e, pp::HarnessInstallParams p) {
  auto beside = areas::of(*e);
  if (!beside) co_return unknown_method("harness.install");
  auto installs = beside->installs();
  auto op = installs->install(std::move(p.harness));
  hm::Answer out = co_await std::move(op);
  co_return harness_outcome(std::move(out));
}

rt::awaitable<Outcome> uninstall(std::shared_ptr<engine::Engine> e, pp::HarnessInstallParams p) {
  auto beside = areas::of(*e);
  if (!beside) co_return unknown_method("harness.uninstall");
  auto installs = beside->installs();
  auto op = installs->uninstall(std::move(p.harness));
  hm::Answer out = co_await std::move(op);
  co_return harness_outcome(std::move(out));
}

Outcome install_status(std::shared_ptr<engine::Engine> e, NoParams) {
  auto beside = areas::of(*e);
  if (!beside) return unknown_method("harness.install_status");
  return beside->installs()->jobs_of(harness_install::Action::install);
}

Outcome uninstall_status(std::shared_ptr<engine::Engine> e, NoParams) {
  auto beside = areas::of(*e);
  if (!beside) return unknown_method("harness.uninstall_status");
  return beside->installs()->jobs_of(harness_install::Action::uninstall);
}

rt::awaitable<Outcome> usage(std::shared_ptr<engine::Engine> e, pp::HarnessUsageParams p) {
  auto op = hm::usage(e->data_dir(), std::move(p.harness), std::move(p.account));
  hm::Answer out = co_await std::move(op);
  co_return harness_outcome(std::move(out));
}

rt::awaitable<Outcome> models(std::shared_ptr<engine::Engine> e, pp::HarnessModelsParams p) {
  auto beside = areas::of(*e);
  if (!beside) co_return unknown_method("harness.models");
  auto catalogs = beside->catalogs();
  std::string harness = std::move(p.harness);
  std::optional<std::string> workspace = std::move(p.workspace_path);
  auto op = catalogs->catalog(std::move(harness), std::move(workspace), p.fresh);
  harness_models::CatalogAnswer out = co_await std::move(op);
  if (auto* e = std::get_if<harness_models::CatalogError>(&out)) co_return Outcome(wire::RpcError{e->code, e->message});
  auto& catalog = std::get<protocol::session::ModelCatalog>(out);
  for (auto& m : catalog.models)
    if (m.label.empty()) m.label = m.value;
  co_return Outcome(json::to_tree(catalog));
}

Outcome auth_login(RequestCtx ctx, pp::HarnessAuthLoginParams p) {
  auto beside = areas::of(*ctx.engine);
  if (!beside) return unknown_method("harness.auth_login");
  return harness_outcome(beside->logins()->start_login(ctx.engine->executor(), p.harness));
}

Outcome auth_logout(RequestCtx ctx, pp::HarnessAuthLogoutParams p) {
  auto beside = areas::of(*ctx.engine);
  if (!beside) return unknown_method("harness.auth_logout");
  return harness_outcome(beside->logins()->start_logout(ctx.engine->executor(), p.harness));
}

Outcome auth_login_status(std::shared_ptr<engine::Engine> e, NoParams) {
  auto beside = areas::of(*e);
  if (!beside) return unknown_method("harness.auth_login_status");
  return beside->logins()->status();
}

rt::awaitable<Outcome> accounts_list(std::shared_ptr<engine::Engine> e, pp::HarnessAccountsListParams p) {
  return on_pool([dir = e->data_dir(), h = p.harness] { return hm::accounts_list(dir, h); });
}

rt::awaitable<Outcome> accounts_add(std::shared_ptr<engine::Engine> e, pp::HarnessAccountsAddParams p) {
  auto beside = areas::of(*e);
  if (!beside) return unknown_answer("harness.accounts_add");
  return on_pool([kept = beside->kept(), dir = e->data_dir(), p] {
    return hm::accounts_add(kept, dir, p.harness, p.name, p.method, p.secret);
  });
}

rt::awaitable<Outcome> accounts_remove(std::shared_ptr<engine::Engine> e, pp::HarnessAccountParams p) {
  auto beside = areas::of(*e);
  if (!beside) return unknown_answer("harness.accounts_remove");
  return on_pool([kept = beside->kept(), dir = e->data_dir(), p] {
    return hm::accounts_remove(kept, dir, p.harness, p.account);
  });
}

rt::awaitable<Outcome> accounts_set_default(std::shared_ptr<engine::Engine> e, pp::HarnessAccountParams p) {
  auto beside = areas::of(*e);
  if (!beside) return unknown_answer("harness.accounts_set_default");
  return on_pool([kept = beside->kept(), dir = e->data_dir(), p] {
    return hm::accounts_set_default(kept, dir, p.harness, p.account);
  });
}

}  // namespace qz::rpc::harness
