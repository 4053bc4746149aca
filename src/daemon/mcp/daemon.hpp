#pragma once
// `qz mcp`'s handle on the daemon: the cached connection (dialled and greeted with `hello` once, shared by
// concurrent tool calls), the caller's collaboration token put into every request, the outside
// participant's re-attach when the daemon forgot its token, and the rules for repeating a request: a plain
// call only when nothing was sent, a call carrying a `request_id` up to three times.
//
// The connection is the daemon's own line client (collab/peers/ndjson_conn.hpp) on a small runtime this
// handle owns. Every request, dial and `hello` is a task there: call_task is awaited by a task on
// executor(); the other calls block the calling thread (never a runtime worker) until they end.

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "daemon/mcp/answer.hpp"
#include "support/json/json.hpp"
#include "support/rt/runtime.hpp"
#include "support/rt/sync.hpp"
#include "support/rt/types.hpp"

namespace qz::collab::peers {
class NdjsonConn;
}

namespace qz::mcp {

// What a tool call reports when its request did not succeed.
struct Failure {
  enum class Kind { rpc, unsent, unanswered };
  Kind kind = Kind::unsent;
  std::int64_t code = 0;
  std::string message;

  static Failure from(const CallError& e);
  // The text for the agent; `request_id` is the id of a request that was repeated.
  std::string explain(const std::optional<std::string>& request_id) const;
};

struct DaemonOptions {
  std::filesystem::path socket;
  std::optional<json::Value> attach;  // outside mode: {name, title} for `collab.attach`
  std::string token;                  // chat mode: the chat's token
  std::chrono::milliseconds limit{70'000};
  std::function<void(const std::string&)> note;  // one diagnostic line (without "qz mcp: ")
};

class Daemon {
 public:
  explicit Daemon(DaemonOptions options);
  // Closes the connection, then stops the runtime.
  ~Daemon();

  // One request with the token put in, re-attaching once when the daemon forgot an outside token.
  Answer attempt(const std::string& method, const json::Value& params);
  // `attempt`, repeated once on a fresh connection when nothing was sent.
  Answer call(const std::string& method, const json::Value& params);
  // call(), for a task on executor().
  rt::awaitable<Answer> call_task(std::string method, json::Value params);
  rt::Executor executor() const;
  // Up to three attempts for a request the daemon recognises again by its `request_id`.
  std::variant<json::Value, Failure> call_idempotent(const std::string& method, const json::Value& params);
  // Registers the outside participant and keeps the token it is given.
  std::optional<CallError> attach();
  // The server is going: running calls fail now (unanswered) and later ones at once (unsent).
  void stop();

 private:
  using Connection = std::variant<std::shared_ptr<collab::peers::NdjsonConn>, CallError>;
  // The greeted connection, dialled and greeted first when there is none open; or `unsent`.
  rt::awaitable<Connection> connect();
  // The greeted connection when it is open.
  std::shared_ptr<collab::peers::NdjsonConn> kept();
  rt::awaitable<Answer> attempt_task(std::string method, json::Value params);
  rt::awaitable<std::optional<CallError>> attach_task();
  void drop_connection();
  // Keeps a dialled connection for stop(); false (and closes it) once stopped.
  bool track(const std::shared_ptr<collab::peers::NdjsonConn>& conn);
  bool stopping();
  rt::awaitable<Answer> send(std::shared_ptr<collab::peers::NdjsonConn> conn, std::string method, json::Value params);

  DaemonOptions o_;
  rt::Runtime runtime_;  // declared before the connection: it outlives it
  std::mutex token_mu_;
  std::string token_;
  // Held through a dial and its `hello`, so concurrent callers share one attempt and wait for it.
  rt::Mutex dialling_;
  std::mutex conn_mu_;  // never held across a wait
  std::shared_ptr<collab::peers::NdjsonConn> conn_;
  // Every connection dialled, for stop(): the cached one's lock is held through a slow `hello`.
  std::mutex dialled_mu_;
  bool stopped_ = false;  // under dialled_mu_
  std::vector<std::weak_ptr<collab::peers::NdjsonConn>> dialled_;
};

}  // namespace qz::mcp
