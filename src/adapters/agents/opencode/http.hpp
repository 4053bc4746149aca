#pragma once
// The loopback HTTP client of one `opencode serve`. Every request but the health check names the chat's
// working folder in the query key `directory`. Ids go into paths percent-encoded one segment at a time, so
// an id can never reach another route. Requests and the event stream run on the process's shared HTTP client,
// never through a proxy; the stream stays open until the server ends it or its owner stops it.
//
// Errors carry the request's label ("GET /session/{id}", placeholders kept, never the ids) as context:
//   transport failure: the label over the HTTP client's error
//   status outside 2xx: "{label} failed: HTTP {code} {reason}: {body}"
//   2xx body that is not JSON: "parsing {label} response: {body}" over the parser's error

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/error.hpp"
#include "support/json/value.hpp"
#include "support/rt/types.hpp"
#include "sys/http.hpp"

namespace qz::adapters::agents::opencode::http {

using Query = std::vector<std::pair<std::string, std::string>>;

using Response = sys::http::Response;

struct Request {
  std::string method = "GET";
  std::vector<std::string> path;  // segments, each percent-encoded on its own: {"session", id, "message"}
  Query query;
  std::optional<json::Value> body;                   // sent as compact JSON with Content-Type application/json
  std::optional<std::chrono::milliseconds> timeout;  // the whole exchange; none: no limit
  std::string label;
};

// Requests with the `directory` query (GCC 12 cannot brace-initialise these inside coroutines: callers
// build them here, outside their frames).
Request get(std::vector<std::string> path, const std::string& directory, std::string label,
            std::optional<std::chrono::milliseconds> timeout = std::chrono::seconds(60));
Request post(std::vector<std::string> path, const std::string& directory, std::optional<json::Value> body,
             std::string label, std::optional<std::chrono::milliseconds> timeout = std::chrono::seconds(60));

// One path segment with everything but RFC 3986's unreserved characters percent-encoded.
std::string encode_segment(std::string_view id);
// "/a/b%2Fc?directory=..." for a request (form-encoded query values).
std::string target_of(const Request& r);
// The standard reason phrase of `status`, or "<unknown status code>".
std::string_view reason_phrase(long status);
// The answer as JSON by the rules above; an empty 2xx body is null.
Result<json::Value> json_or_err(const Response& r, std::string_view label);
// The elements of an array answer; anything else is an empty list.
std::vector<json::Value> elements(json::Value v);

class Client {
 public:
  explicit Client(std::string base) : base_(std::move(base)) {}
  const std::string& base() const { return base_; }

  // The exchange as is (any status), or the label over the transport error.
  rt::awaitable<Result<Response>> send(Request r) const;
  // send, then json_or_err.
  rt::awaitable<Result<json::Value>> call(Request r) const;

  // GET `path` (segments as for Request) as a stream: `on_open` once the status is known to be 2xx, then
  // every chunk of the body to `on_chunk`, to keep (false stops). Ends at the end of the body, at a stop through
  // `stop`, or at a failure; an error status is an error with the context "opencode GET /event returned an
  // error status". Both callbacks are let go before it returns. With a `window` the chunks count against
  // it until their consumer gives them back (the body of an error status does not).
  rt::awaitable<Result<void>> stream(std::vector<std::string> path, Query query,
                                     std::chrono::milliseconds connect_timeout, std::function<void()> on_open,
                                     std::function<bool(std::string)> on_chunk, std::stop_token stop,
                                     std::shared_ptr<sys::http::StreamWindow> window = nullptr) const;

  // Blocking form of send, for plain threads (tests).
  Result<Response> send_blocking(const Request& r) const;

 private:
  std::string base_;
};

}  // namespace qz::adapters::agents::opencode::http
