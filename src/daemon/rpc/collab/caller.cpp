#include "daemon/rpc/collab/caller.hpp"

#include "daemon/collab/access/runtime.hpp"
#include "daemon/collab/parts.hpp"
#include "daemon/rpc/collab/error.hpp"
#include "protocol/params/collab.hpp"

namespace qz::rpc::collab {

namespace {

constexpr std::string_view kToolsMethod = "collab.tools";

wire::RpcError runtime_refusal(std::string message) { return {kInvalidParams, std::move(message)}; }

std::optional<wire::RpcError> rewrite_runtime(const ::qz::collab::Parts& parts, json::Value& params) {
  if (params.contains("token") || params.contains("session_id") || params.contains("via"))
    return runtime_refusal("invalid params: `runtime` can't be combined with `token`, `session_id` or `via`");
  json::Value given = std::move(params["runtime"]);
  params.erase("runtime");
  auto read = json::from_tree<protocol::params::RuntimeCaller>(given);
  if (!read.ok()) return runtime_refusal("invalid params: " + read.error().message());
  const std::string session = read->session.value_or("");
  if (session.empty()) return runtime_refusal("invalid params: `runtime.session` is required");
  auto token = ::qz::collab::access::runtime_token(parts, *parts.collab, read->secret, session);
  if (!token.ok()) return to_rpc(std::move(token).error());
  params["token"] = std::move(*token);
  return std::nullopt;
}

}  // namespace

std::optional<wire::RpcError> Caller::resolve(const RequestCtx& ctx, std::string_view method, const json::Value& params,
                                              std::optional<json::Value>& rewritten) {
  auto parts = ctx.service<const ::qz::collab::Parts>();
  if (!parts || !parts->collab) return to_rpc(::qz::collab::CollabError::disabled());
  if (!params.is_object() || method == kToolsMethod || !params.contains("runtime")) return std::nullopt;
  rewritten = params;
  return rewrite_runtime(*parts, *rewritten);
}

}  // namespace qz::rpc::collab
