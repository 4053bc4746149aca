#pragma once
// The caller step of the collaboration rows of the method table (bind.hpp). Before a `collab.*` request's
// params are read: the collaboration state must exist (else -32030), and a harness runtime's credential
// (`runtime`) becomes the `token` of the chat it acts for. A failure of the handler's collaboration
// operation becomes its (code, message) through CollabError's one conversion (answer.hpp).
//
//   bind<pp::CollabWhoamiParams, Caller>("collab.whoami", whoami)  // whoami(PartsPtr, CollabWhoamiParams)
//   bind<NoParams, Caller>("collab.status", status)                 // params never read (the rewrite still runs)
//
// Params in array form fill the row's record by position and are never rewritten: a record names the
// caller with its own `token`, `session_id` or `via`. A name of the area without a row answers as any
// unknown method (-32601).

#include <array>
#include <optional>
#include <string_view>

#include "daemon/rpc/bind/bind.hpp"

namespace qz::rpc::collab {

struct Caller {
  // What a row reads of the params besides its record: the keys the runtime rewrite and a collaboration
  // peer's scope look at.
  static constexpr std::array<std::string_view, 4> keys = {"runtime", "token", "session_id", "via"};

  // Turns `runtime` {secret, session} into the `token` of the chat that runtime serves under that harness
  // session id, in a copy of the params. Nothing to do for params that are not an object, have no `runtime`,
  // or belong to `collab.tools` (which reads `runtime` itself). The refusal, or none to go on.
  static std::optional<wire::RpcError> resolve(const RequestCtx& ctx, std::string_view method,
                                               const json::Value& params, std::optional<json::Value>& rewritten);
};

}  // namespace qz::rpc::collab
