/*
 * Turns an error's kind into the code and message of a reply.
 */
#include "daemon/wire/rpc_error.hpp"

namespace qz::wire {

RpcError into_rpc_error(const Error& e) {
  switch (e.kind()) {
    case ErrorKind::not_found: return {kNotFound, e.message()};
    case ErrorKind::invalid_params: return {kInvalidParams, e.message()};
    case ErrorKind::no_live_process: return {kNoLiveProcess, e.message()};
    case ErrorKind::orphaned: return {kOrphaned, e.message()};
    case ErrorKind::unsupported: return {kUnsupported, e.message()};
    // A kind without its own case lands here, so clients see it as kInternal.
    default: return {kInternal, e.to_string()};
  }
}

}  // namespace qz::wire
