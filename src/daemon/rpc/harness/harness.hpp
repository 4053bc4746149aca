#pragma once
// The `harness.*` methods of the harness screen: detection, pasted credentials, sign-in and sign-out jobs.
// Each reads its params and hands them to one harness-management operation; refusals come back as they are.

#include "daemon/rpc/bind/bind.hpp"
#include "protocol/params/harness_skills.hpp"

namespace qz::rpc::harness {

namespace pp = protocol::params;

// `fresh` counts only as the JSON true in an object; nothing else of the params is read or refused.
rt::awaitable<Outcome> status(std::shared_ptr<engine::Engine> e, json::Value params);
rt::awaitable<Outcome> auth_set(std::shared_ptr<engine::Engine> e, pp::HarnessAuthSetParams p);
rt::awaitable<Outcome> auth_clear(std::shared_ptr<engine::Engine> e, pp::HarnessAuthClearParams p);
Outcome auth_login(RequestCtx ctx, pp::HarnessAuthLoginParams p);
Outcome auth_logout(RequestCtx ctx, pp::HarnessAuthLogoutParams p);
Outcome auth_login_status(std::shared_ptr<engine::Engine> e, NoParams);
// Installing and removing: the job answers of the request; the job lists of each action.
rt::awaitable<Outcome> install(std::shared_ptr<engine::Engine> e, pp::HarnessInstallParams p);
rt::awaitable<Outcome> uninstall(std::shared_ptr<engine::Engine> e, pp::HarnessInstallParams p);
Outcome install_status(std::shared_ptr<engine::Engine> e, NoParams);
Outcome uninstall_status(std::shared_ptr<engine::Engine> e, NoParams);
rt::awaitable<Outcome> usage(std::shared_ptr<engine::Engine> e, pp::HarnessUsageParams p);
// The model catalog of an agent in a folder: the kept one at once, else (or when `fresh`) the probe's.
rt::awaitable<Outcome> models(std::shared_ptr<engine::Engine> e, pp::HarnessModelsParams p);
// The accounts methods: each on the blocking pool, answering the accounts list.
rt::awaitable<Outcome> accounts_list(std::shared_ptr<engine::Engine> e, pp::HarnessAccountsListParams p);
rt::awaitable<Outcome> accounts_add(std::shared_ptr<engine::Engine> e, pp::HarnessAccountsAddParams p);
rt::awaitable<Outcome> accounts_remove(std::shared_ptr<engine::Engine> e, pp::HarnessAccountParams p);
rt::awaitable<Outcome> accounts_set_default(std::shared_ptr<engine::Engine> e, pp::HarnessAccountParams p);

}  // namespace qz::rpc::harness
