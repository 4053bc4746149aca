// The session methods' table. A method whose handler is not built yet is left out: it answers exactly as
// an unknown one until its line is added here.

#include <array>
#include <utility>

#include "daemon/rpc/session.hpp"
#include "daemon/rpc/session/frame.hpp"
#include "daemon/presentation/meta.hpp"

namespace qz::rpc::session {

namespace {

// One row of the dispatch table. Method has to accept handlers with different parameter structs
// and both return kinds: most return an awaitable, while list and attach return Started.
struct Entry {
  std::string_view name;
  Method method;
};

// The array's size is deduced from the rows, so adding a method takes one row and no count to
// update.
constexpr std::array kMethods{
    Entry{"session.get", get},         Entry{"session.list", list},         Entry{"session.checkouts", checkouts},
    Entry{"session.items", items},     Entry{"session.events", events},     Entry{"session.attach", attach},
    Entry{"session.detach", detach},   Entry{"session.create", create},     Entry{"session.fork", fork},
    Entry{"session.restart", restart}, Entry{"session.prompt", prompt},     Entry{"session.steer", steer},
    Entry{"session.interrupt", interrupt}, Entry{"session.rewind", rewind},
};

}  // namespace

// Takes the record by value because it is filled in before being serialized. Missing capabilities
// or an unknown workspace don't fail the reply: caps or view just stays empty.
json::Value present(engine::Engine& engine, protocol::session::SessionMeta meta) {
  std::optional<protocol::session::Capabilities> caps;
  if (auto c = engine.capabilities(meta.id); c.ok()) caps = std::move(*c);
  std::optional<presentation::WorkspaceView> view;
  if (auto ws = engine.workspace_for(meta)) view = presentation::WorkspaceView{ws->label, ws->hidden_at};
  auto& services = engine.services();
  // Has to run before to_tree below, which serializes meta as it stands at that moment.
  presentation::meta(meta, caps, view, [&services](std::string_view id) { return services.agent_info(id); });
  json::Value out = json::Value::object();
  out["session"] = json::to_tree(meta);
  return out;
}

rt::awaitable<Outcome> handle(const RequestCtx& ctx, const std::string& method, json::Value params) {
  // A linear scan in which the first equal name wins. params is moved only after a match, so
  // skipped rows leave it intact.
  for (const auto& entry : kMethods) {
    if (entry.name != method) continue;
    auto op = entry.method(ctx, std::move(params));
    Outcome out = co_await std::move(op);
    co_return out;
  }
  co_return unknown_method(method);
}

}  // namespace qz::rpc::session
