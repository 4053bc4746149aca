#pragma once
// The `harness.*` methods of the harness screen: detection, pasted credentials, sign-in and sign-out jobs.
// Each reads its params and hands them to one harness-management operation; refusals come back as they are.

#include "daemon/rpc/bind/bind.hpp"
#include "protocol/params/harness_skills.hpp"

namespace qz::harness_install {
struct InstallAnswer;
}
namespace qz::harness_status {
struct HarnessStatus;
}

namespace qz::rpc::harness {

namespace pp = protocol::params;
using AreasPtr = std::shared_ptr<areas::Areas>;
using InstallsPtr = std::shared_ptr<harness_install::Installs>;
using CatalogsPtr = std::shared_ptr<harness_models::Catalogs>;

// A method whose area the daemon does not have answers as an unknown one.

// `fresh` counts only as the JSON true in an object; nothing else of the params is read or refused.
rt::awaitable<Outcome> status(AreasPtr beside, json::Value params);
rt::awaitable<Outcome> auth_set(AreasPtr beside, pp::HarnessAuthSetParams p);
rt::awaitable<Outcome> auth_clear(AreasPtr beside, pp::HarnessAuthClearParams p);
Outcome auth_login(RequestCtx ctx, pp::HarnessAuthLoginParams p);
Outcome auth_logout(RequestCtx ctx, pp::HarnessAuthLogoutParams p);
// Installing and removing: the job answers of the request; the job lists of each action.
rt::awaitable<Outcome> install(InstallsPtr installs, pp::HarnessInstallParams p);
rt::awaitable<Outcome> uninstall(InstallsPtr installs, pp::HarnessInstallParams p);
// A harness's record: its ten keys in order, `auth_methods` from the table row.
json::Value status_json(const harness_status::HarnessStatus& s);
// An install request's answer as the client reads it: {"started", "job"}, or {"started": false,
// "already_installed" or "not_installed": true, "status"}.
json::Value to_json(const harness_install::InstallAnswer& a);
Outcome install_status(InstallsPtr installs, NoParams);
Outcome uninstall_status(InstallsPtr installs, NoParams);
rt::awaitable<Outcome> usage(std::shared_ptr<engine::Engine> e, pp::HarnessUsageParams p);
// The model catalog of an agent in a folder: the kept one at once, else (or when `fresh`) the probe's.
rt::awaitable<Outcome> models(CatalogsPtr catalogs, pp::HarnessModelsParams p);
// The accounts methods: each on the blocking pool, answering the accounts list.
rt::awaitable<Outcome> accounts_list(std::shared_ptr<engine::Engine> e, pp::HarnessAccountsListParams p);
rt::awaitable<Outcome> accounts_add(AreasPtr beside, pp::HarnessAccountsAddParams p);
rt::awaitable<Outcome> accounts_remove(AreasPtr beside, pp::HarnessAccountParams p);
rt::awaitable<Outcome> accounts_set_default(AreasPtr beside, pp::HarnessAccountParams p);

}  // namespace qz::rpc::harness
