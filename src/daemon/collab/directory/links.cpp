/*
 * Stores a new link and then tries it once with a `collab.status` call. The result is that of the
 * store alone: a failed store skips the probe, and a failed probe only reaches the log.
 */
#include "daemon/collab/directory/links.hpp"

#include <optional>

#include "daemon/collab/collab.hpp"
#include "daemon/collab/directory/relations.hpp"
#include "daemon/collab/peers/codec.hpp"
#include "support/log.hpp"
#include "support/rt/rt.hpp"

namespace qz::collab {

namespace {

constexpr std::string_view kLinksLog = "qz::collab";

struct LinkArgs {
  std::string machine;
  std::string name;
  std::string pairing;
  std::string token;
};

}  // namespace

rt::awaitable<Result<void>> set_link(std::shared_ptr<Collab> collab, std::string machine, std::string machine_name,
                                     std::string pairing, std::string token) {
  // Shared because the job on the blocking pool reads these strings and the probe and its log line
  // need the machine again afterwards.
  auto args = std::make_shared<LinkArgs>(
      LinkArgs{std::move(machine), std::move(machine_name), std::move(pairing), std::move(token)});
  auto storing = rt::spawn_blocking(
      [collab, args] { return collab->peers().set_link(args->machine, args->name, args->pairing, args->token); });
  Result<void> stored = co_await std::move(storing);
  if (!stored.ok()) co_return stored;

  auto connections = collab->peers().connections();
  auto probe =
      rt::with_timeout(answering_limit(*connections),
                       peers::call_as<peers::Unread>(connections, args->machine, "collab.status", peers::NoParams{}));
  auto probed = co_await std::move(probe);
  std::optional<std::string> failure;
  // There are two layers of failure: the outer result fails when the limit passed, the inner one
  // when the call ended in time but with an error.
  if (!probed.ok()) failure = "timed out";
  else if (!probed->ok()) failure = probed->error().text();
  if (failure)
    log::info(kLinksLog, "new collaboration link didn't answer its first probe",
              {log::kv("machine", args->machine), log::kv("error", *failure)});
  co_return stored;
}

}  // namespace qz::collab
