/*
 * Carries requests to the daemon over one cached connection and decides from the kind of failure
 * whether a request may go out again. A request passes from call or call_idempotent through
 * attempt_task, which adds the token, checks the size, gets a greeted connection from connect and
 * hands the line to send. A failure marked unsent means the request did not run, while timeout and
 * io leave that open. The token, the cached connection and the list for stop() each have their own
 * mutex, and none of these is held across a co_await.
 */
#include "daemon/mcp/daemon.hpp"

#include <cstring>
#include <utility>

#include "daemon/collab/peers/local_client.hpp"
#include "daemon/collab/peers/ndjson_conn.hpp"
#include "daemon/version/version.hpp"
#include "daemon/wire/frames.hpp"
#include "support/rt/rt.hpp"

namespace qz::mcp {
namespace {

namespace peers = collab::peers;

// Used both as the loop limit in call_idempotent and as the number in explain's text, so the two
// stay in step.
constexpr int kIdempotentAttempts = 3;
constexpr std::int64_t kUnknownCaller = -32001;
constexpr std::int64_t kWaitBusy = -32036;
constexpr const char* kStopping = "qz mcp is stopping";

// The code alone is not enough: rfind with position 0 tests for a prefix, so another -32001 error
// does not trigger a re-attach.
bool forgot_token(const CallError& e) {
  return e.kind == CallError::Kind::rpc && e.code == kUnknownCaller && e.message.rfind("unknown session token", 0) == 0;
}

// The daemon's answer, or the failure in the terms of the repeat rules, with the transport's own text.
Answer answer_of(peers::CallResult r) {
  if (r.ok()) return Answer::of(std::move(r.value()));
  const auto& e = r.error();
  switch (e.kind()) {
    case peers::CallError::Kind::Rpc: return Answer::failed({CallError::Kind::rpc, e.code(), e.text()});
    case peers::CallError::Kind::Unsent: return Answer::failed({CallError::Kind::unsent, 0, e.text()});
    case peers::CallError::Kind::Timeout: return Answer::failed({CallError::Kind::timeout, 0, kTimedOut});
    case peers::CallError::Kind::Io: break;
  }
  return Answer::failed({CallError::Kind::io, 0, e.text()});
}

// Bytes the compact text of `v` takes at most: every string byte written as a six-byte escape, every
// number at its widest.
std::size_t text_bound(const json::Value& v) {
  // The bound may be too high but must not be too low, or oversize would pass a line that is over
  // the cap. {"a":"hi"} gives 2 for the braces, 6 + 4 for the key with its quotes, colon and
  // comma, and 14 for the string: 26, against 10 bytes really written.
  switch (v.type()) {
    case json::Value::value_t::string: return 6 * v.get_ref<const std::string&>().size() + 2;
    case json::Value::value_t::array: {
      std::size_t n = 2;
      for (const auto& e : v) n += 1 + text_bound(e);
      return n;
    }
    case json::Value::value_t::object: {
      std::size_t n = 2;
      for (const auto& [key, member] : *v.get_ptr<const json::Value::object_t*>())
        n += 6 * key.size() + 4 + text_bound(member);
      return n;
    }
    case json::Value::value_t::binary: return 2 + 4 * v.get_binary().size();
    default: return 32;
  }
}

// A request the daemon would not read (it ends the connection on a line over its cap): refused here with
// the size it would have had. Its text is made only when the cheap bound does not clear it.
std::optional<CallError> oversize(const std::string& method, const json::Value& params) {
  // The line around the params, with the widest id and without its line feed.
  const std::size_t frame = peers::request_line(UINT64_MAX, method, json::Value()).size() - 1 - 4;
  // The 4 taken off the frame is the text `null` that stood in for the params. Most calls should
  // end here without being dumped; only a bound over the cap leads to the exact size below.
  if (frame + text_bound(params) <= wire::kFrameCap) return std::nullopt;
  const std::size_t size = frame + json::dump(params).size();
  if (size <= wire::kFrameCap) return std::nullopt;
  return CallError{CallError::Kind::oversize, 0,
                   "Your call is too large: its request would be " + std::to_string(size) + " bytes, more than the " +
                       std::to_string(wire::kFrameCap) +
                       " bytes Quillory takes in one request; send less in each call"};
}

}  // namespace

std::string CallError::text() const { return kind == Kind::timeout ? std::string(kTimedOut) : message; }

// An oversize request never left, so it is reported as unsent. Timeout and io become unanswered
// because the daemon may have acted on the request.
Failure Failure::from(const CallError& e) {
  switch (e.kind) {
    case CallError::Kind::rpc: return Failure{Kind::rpc, e.code, e.message};
    case CallError::Kind::unsent:
    case CallError::Kind::oversize: return Failure{Kind::unsent, 0, e.message};
    case CallError::Kind::timeout:
    case CallError::Kind::io: break;
  }
  return Failure{Kind::unanswered, 0, e.text()};
}

// A busy `wait` gets its own advice instead of the daemon's message. For an unanswered call,
// `request_id` selects the text that speaks of repeated attempts, so pass it only for a call made
// through call_idempotent.
std::string Failure::explain(const std::optional<std::string>& request_id) const {
  switch (kind) {
    case Kind::rpc:
      if (code == kWaitBusy)
        return "Another `wait` is already receiving your messages; only one can run at a time. Let it return (it lasts "
               "at most 50 s) before calling `wait` again. `read`, `send` and the other tools still work meanwhile.";
      return message;
    case Kind::unsent: return message + " (not sent: nothing happened)";
    case Kind::unanswered: break;
  }
  if (!request_id) return message + ". The call may have reached Quillory; check with `read` before repeating it.";
  return "No answer from Quillory after " + std::to_string(kIdempotentAttempts) + " attempts (" + message +
         "). The operation (request_id " + *request_id +
         ") may have been accepted. Check with `read` or `chats_list` before trying again; a new call is a new "
         "operation and could duplicate it.";
}

// One worker is plenty for one connection; the blocking pool is not used.
Daemon::Daemon(DaemonOptions options)
    : o_(std::move(options)), runtime_(rt::RuntimeOptions{.workers = 1, .blocking_threads = 1}), token_(o_.token) {}

Daemon::~Daemon() {
  drop_connection();
  runtime_.shutdown();
}

std::shared_ptr<peers::NdjsonConn> Daemon::kept() {
  std::lock_guard lock(conn_mu_);
  if (conn_ && !conn_->closed()) return conn_;
  return nullptr;
}

// The cache is checked before and again after taking the dial lock, so callers that waited use the
// connection just made. Every failure is unsent, even a `hello` that timed out, because the
// caller's own request has not gone out yet.
rt::awaitable<Daemon::Connection> Daemon::connect() {
  if (auto conn = kept()) co_return conn;
  auto locking = dialling_.lock();
  rt::MutexGuard guard = co_await std::move(locking);
  // Dialled and greeted by the task that held the lock before.
  if (auto conn = kept()) co_return conn;
  if (stopping()) co_return CallError{CallError::Kind::unsent, 0, kStopping};
  auto opening = peers::connect_local(o_.socket);
  auto opened = co_await std::move(opening);
  if (!opened.ok()) {
    const Error& e = opened.error();
    const std::string why = e.os_error() != 0 ? std::strerror(e.os_error()) : e.message();
    co_return CallError{CallError::Kind::unsent, 0, "connecting to the daemon at " + o_.socket.string() + ": " + why};
  }
  auto conn = std::move(*opened);
  // Tracked before `hello`, so that stop() can close a connection that is still being greeted.
  if (!track(conn)) co_return CallError{CallError::Kind::unsent, 0, kStopping};
  json::Value hello = json::Value::object();
  hello["protocol"] = 1;
  hello["client_version"] = std::string(version::program);
  auto greeting = send(conn, "hello", std::move(hello));
  auto greeted = co_await std::move(greeting);
  if (!greeted.ok()) co_return CallError{CallError::Kind::unsent, 0, "hello: " + greeted.error.text()};
  {
    // Cached only after a successful `hello`, so kept() does not hand out an ungreeted connection.
    std::lock_guard lock(conn_mu_);
    conn_ = conn;
  }
  co_return conn;
}

// The arguments are taken by value because the coroutine outlives the call expression; its own
// shared_ptr keeps the connection alive even if drop_connection runs meanwhile.
rt::awaitable<Answer> Daemon::send(std::shared_ptr<peers::NdjsonConn> conn, std::string method, json::Value params) {
  auto calling = conn->call(std::move(method), std::move(params), o_.limit);
  auto result = co_await std::move(calling);
  co_return answer_of(std::move(result));
}

// The stopped_ check and the insertion share one lock, so a new connection is either seen by
// stop() or closed here. Expired entries are removed so that redials do not pile up.
bool Daemon::track(const std::shared_ptr<peers::NdjsonConn>& conn) {
  std::lock_guard lock(dialled_mu_);
  if (stopped_) {
    conn->close();
    return false;
  }
  std::erase_if(dialled_, [](const auto& w) { return w.expired(); });
  dialled_.push_back(conn);
  return true;
}

bool Daemon::stopping() {
  std::lock_guard lock(dialled_mu_);
  return stopped_;
}

// The list is swapped out and the connections are closed after the lock is released. A second call
// finds nothing left to close.
void Daemon::stop() {
  std::vector<std::weak_ptr<peers::NdjsonConn>> dialled;
  {
    std::lock_guard lock(dialled_mu_);
    stopped_ = true;
    dialled.swap(dialled_);
  }
  for (auto& w : dialled)
    if (auto conn = w.lock()) conn->close();
}

void Daemon::drop_connection() {
  std::lock_guard lock(conn_mu_);
  conn_.reset();
}

// Runs at most twice: once normally, and once more after a re-attach. The token is written at the
// top of each round, so the second one carries the new token, and before the size check, so its
// bytes count.
rt::awaitable<Answer> Daemon::attempt_task(std::string method, json::Value params) {
  bool reattached = false;
  for (;;) {
    if (params.is_object()) {
      std::lock_guard lock(token_mu_);
      params["token"] = token_;
    }
    if (auto refused = oversize(method, params)) co_return Answer::failed(std::move(*refused));
    auto connecting = connect();
    auto conn = co_await std::move(connecting);
    if (auto* err = std::get_if<CallError>(&conn)) co_return Answer::failed(std::move(*err));
    // Kept for a second go only while re-attaching may ask for one.
    const bool may_repeat = o_.attach && !reattached;
    json::Value sent = may_repeat ? params : std::move(params);
    auto sending = send(std::get<std::shared_ptr<peers::NdjsonConn>>(std::move(conn)), method, std::move(sent));
    auto answer = co_await std::move(sending);
    if (!answer.ok() && may_repeat && forgot_token(answer.error)) {
      reattached = true;
      auto attaching = attach_task();
      auto err = co_await std::move(attaching);
      if (err) co_return Answer::failed(std::move(*err));
      continue;
    }
    co_return answer;
  }
}

// The first attempt gets copies because the second may need the same values. Only unsent is
// repeated: after a timeout a second send could run the operation twice.
rt::awaitable<Answer> Daemon::call_task(std::string method, json::Value params) {
  auto first = attempt_task(method, params);
  auto answer = co_await std::move(first);
  if (answer.ok() || answer.error.kind != CallError::Kind::unsent) co_return answer;
  drop_connection();
  auto second = attempt_task(std::move(method), std::move(params));
  auto again = co_await std::move(second);
  co_return again;
}

rt::Executor Daemon::executor() const { return runtime_.executor(); }

// Must not be called from a task on executor(): the runtime has one worker, and blocking it would
// keep this task from running.
Answer Daemon::attempt(const std::string& method, const json::Value& params) {
  return rt::block_on(runtime_.executor(), attempt_task(method, params));
}

Answer Daemon::call(const std::string& method, const json::Value& params) {
  return rt::block_on(runtime_.executor(), call_task(method, params));
}

// An rpc or oversize failure ends the loop, since repeating would not change it; the others are
// tried again on a new connection.
std::variant<json::Value, Failure> Daemon::call_idempotent(const std::string& method, const json::Value& params) {
  std::string last;
  bool maybe_ran = false;
  for (int n = 1; n <= kIdempotentAttempts; ++n) {
    auto answer = attempt(method, params);
    if (answer.ok()) return std::move(*answer.value);
    if (answer.error.kind == CallError::Kind::rpc || answer.error.kind == CallError::Kind::oversize)
      return Failure::from(answer.error);
    last = answer.error.text();
    // Stays true once set. A timeout followed by two unsent attempts is still reported as
    // unanswered, because the first may have run.
    maybe_ran = maybe_ran || answer.error.kind != CallError::Kind::unsent;
    if (o_.note)
      o_.note(method + " attempt " + std::to_string(n) + "/" + std::to_string(kIdempotentAttempts) + ": " + last);
    drop_connection();
  }
  return Failure{maybe_ran ? Failure::Kind::unanswered : Failure::Kind::unsent, 0, last};
}

// Goes straight to send, not through attempt_task, so no old token is added and a failed attach
// cannot start another one.
rt::awaitable<std::optional<CallError>> Daemon::attach_task() {
  json::Value params = o_.attach ? *o_.attach : json::Value::object();
  auto connecting = connect();
  auto conn = co_await std::move(connecting);
  if (auto* err = std::get_if<CallError>(&conn)) co_return std::move(*err);
  auto sending =
      send(std::get<std::shared_ptr<peers::NdjsonConn>>(std::move(conn)), "collab.attach", std::move(params));
  auto answer = co_await std::move(sending);
  if (!answer.ok()) co_return std::move(answer.error);
  std::string token;
  if (auto it = answer.value->find("token"); answer.value->is_object() && it != answer.value->end() && it->is_string())
    token = it->get<std::string>();
  {
    std::lock_guard lock(token_mu_);
    token_ = std::move(token);
  }
  co_return std::nullopt;
}

std::optional<CallError> Daemon::attach() { return rt::block_on(runtime_.executor(), attach_task()); }

}  // namespace qz::mcp
