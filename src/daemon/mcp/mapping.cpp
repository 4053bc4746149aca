/*
 * Turns a tool name and its arguments into a daemon method and a fresh parameter object, or a
 * refusal. Each branch moves over just the arguments it names, some under another name, so
 * whatever is left in `arguments` never reaches the daemon. The contract number decides which
 * names and extra fields are sent.
 */
#include "daemon/mcp/mapping.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

#include "support/text.hpp"

namespace qz::mcp {
namespace {

// Moves one argument into the parameters; absent or null adds nothing.
struct Take {
  json::Value& args;
  json::Value& params;
  // The value is moved out before the erase destroys it. A null is removed as well but not
  // forwarded, so later code sees it as not given.
  void operator()(const char* from, const char* to = nullptr) {
    auto it = args.find(from);
    if (it == args.end()) return;
    json::Value v = std::move(*it);
    args.erase(from);
    if (v.is_null()) return;
    params[to != nullptr ? to : from] = std::move(v);
  }
};

// Seconds as a JSON number, clamped to 0..50, in whole milliseconds; absent or null sends none (the daemon's
// default); any other value is refused rather than read as the default.
std::variant<std::optional<std::uint64_t>, Refusal> timeout_ms(const json::Value& args) {
  auto it = args.find("timeout_s");
  if (it == args.end() || it->is_null()) return std::nullopt;
  if (!it->is_number()) return Refusal{-32602, "invalid params: `timeout_s` must be a number of seconds"};
  double seconds = it->get<double>();
  // Out-of-range numbers are pulled in, not refused: -3 gives 0, 2.5 gives 2500 and 120 gives
  // 50000 ms. Fractions of a millisecond are cut, so 0.0015 gives 1.
  seconds = std::clamp(seconds, 0.0, 50.0);
  return static_cast<std::uint64_t>(std::trunc(seconds * 1000.0));
}

}  // namespace

std::variant<Rpc, Refusal> rpc_for(const std::string& tool, json::Value arguments, std::uint32_t contract,
                                   const std::optional<std::string>& saved_cursor,
                                   const std::optional<std::string>& request_id) {
  const bool two = contract >= 2;
  Rpc rpc;
  rpc.params = json::Value::object();
  Take take{arguments, rpc.params};
  // A caller that repeats a request passes the same `request_id` again; without one, each mapping
  // gets a new UUID.
  auto fresh_id = [&] { rpc.params["request_id"] = request_id ? *request_id : text::uuid_v4(); };
  if (tool == "agents_list") {
    rpc.method = "collab.agents";  // `machine` filters the answer here, not at the daemon
  } else if (tool == "chats_list") {
    rpc.method = "collab.chats";
    for (const char* k : {"query", "agent", "machine", "limit", "cursor", "include_archived"}) take(k);
  } else if (tool == "dispatch") {
    rpc.method = "collab.dispatch";
    take("agent", "agent_id");
    for (const char* k : {"prompt", "folder", "workspace", "title", "machine", "model"}) take(k);
    if (two) fresh_id();
  } else if (tool == "send") {
    rpc.method = "collab.send";
    take("to");
    take("text");
    if (two) {
      take("reply_to");
      fresh_id();
    }
  } else if (tool == "wait") {
    rpc.method = "collab.wait";
    // Checked before any parameter is filled, so a bad timeout ends the mapping with its own
    // refusal.
    auto timeout = timeout_ms(arguments);
    if (auto* refused = std::get_if<Refusal>(&timeout)) return std::move(*refused);
    const auto ms = std::get<std::optional<std::uint64_t>>(timeout);
    take("watch", two ? "watch" : "handles");
    if (ms) rpc.params["timeout_ms"] = *ms;
    if (two) {
      take("cursor");
      // The caller's own cursor wins. Since `take` drops nulls, an explicit null cursor falls back
      // to the saved one too.
      if (!rpc.params.contains("cursor") && saved_cursor) rpc.params["cursor"] = *saved_cursor;
    }
  } else if (tool == "read") {
    rpc.method = "collab.read";
    take("handle");
    if (two) {
      for (const char* k : {"view", "limit", "cursor"}) take(k);
    } else if (auto it = arguments.find("view"); it != arguments.end() && *it == "messages") {
      // Below contract 2 the view is reduced to this flag: "messages" sets it, and any other view
      // sends nothing.
      rpc.params["transcript"] = true;
    }
  } else if (tool == "cancel") {
    rpc.method = "collab.cancel";
    take("handle");
  } else {
    return Refusal{-32602, "unknown tool: " + tool};
  }
  return rpc;
}

}  // namespace qz::mcp
