#include "daemon/rpc/collab/links.hpp"

#include "daemon/collab/collab.hpp"
#include "daemon/collab/directory/links.hpp"
#include "support/rt/rt.hpp"

namespace qz::rpc::collab {

namespace {

// A change of the links' files: {} when it went through, else -32000 with its text (never a token: the
// stores keep them out of their errors).
Outcome changed(const Result<void>& done) {
  if (!done.ok()) return Outcome::fail(kInternal, done.error().to_string());
  return json::Value::object();
}

}  // namespace

json::Value links(std::shared_ptr<::qz::collab::Collab> collab, NoParams) {
  json::Value out = json::Value::object();
  out["links"] = json::to_tree(collab->peers().links());
  return out;
}

rt::awaitable<Outcome> set_link(std::shared_ptr<::qz::collab::Collab> collab, protocol::params::CollabSetLinkParams p) {
  auto op = ::qz::collab::set_link(collab, std::move(p.machine), std::move(p.machine_name), std::move(p.pairing),
                                   std::move(p.token));
  auto stored = co_await std::move(op);
  co_return changed(stored);
}

rt::awaitable<Outcome> remove_link(std::shared_ptr<::qz::collab::Collab> collab,
                                   protocol::params::CollabRemoveLinkParams p) {
  const std::string machine = p.machine;
  auto removing = rt::spawn_blocking([collab, machine] { return collab->peers().remove_link(machine); });
  Result<void> removed = co_await std::move(removing);
  co_return changed(removed);
}

rt::awaitable<Outcome> pairing(std::shared_ptr<::qz::collab::Collab> collab, NoParams) {
  auto making = rt::spawn_blocking([collab] { return collab->pairing_string(); });
  auto made = co_await std::move(making);
  if (!made.ok()) co_return Outcome::fail(kInternal, made.error().to_string());
  json::Value out = json::Value::object();
  out["machine"] = collab->this_machine();
  out["machine_name"] = collab->machine_name();
  out["pairing"] = std::move(*made);
  co_return out;
}

rt::awaitable<Outcome> mint_token(std::shared_ptr<::qz::collab::Collab> collab,
                                  protocol::params::CollabMintTokenParams p) {
  const std::string machine = p.machine;
  const std::string name = p.machine_name;
  auto minting = rt::spawn_blocking([collab, machine, name] { return collab->peers().mint_token(machine, name); });
  auto minted = co_await std::move(minting);
  if (!minted.ok()) co_return Outcome::fail(kInternal, minted.error().to_string());
  json::Value out = json::Value::object();
  out["token"] = std::move(*minted);
  co_return out;
}

}  // namespace qz::rpc::collab
