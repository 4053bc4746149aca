#pragma once
// The message layer of harnesses that speak JSON-RPC over stdio: one compact JSON line per outgoing
// message, and each incoming line sorted into a request, a response or a notification. It only builds and
// parses text; reading, writing and line splitting belong to the stdio transport.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "support/error.hpp"
#include "support/json/value.hpp"

namespace qz::adapters::codec {

// The id of a request as the peer sent it: a signed 64-bit number or a text.
class RequestId {
 public:
  RequestId(std::int64_t n) : v_(n) {}
  RequestId(std::string s) : v_(std::move(s)) {}

  // A JSON text or an integer that fits in int64; anything else (floats, larger integers, null, ...) is none.
  static std::optional<RequestId> from_value(const json::Value& v);

  bool is_number() const { return v_.index() == 0; }
  std::int64_t number() const { return std::get<0>(v_); }
  const std::string& text() const { return std::get<1>(v_); }

  // The number in decimal, or the text without quotation marks.
  std::string display() const;
  json::Value to_value() const;

  friend bool operator==(const RequestId&, const RequestId&) = default;

 private:
  std::variant<std::int64_t, std::string> v_;
};

struct Request {
  RequestId id;
  std::string method;
  json::Value params;  // null when the line has none
};

struct Notification {
  std::string method;
  json::Value params;
};

struct Response {
  RequestId id;
  std::optional<json::Value> result;  // absent when the line has no member of that name
  std::optional<json::Value> error;
};

using Frame = std::variant<Request, Notification, Response>;

class Codec {
 public:
  // `jsonrpc`: every outgoing frame starts with "jsonrpc":"2.0" (ACP); off for codex app-server.
  constexpr explicit Codec(bool jsonrpc) : jsonrpc_(jsonrpc) {}
  bool jsonrpc() const { return jsonrpc_; }

  std::string encode_request(std::uint64_t id, std::string_view method, json::Value params) const;
  std::string encode_response(const RequestId& id, json::Value result) const;
  std::string encode_error_response(const RequestId& id, std::int64_t code, std::string_view message) const;
  // The one place where `jsonrpc` is added and a frame becomes text (no line terminator). Notifications are
  // built by their callers and passed here. The frame must be an object.
  std::string line(json::Value frame) const;

 private:
  bool jsonrpc_;
};

inline constexpr Codec codex_codec{false};
inline constexpr Codec acp_codec{true};

// Sorts one incoming line. Errors (kind parse): the JSON reader's message, "frame is not a JSON object: "
// + line, or "frame has neither id nor method: " + line.
Result<Frame> classify(std::string_view line);

}  // namespace qz::adapters::codec
