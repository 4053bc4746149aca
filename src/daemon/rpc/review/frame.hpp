#pragma once
// What every review method shares: the error reply of an engine failure.

#include "daemon/engine/engine.hpp"
#include "daemon/rpc/review/review.hpp"

namespace qz::rpc::review {

inline Outcome empty_object() { return json::Value::object(); }
inline wire::RpcError engine_failure(const Error& e) { return wire::into_rpc_error(e); }

}  // namespace qz::rpc::review
