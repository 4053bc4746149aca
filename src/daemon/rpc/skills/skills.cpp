#include "daemon/rpc/skills/skills.hpp"

#include "daemon/engine/engine.hpp"
#include "daemon/rpc/bind/blocking.hpp"
#include "daemon/skills/service.hpp"

namespace qz::rpc::skills {

namespace sv = ::qz::skills::service;

rt::awaitable<Outcome> list(engine::EnginePtr, NoParams) { return blocking_answer([] { return sv::list(); }); }

rt::awaitable<Outcome> fetch(engine::EnginePtr engine, pp::SkillsFetchParams p) {
  co_return outcome_of(sv::fetch(*engine, p));
}

rt::awaitable<Outcome> fetch_status(engine::EnginePtr, NoParams) { co_return outcome_of(sv::fetch_status()); }

rt::awaitable<Outcome> stage(engine::EnginePtr, pp::SkillsStageParams p) {
  return blocking_answer([p = std::move(p)] { return sv::stage(p); });
}

rt::awaitable<Outcome> adopt(engine::EnginePtr, pp::SkillsAdoptParams p) {
  return blocking_answer([p = std::move(p)] { return sv::adopt(p); });
}

rt::awaitable<Outcome> export_skill(engine::EnginePtr, pp::SkillsExportParams p) {
  return blocking_answer([p = std::move(p)] { return sv::export_skill(p); });
}

rt::awaitable<Outcome> commit(engine::EnginePtr, pp::SkillsCommitParams p) {
  return blocking_answer([p = std::move(p)] { return sv::commit(p); });
}

rt::awaitable<Outcome> remove(engine::EnginePtr, pp::SkillsRemoveParams p) {
  return blocking_answer([p = std::move(p)] { return sv::remove(p); });
}

rt::awaitable<Outcome> install(engine::EnginePtr, pp::SkillsInstallParams p) {
  return blocking_answer([p = std::move(p)] { return sv::install(p); });
}

rt::awaitable<Outcome> mcp_list(engine::EnginePtr, NoParams) { return blocking_answer([] { return sv::mcp_list(); }); }

rt::awaitable<Outcome> mcp_add(engine::EnginePtr, pp::SkillsMcpAddParams p) {
  return blocking_answer([p = std::move(p)] { return sv::mcp_add(p); });
}

rt::awaitable<Outcome> mcp_link(engine::EnginePtr, pp::SkillsMcpLinkParams p) {
  return blocking_answer([p = std::move(p)] { return sv::mcp_link(p); });
}

rt::awaitable<Outcome> mcp_remove(engine::EnginePtr, pp::SkillsMcpRemoveParams p) {
  return blocking_answer([p = std::move(p)] { return sv::mcp_remove(p); });
}

}  // namespace qz::rpc::skills
