#pragma once
// One `tools/call`, run on a call thread (call_threads.hpp) so a long `wait` holds up nothing else: checked
// against the catalogue, mapped to its `collab.*` request, sent, and answered with a tool result. Daemon
// refusals and transport failures reach the agent as error results, and so does a request too large for the
// daemon, never sent; only malformed calls get JSON-RPC errors. A `wait` whose answer carries a cursor keeps
// and acknowledges it once that answer has been written.

#include <functional>
#include <memory>
#include <string>

#include "daemon/mcp/catalogue.hpp"
#include "daemon/mcp/daemon.hpp"
#include "daemon/mcp/frames.hpp"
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

// Blocks until the call's frame is queued (for a kept cursor: written, saved and acknowledged).
void tool_call(const Serving& s, const RequestId& id, json::Value params);

}  // namespace qz::mcp
