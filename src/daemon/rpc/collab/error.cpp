#include "daemon/rpc/collab/error.hpp"

#include <utility>

namespace qz::rpc::collab {

wire::RpcError to_rpc(qz::collab::CollabError e) {
  using K = qz::collab::CollabError::Kind;
  switch (e.kind) {
    case K::Disabled: return {-32030, std::string(e.text())};
    case K::HopLimit: return {-32033, std::move(e.message)};
    case K::Forbidden: return {-32034, std::move(e.message)};
    case K::LimitReached: return {-32035, std::move(e.message)};
    case K::WaitBusy: return {-32036, std::string(e.text())};
    case K::Archived: return {-32037, std::move(e.message)};
    case K::RequestConflict: return {-32038, std::move(e.message)};
    case K::Unknown: return {wire::kNotFound, std::move(e.message)};
    case K::InvalidParams: return {wire::kInvalidParams, std::move(e.message)};
    case K::Engine: return wire::into_rpc_error(engine::EngineError{e.engine_kind, std::move(e.message)}.to_error());
    case K::Carried: return {e.code, std::move(e.message)};
    case K::Internal: break;
  }
  return {wire::kInternal, std::move(e.message)};
}

}  // namespace qz::rpc::collab
