/*
 * Builds requests to the OpenCode server, sends them and turns the answers into JSON or labelled
 * errors. A Request holds plain path segments and query pairs, which are encoded only when the URL
 * is made. Client::call adds the status check and the parsing on top of send, while send and
 * send_blocking hand back a response whatever its status. Client::stream passes the body on piece
 * by piece and keeps the body of a refused request for the error text.
 */
#include "adapters/agents/opencode/http.hpp"

#include <memory>

#include "support/json/json.hpp"
#include "support/rt/rt.hpp"
#include "support/text.hpp"
#include "sys/http.hpp"

namespace qz::adapters::agents::opencode::http {

namespace {

// RFC 3986's unreserved characters stay; a form value also turns spaces into "+".
std::string percent_encode(std::string_view v, bool form) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // Read as unsigned so that bytes from 0x80 up are valid for `isalnum` and give a shift result
  // within the hex table.
  for (unsigned char c : v) {
    if (std::isalnum(c) != 0 || c == '-' || c == '.' || c == '_' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else if (form && c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      // High half first: "/" is 0x2F, so 2 and 15 give "%2F". Text beyond ASCII is encoded byte by
      // byte.
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

}  // namespace

Request get(std::vector<std::string> path, const std::string& directory, std::string label,
            std::optional<std::chrono::milliseconds> timeout) {
  Request r;
  r.method = "GET";
  r.path = std::move(path);
  r.query.emplace_back("directory", directory);
  r.timeout = timeout;
  r.label = std::move(label);
  return r;
}

Request post(std::vector<std::string> path, const std::string& directory, std::optional<json::Value> body,
             std::string label, std::optional<std::chrono::milliseconds> timeout) {
  Request r = get(std::move(path), directory, std::move(label), timeout);
  r.method = "POST";
  r.body = std::move(body);
  return r;
}

// A "/" inside an id is encoded as well, so an id stays one segment of the path.
std::string encode_segment(std::string_view id) { return percent_encode(id, false); }

// Path {"session", "a b"} with directory "/x y" gives "/session/a%20b?directory=%2Fx+y": a space
// is "%20" in the path but "+" in the query. Without query pairs no "?" is added.
std::string target_of(const Request& r) {
  std::string t;
  for (const auto& s : r.path) t += "/" + encode_segment(s);
  char sep = '?';
  for (const auto& [k, v] : r.query) {
    t += sep + percent_encode(k, true) + "=" + percent_encode(v, true);
    sep = '&';
  }
  return t;
}

std::string_view reason_phrase(long status) {
  auto phrase = sys::http::reason_phrase(status);
  return phrase.empty() ? std::string_view("<unknown status code>") : phrase;
}

Result<json::Value> json_or_err(const Response& r, std::string_view label) {
  // Invalid bytes are replaced first, since the body goes both into the error texts and to the
  // parser.
  std::string body = text::is_valid_utf8(r.body) ? r.body : text::lossy_utf8(r.body);
  if (!r.success())
    return Error(std::string(label) + " failed: HTTP " + std::to_string(r.status) + " " +
                 std::string(reason_phrase(r.status)) + ": " + body);
  // A successful answer may have no body. It becomes a JSON null, and the parser never sees empty
  // text. The status was checked before, so an empty error answer is still an error.
  if (body.empty()) return json::Value();
  auto v = json::parse(body);
  if (!v.ok()) return std::move(v).error().context("parsing " + std::string(label) + " response: " + body);
  return std::move(v).value();
}

// Anything but an array gives an empty list, which callers handle like a list without entries.
// Taking `v` by value lets the elements be moved out.
std::vector<json::Value> elements(json::Value v) {
  std::vector<json::Value> out;
  if (!v.is_array()) return out;
  for (auto& e : v) out.push_back(std::move(e));
  return out;
}

namespace {

// The server is on the loopback address: no proxy, whatever the environment says (the client's default).
sys::http::Request to_http(const std::string& base, const Request& r) {
  sys::http::Request out;
  out.method = r.method;
  out.url = base + target_of(r);
  if (r.body) {
    out.body = json::dump(*r.body);
    out.headers.emplace_back("Content-Type", "application/json");
  }
  out.timeout = r.timeout;
  return out;
}

// Only a failure to send or receive gets the label here; a response with an error status passes
// through unchanged.
Result<Response> labelled(Result<Response> sent, const std::string& label) {
  if (!sent.ok()) return std::move(sent).error().context(label);
  return sent;
}

}  // namespace

Result<Response> Client::send_blocking(const Request& r) const {
  return labelled(sys::http::send_blocking(to_http(base_, r)), r.label);
}

rt::awaitable<Result<Response>> Client::send(Request r) const {
  auto request = to_http(base_, r);
  auto sending = sys::http::send(std::move(request));
  auto sent = co_await std::move(sending);
  co_return labelled(std::move(sent), r.label);
}

rt::awaitable<Result<json::Value>> Client::call(Request r) const {
  // Copied because the request is moved into `send` on the next line.
  std::string label = r.label;
  auto sent = co_await send(std::move(r));
  if (!sent.ok()) co_return std::move(sent).error();
  co_return json_or_err(sent.value(), label);
}

namespace {

// Shared by the two callbacks of the sink and by Client::stream, which reads it once the stream
// has ended to tell how it went.
struct StreamState {
  bool opened = false;
  bool failed_status = false;
  long status = 0;
  std::string error_body;
};

sys::http::Request stream_request(const std::string& base, std::vector<std::string> path, Query query,
                                  std::chrono::milliseconds connect_timeout, std::stop_token stop) {
  Request r;
  r.path = std::move(path);
  r.query = std::move(query);
  sys::http::Request out;
  out.url = base + target_of(r);
  out.headers.emplace_back("Accept", "text/event-stream");
  // Limits connecting only. No overall timeout is set, as an event stream is meant to stay open.
  out.connect_timeout = connect_timeout;
  // A read takes whatever has arrived, so a larger buffer never delays an event; during a fast stream it
  // means fewer reads, and fewer chunks to hand to the dispatcher.
  out.receive_buffer = 262144;
  out.stop = std::move(stop);
  return out;
}

sys::http::StreamSink stream_sink(std::shared_ptr<StreamState> st, std::function<void()> on_open,
                                  std::function<bool(std::string)> on_chunk,
                                  std::shared_ptr<sys::http::StreamWindow> window) {
  sys::http::StreamSink sink;
  // `window` is copied into the callback here, before it is moved into the sink further down; the
  // order of the two matters.
  sink.on_status = [st, on_open = std::move(on_open), window](long status) {
    st->status = status;
    if (status >= 200 && status <= 299) {
      st->opened = true;
      on_open();
    } else {
      st->failed_status = true;
      // The error's body is kept here, not handed on: nobody would give it back.
      if (window) window->unlimit();
    }
    // Goes on even after an error status, so that the error's body can still be read.
    return true;
  };
  sink.window = std::move(window);
  sink.on_piece = [st, on_chunk = std::move(on_chunk)](std::string piece) {
    if (!st->failed_status) return on_chunk(std::move(piece));
    // The size is tested before the append, so the last piece is kept whole and the text may go
    // somewhat over 65536 bytes. Later pieces are dropped, but reading continues.
    if (st->error_body.size() < 65536) st->error_body.append(piece);
    return true;
  };
  return sink;
}

}  // namespace

rt::awaitable<Result<void>> Client::stream(std::vector<std::string> path, Query query,
                                           std::chrono::milliseconds connect_timeout, std::function<void()> on_open,
                                           std::function<bool(std::string)> on_chunk, std::stop_token stop,
                                           std::shared_ptr<sys::http::StreamWindow> window) const {
  auto request = stream_request(base_, std::move(path), std::move(query), connect_timeout, std::move(stop));
  auto st = std::make_shared<StreamState>();
  auto sink = stream_sink(st, std::move(on_open), std::move(on_chunk), std::move(window));
  auto streaming = sys::http::stream(std::move(request), std::move(sink));
  auto ended = co_await std::move(streaming);
  // Checked before `ended`, because a refused request whose body arrived completely would
  // otherwise pass for a stream that ended normally.
  if (st->failed_status)
    co_return Error("GET /event failed: HTTP " + std::to_string(st->status) + " " +
                    std::string(reason_phrase(st->status)) + ": " + text::lossy_utf8(st->error_body))
        .context("opencode GET /event returned an error status");
  if (!ended.ok()) {
    // `opened` separates a failure before any good status from one in the middle of the stream.
    if (!st->opened) co_return std::move(ended).error().context("connecting to opencode GET /event");
    co_return std::move(ended).error().context("reading opencode GET /event stream");
  }
  co_return ok();
}

}  // namespace qz::adapters::agents::opencode::http
