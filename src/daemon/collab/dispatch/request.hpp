#pragma once
// One dispatch under way, as the entry hands it to the branch for this machine or the one that forwards
// it to a linked machine.

#include <memory>
#include <optional>
#include <string>

#include "daemon/collab/parts.hpp"
#include "daemon/collab/access/principal.hpp"
#include "daemon/collab/dispatch_store.hpp"
#include "daemon/engine/neighbours/collab_error.hpp"
#include "protocol/params/collab.hpp"
#include "protocol/collab_answers.hpp"
#include "support/rt/types.hpp"

namespace qz::collab::dispatch {

struct Request {
  PartsPtr parts;
  std::shared_ptr<Collab> collab;
  access::Principal caller;
  protocol::params::CollabDispatchParams params;
  std::string prompt;  // trimmed
  std::string fingerprint;
  std::optional<std::string> key;  // with a request id
  std::optional<Record> claimed;   // what an earlier request under the key recorded

  bool by_user() const { return caller.kind == access::Principal::Kind::user; }
  bool forwarded() const { return caller.kind == access::Principal::Kind::remote; }
};

// The branches answer without `request_id`; the entry sets it.
rt::awaitable<Result<protocol::collab::CollabDispatched, CollabError>> dispatch_here(std::shared_ptr<Request> r);
rt::awaitable<Result<protocol::collab::CollabDispatched, CollabError>> dispatch_there(std::shared_ptr<Request> r);

}  // namespace qz::collab::dispatch
