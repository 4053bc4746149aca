#pragma once
// The collaboration tools of a shared harness runtime whose chats get them from a plugin instead of
// `qz mcp` (the OpenCode server; mcp/runtime_tools.hpp): `collab.tools` lists them under the names the
// runtime's harness shows, and `collab.call` runs one tool call as the `collab.*` method `qz mcp` would send,
// through the method table, for the chat whose token the call carries.

#include <array>
#include <string>

#include "daemon/mcp/mapping.hpp"
#include "daemon/rpc/bind/bind.hpp"
#include "daemon/rpc/collab/caller.hpp"
#include "daemon/collab/parts.hpp"
#include "protocol/params/collab.hpp"

namespace qz::rpc::collab {

Outcome tools_method(::qz::collab::PartsPtr parts, protocol::params::CollabToolsParams p);

// How a mapped call runs: as its own row of the method table, with every rule of that method.
using RunMethod = rt::awaitable<Outcome> (*)(RequestCtx ctx, std::string method, json::Value params);

// {text, is_error, ack}: a tool's failure is an answer with `is_error` true; only a malformed call, an
// unknown tool or a refused mapping is an RPC error.
rt::awaitable<Outcome> runtime_call(RequestCtx ctx, json::Value params, RunMethod run);

namespace detail {

// What runtime_call reads of its params: the call's record, of whose `arguments` only the keys a tool reads.
inline constexpr std::array<const json::Shape* (*)(), mcp::kArgumentKeys.size()> kArgumentFields = [] {
  std::array<const json::Shape* (*)(), mcp::kArgumentKeys.size()> out{};
  for (auto& f : out) f = &json::shape_of<json::Value>;
  return out;
}();
inline constexpr json::Shape kArgumentsShape{json::Shape::Kind::record, nullptr, mcp::kArgumentKeys.data(),
                                             kArgumentFields.data(), kArgumentFields.size()};
constexpr const json::Shape* arguments_shape() { return &kArgumentsShape; }

using CallInfo = json::detail::RecordInfo<protocol::params::CollabCallParams>;
inline constexpr auto kCallFields = [] {
  auto out = json::detail::kFieldShapes<protocol::params::CollabCallParams>;
  for (std::size_t k = 0; k < out.size(); ++k)
    if (CallInfo::keys[k] == "arguments") out[k] = &arguments_shape;
  return out;
}();

}  // namespace detail

// What the `collab.call` row reads of the params: the call's record and the caller's keys.
inline constexpr json::Shape kCallShape =
    json::keeping(json::Shape{json::Shape::Kind::record, nullptr, detail::CallInfo::keys.data(),
                              detail::kCallFields.data(), detail::CallInfo::N, detail::CallInfo::opts.is_closed},
                  Caller::keys.data(), Caller::keys.size());

}  // namespace qz::rpc::collab
