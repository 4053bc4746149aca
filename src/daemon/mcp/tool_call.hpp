#pragma once
// One `tools/call`: checked against the catalogue and mapped to its `collab.*` request where its line is
// read, then sent and answered with a tool result, either on mcp's runtime (a plain request) or on a call
// thread (call_threads.hpp: a request that may be repeated, a `wait` keeping its cursor), so a long `wait`
// holds up nothing else. Daemon refusals and transport failures reach the agent as error results, and so
// does a request too large for the daemon, never sent; only malformed calls get JSON-RPC errors. A `wait`
// whose answer carries a cursor keeps and acknowledges it once that answer has been written.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "daemon/mcp/catalogue.hpp"
#include "daemon/mcp/daemon.hpp"
#include "daemon/mcp/frames.hpp"
#include "daemon/mcp/mapping.hpp"
#include "daemon/mcp/output_queue.hpp"
#include "daemon/mcp/wait_cursor.hpp"
#include "support/json/json.hpp"

namespace qz::mcp {

// What every tool call shares, fixed at start-up.
struct Serving {
  Selection selection;
  json::Value catalogue;
  std::shared_ptr<Daemon> daemon;
  std::shared_ptr<WaitCursor> cursor;
  std::shared_ptr<OutputQueue> output;
  std::function<void(const std::string&)> note;
};

// A call ready to send.
struct PreparedCall {
  RequestId id;
  Rpc rpc;
  std::optional<std::string> request_id;  // sent with it: the call may be repeated
  std::optional<std::string> machine;     // `agents_list`'s filter
  bool cursor_kept = false;               // a `wait` whose answer's cursor is kept and acknowledged
};

// The call checked and mapped, or the frame refusing it.
std::variant<PreparedCall, std::string> prepare_call(const Serving& s, const RequestId& id, json::Value params);

// True when the call can be made on the runtime: one plain request, not repeated, nothing kept after it.
bool runs_on_runtime(const PreparedCall& call);

// The frame answering `call` with its request's outcome.
std::string answer_frame(const PreparedCall& call, std::variant<json::Value, Failure> outcome);

// The call made on this thread. Blocks until its frame is queued (for a kept cursor: written, saved and
// acknowledged).
void tool_call(const Serving& s, const PreparedCall& call);

}  // namespace qz::mcp
