#pragma once
// wire/: the wire format of client connections: frames, lines, notifications and RPC errors.
//
// The frames of a client connection before it is upgraded to a raw stream: the request a client sends, the
// reply to it and the error frame for a line that is not a usable request. Every frame is one compact JSON
// line; no frame we write carries "jsonrpc". The lines the daemon pushes by itself are in notifications.hpp.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "daemon/wire/rpc_error.hpp"
#include "support/error.hpp"
#include "support/json/json.hpp"
#include "support/line.hpp"

namespace qz::json {
struct Shape;
}

namespace qz::wire {

// The longest frame a connection reads (64 MiB, its line end not counted); a longer one ends the connection.
inline constexpr std::uint64_t kFrameCap = 67108864;

// A client's request. Unknown members (and "jsonrpc") are ignored; absent params read as null. An array is
// read by position: [id, method, params?].
struct Request {
  std::uint64_t id = 0;
  std::string method;
  json::Value params;
};
QZ_JSON_RECORD(Request, (id, method, params), .defaulted("params"))

// A result already written as JSON text: `head`, then `body` when there is one (shared with whoever keeps
// it), then `tail`. A body kept in parts is `parts` instead.
struct ResultText {
  std::string head;
  text::SharedBody body;
  std::string tail;
  std::shared_ptr<const text::Parts> parts;

  std::string str() const;
};

// The reply to one request: `result` on success, `error` on failure; an absent member is left out.
// `result_text`, when set, is the result already written as JSON text: write_response puts it in place of
// `result` as it is (the record's own reading and writing know only `result`).
struct Response {
  std::uint64_t id = 0;
  std::optional<json::Value> result;
  std::optional<RpcError> error;
  std::optional<ResultText> result_text;
};
QZ_JSON_RECORD(Response, (id, result, error), .omit_if_none("result", "error"))

// A line that parses as JSON, read as a request; or the reading error (its message follows "invalid
// request: "). Read from the text, not from a parsed tree, so that a member given twice is refused.
Result<Request> read_request(std::string_view line);

// A request's id and method, for a method that reads no params.
struct RequestHead {
  std::uint64_t id = 0;
  std::string method;
};

// The same reading as read_request, with the params checked but never built: it fails exactly when
// read_request does, with the same message, in memory that does not grow with the params.
Result<RequestHead> read_request_head(std::string_view line);

// The same reading as read_request, with the params built only as far as a reader of `params` looks
// (json/shape.hpp): reading that reader's record from them gives what it gives from read_request's.
Result<Request> read_request_shaped(std::string_view line, const json::Shape& params);

// Whether `line` is one JSON value; the failure is the one json::parse gives. Builds no tree.
Result<void> check_json(std::string_view line);

// The id to answer an unusable request with: the object's `id` member when it is an integer within u64.
std::optional<std::uint64_t> request_id_of(const json::Value& v);
// The same read from the text of one JSON value, without building its tree.
std::optional<std::uint64_t> request_id_in(std::string_view line);

std::string write_response(const Response& r);
// The same bytes as a line for a connection's writer: a result text's body is carried, not copied.
text::Line response_line(Response r);

// {"id":N|null,"error":{"code":C,"message":M}}
std::string error_frame_line(std::optional<std::uint64_t> id, std::int64_t code, std::string_view message);

// `s` as a JSON string, quotes included.
std::string json_string(std::string_view s);

}  // namespace qz::wire
