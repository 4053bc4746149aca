#include "daemon/rpc/collab/route.hpp"

#include "daemon/collab/access/principal.hpp"
#include "daemon/engine/chats/runtimes.hpp"
#include "daemon/engine/engine.hpp"
#include "protocol/params/collab.hpp"

namespace qz::rpc::collab {

namespace {

constexpr std::string_view kToolsMethod = "collab.tools";

wire::RpcError runtime_refusal(std::string message) { return {kInvalidParams, std::move(message)}; }

}  // namespace

std::shared_ptr<::qz::collab::Collab> state_of(engine::Engine& engine) { return engine.services().collab(); }

::qz::collab::Collab& state(const RequestCtx& ctx) { return *state_of(*ctx.engine); }

namespace detail {

bool names_runtime(std::string_view method, const json::Value& params) {
  return params.is_object() && method != kToolsMethod && params.contains("runtime");
}

std::optional<wire::RpcError> refuse_without_state(const RequestCtx& ctx) {
  if (ctx.engine && state_of(*ctx.engine)) return std::nullopt;
  return ::qz::collab::to_rpc(::qz::collab::CollabError::disabled());
}

}  // namespace detail

std::optional<wire::RpcError> rewrite_runtime(engine::Engine& engine, ::qz::collab::Collab& collab,
                                              std::string_view method, json::Value& params) {
  if (!detail::names_runtime(method, params)) return std::nullopt;
  if (params.contains("token") || params.contains("session_id") || params.contains("via"))
    return runtime_refusal("invalid params: `runtime` can't be combined with `token`, `session_id` or `via`");
  json::Value given = std::move(params["runtime"]);
  params.erase("runtime");
  auto read = json::from_tree<protocol::params::RuntimeCaller>(given);
  if (!read.ok()) return runtime_refusal("invalid params: " + read.error().message());
  const std::string session = read->session.value_or("");
  if (session.empty()) return runtime_refusal("invalid params: `runtime.session` is required");
  auto runtime = engine.chats().runtimes().by_secret(read->secret);
  if (!runtime) return wire::RpcError{wire::kNotFound, "unknown runtime credential (the runtime stopped, or the daemon restarted)"};
  // The table's lock only while the list is copied, each chat's only while its live harness is.
  for (const auto& [id, chat] : engine.chats().table().entries()) {
    auto live = chat->live_copy();
    if (!live || !live->adapter || !live->handle || live->adapter != runtime->adapter) continue;
    if (live->adapter->harness_session_id(*live->handle) != session) continue;
    params["token"] = collab.token_of(id);
    return std::nullopt;
  }
  return wire::RpcError{wire::kNotFound, session + " isn't a Quillory chat on this runtime"};
}

::qz::collab::Outcome<protocol::session::SessionMeta> caller(engine::Engine& engine,
                                                             const std::optional<std::string>& token,
                                                             const std::optional<std::string>& session_id) {
  auto collab = state_of(engine);
  if (!collab) return ::qz::collab::CollabError::disabled();
  ::qz::collab::access::EngineChats chats(engine);
  auto resolved = ::qz::collab::access::principal(*collab, chats, token, session_id, std::nullopt);
  if (auto* refused = std::get_if<::qz::collab::CollabError>(&resolved)) return std::move(*refused);
  return std::move(std::get<::qz::collab::access::Principal>(resolved).meta);
}

}  // namespace qz::rpc::collab
