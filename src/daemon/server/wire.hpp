#pragma once
// The frames of a client connection before it is upgraded to a raw stream: the request a client sends, the
// reply to it, the error frame for a line that is not a usable request, and the notifications the daemon
// pushes by itself. Every frame is one compact JSON line; no frame we write carries "jsonrpc".

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "support/error.hpp"
#include "support/json/json.hpp"

namespace qz::server {

inline constexpr std::int64_t kParseError = -32700;
inline constexpr std::int64_t kInvalidRequest = -32600;

// A client's request. Unknown members (and "jsonrpc") are ignored; absent params read as null. An array is
// read by position: [id, method, params?].
struct Request {
  std::uint64_t id = 0;
  std::string method;
  json::Value params;
};
QZ_JSON_RECORD(Request, (id, method, params), .defaulted("params"))

struct RpcError {
  std::int64_t code = 0;
  std::string message;
  bool operator==(const RpcError&) const = default;
};
QZ_JSON_RECORD(RpcError, (code, message))

// The reply to one request: `result` on success, `error` on failure; an absent member is left out.
struct Response {
  std::uint64_t id = 0;
  std::optional<json::Value> result;
  std::optional<RpcError> error;
};
QZ_JSON_RECORD(Response, (id, result, error), .omit_if_none("result", "error"))

// A line that parses as JSON, read as a request; or the reading error (its message follows "invalid
// request: "). Read from the text, not from a parsed tree, so that a member given twice is refused.
Result<Request> read_request(std::string_view line);

// The id to answer an unusable request with: the object's `id` member when it is an integer within u64.
std::optional<std::uint64_t> request_id_of(const json::Value& v);

std::string write_response(const Response& r);

// {"id":N|null,"error":{"code":C,"message":M}}
std::string error_frame_line(std::optional<std::uint64_t> id, std::int64_t code, std::string_view message);

// `s` as a JSON string, quotes included.
std::string json_string(std::string_view s);

// The start of every `event` line of one subscription, built once:
// {"method":"event","params":{"subscription_id":"…","seq":
std::string event_line_prefix(std::string_view subscription_id);
// The rest of an `event` line after the prefix, the same for every subscription:
// seq + ,"event": + the event's text + }}
std::string event_line_tail(std::uint64_t seq, std::string_view event_json);

// {"method":"detached","params":{"subscription_id":…,"reason":…}}
std::string detached_line(std::string_view subscription_id, std::string_view reason);

// {"method":"replay","params":{"subscription_id":…,"events":[…],"high_water_seq":N}}, each event copied
// verbatim from its logged text.
std::string replay_line(std::string_view subscription_id, std::span<const std::string> event_jsons,
                        std::uint64_t high_water_seq);

// {"method":"snapshot","params":{"subscription_id":…,"session":{…},"event_seq":N}}; `session_json` is the
// session object's text.
std::string snapshot_line(std::string_view subscription_id, std::string_view session_json, std::uint64_t event_seq);

// Parameters of the terminal methods the connection serves itself.
struct OpenParams {
  std::uint16_t cols = 0;
  std::uint16_t rows = 0;
  std::optional<std::string> cwd;
};
QZ_JSON_RECORD(OpenParams, (cols, rows, cwd))

struct AttachParams {
  std::uint16_t cols = 0;
  std::uint16_t rows = 0;
  std::optional<std::string> chat;
  std::optional<std::string> cwd;
};
QZ_JSON_RECORD(AttachParams, (cols, rows, chat, cwd), .needed_in_array("chat"))

struct EndParams {
  std::string session_id;
  std::uint64_t attachment_id = 0;
};
QZ_JSON_RECORD(EndParams, (session_id, attachment_id))

}  // namespace qz::server
