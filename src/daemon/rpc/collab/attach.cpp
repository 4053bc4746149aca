#include "daemon/rpc/collab/attach.hpp"

#include "daemon/collab/externals.hpp"
#include "daemon/rpc/collab/answer.hpp"

namespace qz::rpc::collab {

rt::awaitable<Outcome> attach_method(::qz::collab::PartsPtr parts, protocol::params::CollabAttachParams p) {
  auto attaching = ::qz::collab::attach(std::move(parts), std::move(p.name), std::move(p.title));
  auto attached = co_await std::move(attaching);
  if (!attached.ok()) co_return refused(std::move(attached).error());
  json::Value out = json::Value::object();
  out["token"] = attached->token;
  out["handle"] = attached->handle;
  co_return Outcome(std::move(out));
}

}  // namespace qz::rpc::collab
