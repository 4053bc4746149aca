#pragma once
// What one request of `qz mcp` to the daemon ends with: the answer's `result`, or how it failed, in the
// terms the repeat rules need (never sent, refused, or possibly served).

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "support/json/json.hpp"

namespace qz::mcp {

// How one request ends when it does not succeed.
struct CallError {
  enum class Kind {
    rpc,       // the daemon answered with an error object
    unsent,    // the request was never written (no byte of it reached the socket)
    timeout,   // no answer within the limit
    io,        // writing failed part-way or the connection closed while the request was out: it may have run
    oversize,  // longer than the daemon reads: never sent, and sending it again cannot help
  };
  Kind kind = Kind::unsent;
  std::int64_t code = 0;  // rpc only
  std::string message;    // the daemon's message, or the transport's text

  // The daemon's message for a refusal, the transport's text otherwise.
  std::string text() const;
};

inline constexpr const char* kTimedOut = "timed out waiting for the daemon's answer";

// A request's answer (`result`, null when absent) or its error.
struct Answer {
  std::optional<json::Value> value;
  CallError error;
  bool ok() const { return value.has_value(); }
  static Answer of(json::Value v) { return Answer{std::move(v), {}}; }
  static Answer failed(CallError e) { return Answer{std::nullopt, std::move(e)}; }
};

}  // namespace qz::mcp
