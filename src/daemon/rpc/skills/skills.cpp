#include "daemon/rpc/skills/skills.hpp"

#include "daemon/areas/areas.hpp"
#include "daemon/engine/engine.hpp"
#include "daemon/rpc/bind/blocking.hpp"
#include "daemon/skills/service.hpp"

namespace qz::rpc::skills {

namespace sv = ::qz::skills::service;

namespace {

using SkillsPtr = std::shared_ptr<::qz::skills::Skills>;

// The engine's skills area; none for an engine built without the daemon's areas.
SkillsPtr skills_of(engine::Engine& engine) {
  auto beside = areas::of(engine);
  return beside ? beside->skills() : nullptr;
}

rt::awaitable<Outcome> unknown_answer(std::string method) { co_return unknown_method(method); }

// `fn(skills)` on the blocking pool, or the unknown method without the area.
template <class F>
rt::awaitable<Outcome> on_pool(engine::Engine& engine, std::string method, F fn) {
  auto s = skills_of(engine);
  if (!s) return unknown_answer(std::move(method));
  return blocking_answer([s, fn = std::move(fn)] { return fn(*s); });
}

}  // namespace

rt::awaitable<Outcome> list(engine::EnginePtr engine, NoParams) {
  return on_pool(*engine, "skills.list", [](::qz::skills::Skills& s) { return sv::list(s); });
}

rt::awaitable<Outcome> fetch(engine::EnginePtr engine, pp::SkillsFetchParams p) {
  auto s = skills_of(*engine);
  if (!s) co_return unknown_method("skills.fetch");
  co_return outcome_of(sv::fetch(*s, *engine, p));
}

rt::awaitable<Outcome> fetch_status(engine::EnginePtr engine, NoParams) {
  auto s = skills_of(*engine);
  if (!s) co_return unknown_method("skills.fetch_status");
  co_return outcome_of(sv::fetch_status(*s));
}

rt::awaitable<Outcome> stage(engine::EnginePtr engine, pp::SkillsStageParams p) {
  return on_pool(*engine, "skills.stage", [p = std::move(p)](::qz::skills::Skills& s) { return sv::stage(s, p); });
}

rt::awaitable<Outcome> adopt(engine::EnginePtr engine, pp::SkillsAdoptParams p) {
  return on_pool(*engine, "skills.adopt", [p = std::move(p)](::qz::skills::Skills& s) { return sv::adopt(s, p); });
}

rt::awaitable<Outcome> export_skill(engine::EnginePtr engine, pp::SkillsExportParams p) {
  return on_pool(*engine, "skills.export",
                 [p = std::move(p)](::qz::skills::Skills& s) { return sv::export_skill(s, p); });
}

rt::awaitable<Outcome> commit(engine::EnginePtr engine, pp::SkillsCommitParams p) {
  return on_pool(*engine, "skills.commit", [p = std::move(p)](::qz::skills::Skills& s) { return sv::commit(s, p); });
}

rt::awaitable<Outcome> remove(engine::EnginePtr engine, pp::SkillsRemoveParams p) {
  return on_pool(*engine, "skills.remove", [p = std::move(p)](::qz::skills::Skills& s) { return sv::remove(s, p); });
}

rt::awaitable<Outcome> install(engine::EnginePtr engine, pp::SkillsInstallParams p) {
  return on_pool(*engine, "skills.install",
                 [p = std::move(p)](::qz::skills::Skills& s) { return sv::install(s, p); });
}

rt::awaitable<Outcome> mcp_list(engine::EnginePtr engine, NoParams) {
  return on_pool(*engine, "skills.mcp_list", [](::qz::skills::Skills& s) { return sv::mcp_list(s); });
}

rt::awaitable<Outcome> mcp_add(engine::EnginePtr engine, pp::SkillsMcpAddParams p) {
  return on_pool(*engine, "skills.mcp_add",
                 [p = std::move(p)](::qz::skills::Skills& s) { return sv::mcp_add(s, p); });
}

rt::awaitable<Outcome> mcp_link(engine::EnginePtr engine, pp::SkillsMcpLinkParams p) {
  return on_pool(*engine, "skills.mcp_link",
                 [p = std::move(p)](::qz::skills::Skills& s) { return sv::mcp_link(s, p); });
}

rt::awaitable<Outcome> mcp_remove(engine::EnginePtr engine, pp::SkillsMcpRemoveParams p) {
  return on_pool(*engine, "skills.mcp_remove",
                 [p = std::move(p)](::qz::skills::Skills& s) { return sv::mcp_remove(s, p); });
}

}  // namespace qz::rpc::skills
