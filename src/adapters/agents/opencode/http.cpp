#include "adapters/agents/opencode/http.hpp"

#include <curl/curl.h>

#include <mutex>

#include "support/json/json.hpp"
#include "support/rt/rt.hpp"
#include "support/text.hpp"

namespace qz::adapters::agents::opencode::http {

namespace {

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct Easy {
  CURL* h = nullptr;
  curl_slist* headers = nullptr;
  Easy() {
    global_init();
    h = curl_easy_init();
  }
  ~Easy() {
    if (headers != nullptr) curl_slist_free_all(headers);
    if (h != nullptr) curl_easy_cleanup(h);
  }
  Easy(const Easy&) = delete;
  Easy& operator=(const Easy&) = delete;
};

std::size_t append_body(char* data, std::size_t size, std::size_t n, void* user) {
  static_cast<std::string*>(user)->append(data, size * n);
  return size * n;
}

// RFC 3986's unreserved characters stay; a form value also turns spaces into "+".
std::string percent_encode(std::string_view v, bool form) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : v) {
    if (std::isalnum(c) != 0 || c == '-' || c == '.' || c == '_' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else if (form && c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

Error curl_error(CURLcode code, const char* detail) {
  std::string message = detail != nullptr && detail[0] != '\0' ? detail : curl_easy_strerror(code);
  return Error(code == CURLE_OPERATION_TIMEDOUT ? ErrorKind::timeout : ErrorKind::io, std::move(message));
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

std::string encode_segment(std::string_view id) { return percent_encode(id, false); }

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
  switch (status) {
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 204: return "No Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 304: return "Not Modified";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 413: return "Payload Too Large";
    case 422: return "Unprocessable Entity";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    default: return "<unknown status code>";
  }
}

Result<json::Value> json_or_err(const Response& r, std::string_view label) {
  std::string body = text::is_valid_utf8(r.body) ? r.body : text::lossy_utf8(r.body);
  if (!r.success())
    return Error(std::string(label) + " failed: HTTP " + std::to_string(r.status) + " " +
                 std::string(reason_phrase(r.status)) + ": " + body);
  if (body.empty()) return json::Value();
  auto v = json::parse(body);
  if (!v.ok()) return std::move(v).error().context("parsing " + std::string(label) + " response: " + body);
  return std::move(v).value();
}

std::vector<json::Value> elements(json::Value v) {
  std::vector<json::Value> out;
  if (!v.is_array()) return out;
  for (auto& e : v) out.push_back(std::move(e));
  return out;
}

Result<Response> Client::send_blocking(const Request& r) const {
  Easy e;
  if (e.h == nullptr) return Error("curl_easy_init failed").context(r.label);
  std::string url = base_ + target_of(r);
  std::string payload;
  Response out;
  char detail[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(e.h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(e.h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e.h, CURLOPT_ERRORBUFFER, detail);
  curl_easy_setopt(e.h, CURLOPT_WRITEFUNCTION, append_body);
  curl_easy_setopt(e.h, CURLOPT_WRITEDATA, &out.body);
  curl_easy_setopt(e.h, CURLOPT_PROXY, "");  // loopback only: a proxy from the environment never applies
  curl_easy_setopt(e.h, CURLOPT_NOPROXY, "*");
  if (r.timeout) curl_easy_setopt(e.h, CURLOPT_TIMEOUT_MS, static_cast<long>(r.timeout->count()));
  if (r.method == "POST") {
    curl_easy_setopt(e.h, CURLOPT_POST, 1L);
    if (r.body) {
      payload = json::dump(*r.body);
      e.headers = curl_slist_append(e.headers, "Content-Type: application/json");
    }
    curl_easy_setopt(e.h, CURLOPT_POSTFIELDS, payload.c_str());
    curl_easy_setopt(e.h, CURLOPT_POSTFIELDSIZE, static_cast<long>(payload.size()));
  } else if (r.method != "GET") {
    curl_easy_setopt(e.h, CURLOPT_CUSTOMREQUEST, r.method.c_str());
  }
  e.headers = curl_slist_append(e.headers, "Expect:");
  curl_easy_setopt(e.h, CURLOPT_HTTPHEADER, e.headers);
  CURLcode code = curl_easy_perform(e.h);
  if (code != CURLE_OK) return curl_error(code, detail).context(r.label);
  curl_easy_getinfo(e.h, CURLINFO_RESPONSE_CODE, &out.status);
  return out;
}

namespace {

// Built outside the coroutine: GCC 12 mishandles init-captures made inside coroutine frames.
auto blocking_call(Client c, Request r) {
  return [c = std::move(c), r = std::move(r)] { return c.send_blocking(r); };
}

}  // namespace

rt::awaitable<Result<Response>> Client::send(Request r) const {
  auto call = blocking_call(*this, std::move(r));
  auto res = co_await rt::spawn_blocking(std::move(call));
  co_return res;
}

rt::awaitable<Result<json::Value>> Client::call(Request r) const {
  std::string label = r.label;
  auto sent = co_await send(std::move(r));
  if (!sent.ok()) co_return std::move(sent).error();
  co_return json_or_err(sent.value(), label);
}

namespace {

struct StreamState {
  const std::function<void()>* on_open = nullptr;
  const std::function<bool(std::string_view)>* on_chunk = nullptr;
  std::atomic<bool>* stop = nullptr;
  CURL* h = nullptr;
  bool opened = false;
  bool failed_status = false;
  long status = 0;
  std::string error_body;
  bool stopped = false;
};

std::size_t stream_write(char* data, std::size_t size, std::size_t n, void* user) {
  auto* st = static_cast<StreamState*>(user);
  std::size_t len = size * n;
  if (!st->opened && !st->failed_status) {
    curl_easy_getinfo(st->h, CURLINFO_RESPONSE_CODE, &st->status);
    if (st->status >= 200 && st->status <= 299) {
      st->opened = true;
      (*st->on_open)();
    } else {
      st->failed_status = true;
    }
  }
  if (st->failed_status) {
    if (st->error_body.size() < 65536) st->error_body.append(data, len);
    return len;
  }
  if (st->stop->load()) {
    st->stopped = true;
    return 0;
  }
  if (!(*st->on_chunk)(std::string_view(data, len))) {
    st->stopped = true;
    return 0;
  }
  return len;
}

int stream_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* st = static_cast<StreamState*>(user);
  if (st->stop->load()) {
    st->stopped = true;
    return 1;
  }
  return 0;
}

}  // namespace

Result<void> Client::stream(std::vector<std::string> path, Query query, std::chrono::milliseconds connect_timeout,
                            const std::function<void()>& on_open,
                            const std::function<bool(std::string_view)>& on_chunk,
                            std::shared_ptr<std::atomic<bool>> stop) const {
  Easy e;
  Request r;
  r.path = std::move(path);
  r.query = std::move(query);
  std::string url = base_ + target_of(r);
  StreamState st;
  st.on_open = &on_open;
  st.on_chunk = &on_chunk;
  st.stop = stop.get();
  st.h = e.h;
  char detail[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(e.h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(e.h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e.h, CURLOPT_ERRORBUFFER, detail);
  curl_easy_setopt(e.h, CURLOPT_PROXY, "");
  curl_easy_setopt(e.h, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(e.h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(connect_timeout.count()));
  curl_easy_setopt(e.h, CURLOPT_WRITEFUNCTION, stream_write);
  curl_easy_setopt(e.h, CURLOPT_WRITEDATA, &st);
  curl_easy_setopt(e.h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(e.h, CURLOPT_XFERINFOFUNCTION, stream_progress);
  curl_easy_setopt(e.h, CURLOPT_XFERINFODATA, &st);
  // A read takes whatever has arrived, so a larger buffer never delays an event; during a fast stream it
  // means fewer reads, and fewer chunks to hand to the dispatcher.
  curl_easy_setopt(e.h, CURLOPT_BUFFERSIZE, 262144L);
  e.headers = curl_slist_append(e.headers, "Accept: text/event-stream");
  curl_easy_setopt(e.h, CURLOPT_HTTPHEADER, e.headers);
  CURLcode code = curl_easy_perform(e.h);
  if (!st.opened && !st.failed_status && code == CURLE_OK) {
    // An answer without a body: its status decides.
    curl_easy_getinfo(e.h, CURLINFO_RESPONSE_CODE, &st.status);
    if (st.status >= 200 && st.status <= 299) {
      on_open();
      return ok();
    }
    st.failed_status = true;
  }
  if (st.failed_status)
    return Error("GET /event failed: HTTP " + std::to_string(st.status) + " " +
                 std::string(reason_phrase(st.status)) + ": " + text::lossy_utf8(st.error_body))
        .context("opencode GET /event returned an error status");
  if (st.stopped) return ok();
  if (code != CURLE_OK) {
    if (!st.opened) return curl_error(code, detail).context("connecting to opencode GET /event");
    return curl_error(code, detail).context("reading opencode GET /event stream");
  }
  return ok();
}

}  // namespace qz::adapters::agents::opencode::http
