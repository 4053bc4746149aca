#include "daemon/rpc/collab/links.hpp"

#include "daemon/collab/peers/connections.hpp"
#include "daemon/collab/relations.hpp"
#include "daemon/engine/engine.hpp"
#include "daemon/rpc/collab/route.hpp"
#include "support/log.hpp"
#include "support/rt/rt.hpp"

namespace qz::rpc::collab {

namespace {

constexpr std::string_view kLinksLog = "qz::collab";

// A blocking change of the links' files on the blocking pool: {} when it went through, else -32000 with
// its text (never a token: the stores keep them out of their errors).
template <class F>
rt::awaitable<Outcome> files_changed(F change) {
  auto changing = rt::spawn_blocking(std::move(change));
  Result<void> done = co_await std::move(changing);
  if (!done.ok()) co_return Outcome::fail(kInternal, done.error().to_string());
  co_return json::Value::object();
}

}  // namespace

json::Value links(RequestCtx ctx, NoParams) {
  json::Value out = json::Value::object();
  out["links"] = json::to_tree(state(ctx).peers().links());
  return out;
}

rt::awaitable<Outcome> set_link(RequestCtx ctx, protocol::params::CollabSetLinkParams p) {
  auto collab = state_of(*ctx.engine);
  const std::string machine = p.machine;
  const std::string name = p.machine_name;
  const std::string pairing = p.pairing;
  const std::string token = p.token;
  auto storing = files_changed([collab, machine, name, pairing, token] {
    return collab->peers().set_link(machine, name, pairing, token);
  });
  Outcome stored = co_await std::move(storing);
  if (!stored.ok()) co_return stored;

  // One probe; the link stays whatever it answers.
  auto connections = collab->peers().connections();
  auto probe = rt::with_timeout(::qz::collab::answering_limit(*connections),
                                connections->call(machine, "collab.status", json::Value::object()));
  auto probed = co_await std::move(probe);
  std::optional<std::string> failure;
  if (!probed.ok())
    failure = "timed out";
  else if (!probed->ok())
    failure = probed->error().text();
  if (failure)
    log::info(kLinksLog, "new collaboration link didn't answer its first probe",
              {log::kv("machine", machine), log::kv("error", *failure)});
  co_return stored;
}

rt::awaitable<Outcome> remove_link(RequestCtx ctx, protocol::params::CollabRemoveLinkParams p) {
  auto collab = state_of(*ctx.engine);
  const std::string machine = p.machine;
  auto removing = files_changed([collab, machine] { return collab->peers().remove_link(machine); });
  Outcome out = co_await std::move(removing);
  co_return out;
}

rt::awaitable<Outcome> pairing(RequestCtx ctx, NoParams) {
  auto collab = state_of(*ctx.engine);
  auto make = [collab] { return collab->pairing_string(); };
  auto making = rt::spawn_blocking(std::move(make));
  auto made = co_await std::move(making);
  if (!made.ok()) co_return Outcome::fail(kInternal, made.error().to_string());
  json::Value out = json::Value::object();
  out["machine"] = collab->this_machine();
  out["machine_name"] = collab->machine_name();
  out["pairing"] = std::move(*made);
  co_return out;
}

rt::awaitable<Outcome> mint_token(RequestCtx ctx, protocol::params::CollabMintTokenParams p) {
  auto collab = state_of(*ctx.engine);
  const std::string machine = p.machine;
  const std::string name = p.machine_name;
  auto mint = [collab, machine, name] { return collab->peers().mint_token(machine, name); };
  auto minting = rt::spawn_blocking(std::move(mint));
  auto minted = co_await std::move(minting);
  if (!minted.ok()) co_return Outcome::fail(kInternal, minted.error().to_string());
  json::Value out = json::Value::object();
  out["token"] = std::move(*minted);
  co_return out;
}

}  // namespace qz::rpc::collab
