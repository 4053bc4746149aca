#pragma once
// What one request carries into its handler, and what the handler gives back.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "daemon/wire/conn.hpp"
#include "daemon/wire/rpc_error.hpp"
#include "support/error.hpp"
#include "support/json/json.hpp"
#include "support/rt/types.hpp"

namespace qz::engine {
class Engine;
}
namespace qz::tasks {
class TaskRunner;
}

namespace qz::rpc {

using wire::kInternal;
using wire::kInvalidParams;
using wire::kMethodNotFound;

// Lent to the method table for one request by the connection's request task.
struct RequestCtx {
  std::shared_ptr<engine::Engine> engine;
  std::shared_ptr<tasks::TaskRunner> tasks;  // none until the task runner exists
  wire::ConnCtxPtr conn;
  std::string host;
};

// A handler's answer: a result, or the failure pair that becomes the reply's `error` unchanged.
class Outcome {
 public:
  Outcome(json::Value result) : result_(std::move(result)) {}  // NOLINT: a result converts implicitly
  Outcome(wire::RpcError failure) : failure_(std::move(failure)) {}  // NOLINT
  static Outcome fail(std::int64_t code, std::string message) {
    return Outcome(wire::RpcError{code, std::move(message)});
  }

  bool ok() const { return !failure_.has_value(); }
  const json::Value& result() const { return result_; }
  json::Value& result() { return result_; }
  const wire::RpcError& failure() const { return *failure_; }

 private:
  json::Value result_;
  std::optional<wire::RpcError> failure_;
};

// -32601 "unknown method: {method}"
inline Outcome unknown_method(std::string_view method) {
  return Outcome::fail(kMethodNotFound, "unknown method: " + std::string(method));
}

// An engine failure, by the one table of codes (wire::into_rpc_error).
inline Outcome engine_failure(const Error& e) { return Outcome(wire::into_rpc_error(e)); }

}  // namespace qz::rpc
