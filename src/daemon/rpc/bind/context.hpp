#pragma once
// What one request carries into its handler, and what the handler gives back.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "daemon/wire/conn.hpp"
#include "daemon/wire/frames.hpp"
#include "daemon/wire/rpc_error.hpp"
#include "support/error.hpp"
#include "support/json/json.hpp"
#include "support/rt/types.hpp"

namespace qz::engine {
class Engine;
}

namespace qz::rpc {

using wire::kInternal;
using wire::kInvalidParams;
using wire::kMethodNotFound;

// Lent to the method table for one request by the connection's request task.
struct RequestCtx {
  std::shared_ptr<engine::Engine> engine;
  wire::ConnCtxPtr conn;
  std::string host;
};

// A handler's answer: a result, or the failure pair that becomes the reply's `error` unchanged. A result
// may come already written as JSON text (a large answer made from cached pieces), which the reply carries
// as it is; reading it as a tree parses it then.
class Outcome {
 public:
  Outcome(json::Value result) : result_(std::move(result)) {}  // NOLINT: a result converts implicitly
  Outcome(wire::RpcError failure) : failure_(std::move(failure)) {}  // NOLINT
  static Outcome fail(std::int64_t code, std::string message) {
    return Outcome(wire::RpcError{code, std::move(message)});
  }
  // `text` must be one JSON value as this daemon writes it (compact, in the writer's own form).
  static Outcome text(std::string text) {
    Outcome out{json::Value()};
    out.text_ = wire::ResultText{std::move(text), nullptr, {}};
    return out;
  }
  // The same, written as `head`, a kept `body` answered without a copy, and `tail`.
  static Outcome text(std::string head, std::shared_ptr<const std::string> body, std::string tail) {
    Outcome out{json::Value()};
    out.text_ = wire::ResultText{std::move(head), std::move(body), std::move(tail)};
    return out;
  }

  bool ok() const { return !failure_.has_value(); }
  const json::Value& result() const {
    tree();
    return result_;
  }
  json::Value& result() {
    tree();
    return result_;
  }
  // The result as given as text, moved out; none when it was given as a tree (or already read as one).
  std::optional<wire::ResultText> take_text() { return std::exchange(text_, std::nullopt); }
  const wire::RpcError& failure() const { return *failure_; }

 private:
  void tree() const;

  mutable json::Value result_;
  mutable std::optional<wire::ResultText> text_;
  std::optional<wire::RpcError> failure_;
};

// -32601 "unknown method: {method}"
inline Outcome unknown_method(std::string_view method) {
  return Outcome::fail(kMethodNotFound, "unknown method: " + std::string(method));
}

// An engine failure, by the one table of codes (wire::into_rpc_error).
inline Outcome engine_failure(const Error& e) { return Outcome(wire::into_rpc_error(e)); }

}  // namespace qz::rpc
