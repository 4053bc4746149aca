#pragma once
// What one request carries into the router and the area handlers, and what they give back.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "daemon/server/conn.hpp"
#include "daemon/server/wire.hpp"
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

// Lent to the router for one request by the connection's request task.
struct RequestCtx {
  std::shared_ptr<engine::Engine> engine;
  std::shared_ptr<tasks::TaskRunner> tasks;  // none until the task runner exists
  server::ConnCtxPtr conn;
  std::string host;
};

// A handler's answer: a result, or the failure pair that becomes the reply's `error` unchanged.
class Outcome {
 public:
  Outcome(json::Value result) : result_(std::move(result)) {}  // NOLINT: a result converts implicitly
  Outcome(server::RpcError failure) : failure_(std::move(failure)) {}  // NOLINT
  static Outcome fail(std::int64_t code, std::string message) {
    return Outcome(server::RpcError{code, std::move(message)});
  }

  bool ok() const { return !failure_.has_value(); }
  const json::Value& result() const { return result_; }
  json::Value& result() { return result_; }
  const server::RpcError& failure() const { return *failure_; }

 private:
  json::Value result_;
  std::optional<server::RpcError> failure_;
};

inline constexpr std::int64_t kMethodNotFound = -32601;
inline constexpr std::int64_t kInvalidParams = -32602;
inline constexpr std::int64_t kInternal = -32000;

// -32601 "unknown method: {method}"
inline Outcome unknown_method(std::string_view method) {
  return Outcome::fail(kMethodNotFound, "unknown method: " + std::string(method));
}

// Picks the handler by the method name and returns its outcome unchanged.
rt::awaitable<Outcome> handle(const RequestCtx& ctx, const std::string& method, json::Value params);

// The request's reply: its id with the handler's result or failure.
rt::awaitable<server::Response> dispatch(server::Request request, RequestCtx ctx);

}  // namespace qz::rpc
