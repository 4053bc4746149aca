#include "daemon/rpc/approval.hpp"
#include "daemon/rpc/context.hpp"
#include "daemon/rpc/git.hpp"
#include "daemon/rpc/port.hpp"
#include "daemon/rpc/review.hpp"
#include "daemon/rpc/route.hpp"
#include "daemon/rpc/session.hpp"
#include "daemon/rpc/session_settings.hpp"
#include "daemon/rpc/system.hpp"
#include "daemon/rpc/workspace.hpp"
#include "daemon/rpc/worktree.hpp"

namespace qz::rpc {

namespace {

using Handler = rt::awaitable<Outcome> (*)(const RequestCtx&, const std::string&, json::Value);

// The area handlers. An area whose handler is not built yet has none: its methods answer exactly as
// unknown ones until its one line is added here.
Handler handler_of(Area area) {
  switch (area) {
    case Area::router: return handle_own;
    case Area::approval: return approval::handle;
    case Area::port: return port::handle;
    case Area::workspace: return workspace::handle;
    case Area::worktree: return worktree::handle;
    case Area::git: return git::handle;
    case Area::session: return session::handle;
    case Area::review: return review::handle;
    default: return nullptr;
  }
}

}  // namespace

rt::awaitable<Outcome> handle(const RequestCtx& ctx, const std::string& method, json::Value params) {
  const Area area = route(method);
  // The chat-setting methods have their own module within the session area.
  Handler h = area == Area::session && session::is_settings_method(method) ? session::handle_settings : handler_of(area);
  if (!h) co_return unknown_method(method);
  auto op = h(ctx, method, std::move(params));
  Outcome out = co_await std::move(op);
  co_return out;
}

rt::awaitable<server::Response> dispatch(server::Request request, RequestCtx ctx) {
  auto op = handle(ctx, request.method, std::move(request.params));
  Outcome out = co_await std::move(op);
  server::Response r;
  r.id = request.id;
  if (out.ok())
    r.result = std::move(out.result());
  else
    r.error = out.failure();
  co_return r;
}

}  // namespace qz::rpc
