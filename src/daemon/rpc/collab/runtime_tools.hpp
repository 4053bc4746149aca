#pragma once
// The collaboration tools of a shared harness runtime whose chats get them from a plugin instead of
// `qz mcp` (the OpenCode server): `collab.tools` lists them under the names the runtime's harness shows,
// and `collab.call` runs one tool call as the `collab.*` method `qz mcp` would send, through the method
// table, for the chat whose token the call carries.

#include <array>

#include "daemon/mcp/mapping.hpp"
#include "daemon/rpc/collab/answer.hpp"
#include "daemon/rpc/collab/route.hpp"
#include "protocol/ids.hpp"
#include "protocol/params/collab.hpp"

namespace qz::rpc::collab {

// {tools: the catalogue (contract 2, a chat of this daemon) each with `id` and `idempotent`,
//  instructions: the server's instructions and a sentence naming each tool as the harness shows it}.
json::Value runtime_tools(protocol::ids::Harness harness);

Outcome tools_method(RequestCtx ctx, protocol::params::CollabToolsParams p);

// {text, is_error, ack}: a tool's failure is an answer with `is_error` true; only a malformed call, an
// unknown tool or a refused mapping is an RPC error.
rt::awaitable<Outcome> runtime_call(RequestCtx ctx, json::Value params);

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
inline constexpr json::Shape kCallShape = params_shape_of_record(json::Shape{
    json::Shape::Kind::record, nullptr, CallInfo::keys.data(), kCallFields.data(), CallInfo::N, CallInfo::opts.is_closed});

}  // namespace detail

}  // namespace qz::rpc::collab
