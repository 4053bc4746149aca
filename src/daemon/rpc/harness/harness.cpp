#include "daemon/rpc/harness/harness.hpp"

#include "daemon/areas/areas.hpp"
#include "daemon/engine/engine.hpp"
#include "daemon/harness/accounts.hpp"
#include "daemon/harness/credentials.hpp"
#include "daemon/harness/login.hpp"
#include "daemon/harness/usage_request.hpp"
#include "daemon/harness/install/installs.hpp"
#include "daemon/harness/models/catalogs.hpp"
#include "daemon/rpc/bind/blocking.hpp"

namespace qz::rpc::harness {

namespace hm = ::qz::harness;

namespace {

// {"harnesses": [...]}
json::Value statuses_json(const std::vector<harness_status::HarnessStatus>& rows) {
  json::Value list = json::Value::array();
  for (const auto& s : rows) list.push_back(status_json(s));
  return json::Value::object({{"harnesses", std::move(list)}});
}

// {"status": the harness's record}.
Outcome status_outcome(Result<harness_status::HarnessStatus> a) {
  if (!a.ok()) return engine_failure(a.error());
  return Outcome(json::Value::object({{"status", status_json(*a)}}));
}

Outcome install_outcome(Result<harness_install::InstallAnswer> a) {
  if (!a.ok()) return engine_failure(a.error());
  return Outcome(to_json(*a));
}

template <class F>
rt::awaitable<Outcome> on_pool(F fn) {
  auto op = blocking([fn = std::move(fn)]() -> Outcome { return outcome_of(fn()); });
  Outcome out = co_await std::move(op);
  co_return out;
}

}  // namespace

json::Value status_json(const harness_status::HarnessStatus& s) {
  json::Value methods = json::Value::array();
  for (auto& m : harness_status::sign_in_methods(s)) {
    json::Value o = json::Value::object();
    o["id"] = std::move(m.id);
    o["kind"] = m.login ? "login" : "paste";
    o["label"] = std::move(m.label);
    o["hint"] = std::move(m.hint);
    if (m.secret_label) o["secret_label"] = std::move(*m.secret_label);
    if (m.command) o["command"] = std::move(*m.command);
    methods.push_back(std::move(o));
  }
  json::Value o = json::Value::object();
  o["harness"] = s.harness;
  o["subscription_url"] = s.subscription_url ? json::Value(*s.subscription_url) : json::Value();
  o["label"] = s.label;
  o["installed"] = s.installed;
  o["undetermined"] = s.undetermined;
  o["version"] = s.version ? json::Value(*s.version) : json::Value();
  o["auth"] = s.auth;
  o["detail"] = s.detail;
  o["can_uninstall"] = s.can_uninstall;
  o["auth_methods"] = std::move(methods);
  return o;
}

json::Value to_json(const harness_install::InstallAnswer& a) {
  using Found = harness_install::InstallAnswer::Found;
  json::Value out = json::Value::object();
  out["started"] = a.started;
  if (a.job) out["job"] = json::to_tree(*a.job);
  if (a.found != Found::none && a.status) {
    out[a.found == Found::already_installed ? "already_installed" : "not_installed"] = true;
    out["status"] = status_json(*a.status);
  }
  return out;
}

rt::awaitable<Outcome> status(AreasPtr beside, json::Value params) {
  const bool fresh =
      params.is_object() && params.contains("fresh") && params["fresh"].is_boolean() && params["fresh"].get<bool>();
  auto op = hm::status(beside->kept(), beside->data_dir(), fresh);
  auto rows = co_await std::move(op);
  co_return Outcome(statuses_json(rows));
}

rt::awaitable<Outcome> auth_set(AreasPtr beside, pp::HarnessAuthSetParams p) {
  std::string harness = std::move(p.harness), method = std::move(p.method), secret = std::move(p.secret);
  auto op = hm::auth_set(beside->kept(), beside->data_dir(), std::move(harness), std::move(method), std::move(secret));
  Result<harness_status::HarnessStatus> out = co_await std::move(op);
  co_return status_outcome(std::move(out));
}

rt::awaitable<Outcome> auth_clear(AreasPtr beside, pp::HarnessAuthClearParams p) {
  std::string harness = std::move(p.harness);
  auto op = hm::auth_clear(beside->kept(), beside->data_dir(), std::move(harness));
  Result<harness_status::HarnessStatus> out = co_await std::move(op);
  co_return status_outcome(std::move(out));
}

rt::awaitable<Outcome> install(InstallsPtr installs, pp::HarnessInstallParams p) {
  auto op = installs->install(std::move(p.harness));
  Result<harness_install::InstallAnswer> out = co_await std::move(op);
  co_return install_outcome(std::move(out));
}

rt::awaitable<Outcome> uninstall(InstallsPtr installs, pp::HarnessInstallParams p) {
  auto op = installs->uninstall(std::move(p.harness));
  Result<harness_install::InstallAnswer> out = co_await std::move(op);
  co_return install_outcome(std::move(out));
}

Outcome install_status(InstallsPtr installs, NoParams) {
  return json::to_tree(installs->jobs_of(harness_install::Action::install));
}

Outcome uninstall_status(InstallsPtr installs, NoParams) {
  return json::to_tree(installs->jobs_of(harness_install::Action::uninstall));
}

rt::awaitable<Outcome> usage(std::shared_ptr<engine::Engine> e, pp::HarnessUsageParams p) {
  auto op = hm::usage(e->data_dir(), std::move(p.harness), std::move(p.account));
  Result<protocol::session::HarnessUsage> out = co_await std::move(op);
  co_return outcome_of(std::move(out));
}

rt::awaitable<Outcome> models(CatalogsPtr catalogs, pp::HarnessModelsParams p) {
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
  auto logins = ctx.service<hm::Logins>();
  if (!logins) return unknown_method("harness.auth_login");
  return outcome_of(logins->start_login(ctx.engine()->executor(), p.harness));
}

Outcome auth_logout(RequestCtx ctx, pp::HarnessAuthLogoutParams p) {
  auto logins = ctx.service<hm::Logins>();
  if (!logins) return unknown_method("harness.auth_logout");
  return outcome_of(logins->start_logout(ctx.engine()->executor(), p.harness));
}

rt::awaitable<Outcome> accounts_list(std::shared_ptr<engine::Engine> e, pp::HarnessAccountsListParams p) {
  return on_pool([dir = e->data_dir(), h = p.harness] { return hm::accounts_list(dir, h); });
}

rt::awaitable<Outcome> accounts_add(AreasPtr beside, pp::HarnessAccountsAddParams p) {
  return on_pool([kept = beside->kept(), dir = beside->data_dir(), p] {
    return hm::accounts_add(kept, dir, p.harness, p.name, p.method, p.secret);
  });
}

rt::awaitable<Outcome> accounts_remove(AreasPtr beside, pp::HarnessAccountParams p) {
  return on_pool([kept = beside->kept(), dir = beside->data_dir(), p] {
    return hm::accounts_remove(kept, dir, p.harness, p.account);
  });
}

rt::awaitable<Outcome> accounts_set_default(AreasPtr beside, pp::HarnessAccountParams p) {
  return on_pool([kept = beside->kept(), dir = beside->data_dir(), p] {
    return hm::accounts_set_default(kept, dir, p.harness, p.account);
  });
}

}  // namespace qz::rpc::harness
