#include "daemon/rpc/skills/skills.hpp"

#include "daemon/engine/engine.hpp"
#include "daemon/rpc/bind/blocking.hpp"
#include "daemon/skills/service.hpp"

namespace qz::rpc::skills {

namespace sv = ::qz::skills::service;

namespace {

// `fn(skills)` on the blocking pool.
template <class F>
rt::awaitable<Outcome> on_pool(SkillsPtr s, F fn) {
  return blocking_answer([s = std::move(s), fn = std::move(fn)] { return fn(*s); });
}

}  // namespace

rt::awaitable<Outcome> list(SkillsPtr s, NoParams) {
  return on_pool(std::move(s), [](::qz::skills::Skills& s) { return sv::list(s); });
}

Outcome fetch(RequestCtx ctx, pp::SkillsFetchParams p) {
  auto s = ctx.service<::qz::skills::Skills>();
  if (!s) return unknown_method("skills.fetch");
  auto engine = ctx.engine();
  std::vector<std::filesystem::path> folders;
  for (auto& f : engine->workspaces().paths()) folders.emplace_back(std::move(f));
  return outcome_of(sv::fetch(*s, engine->executor(), folders, p));
}

Outcome fetch_status(SkillsPtr s, NoParams) { return outcome_of(sv::fetch_status(*s)); }

rt::awaitable<Outcome> stage(SkillsPtr s, pp::SkillsStageParams p) {
  return on_pool(std::move(s), [p = std::move(p)](::qz::skills::Skills& s) { return sv::stage(s, p); });
}

rt::awaitable<Outcome> adopt(SkillsPtr s, pp::SkillsAdoptParams p) {
  return on_pool(std::move(s), [p = std::move(p)](::qz::skills::Skills& s) { return sv::adopt(s, p); });
}

rt::awaitable<Outcome> export_skill(SkillsPtr s, pp::SkillsExportParams p) {
  return on_pool(std::move(s), [p = std::move(p)](::qz::skills::Skills& s) { return sv::export_skill(s, p); });
}

rt::awaitable<Outcome> commit(SkillsPtr s, pp::SkillsCommitParams p) {
  return on_pool(std::move(s), [p = std::move(p)](::qz::skills::Skills& s) { return sv::commit(s, p); });
}

rt::awaitable<Outcome> remove(SkillsPtr s, pp::SkillsRemoveParams p) {
  return on_pool(std::move(s), [p = std::move(p)](::qz::skills::Skills& s) { return sv::remove(s, p); });
}

rt::awaitable<Outcome> install(SkillsPtr s, pp::SkillsInstallParams p) {
  return on_pool(std::move(s), [p = std::move(p)](::qz::skills::Skills& s) { return sv::install(s, p); });
}

rt::awaitable<Outcome> mcp_list(SkillsPtr s, NoParams) {
  return on_pool(std::move(s), [](::qz::skills::Skills& s) { return sv::mcp_list(s); });
}

rt::awaitable<Outcome> mcp_add(SkillsPtr s, pp::SkillsMcpAddParams p) {
  return on_pool(std::move(s), [p = std::move(p)](::qz::skills::Skills& s) { return sv::mcp_add(s, p); });
}

rt::awaitable<Outcome> mcp_link(SkillsPtr s, pp::SkillsMcpLinkParams p) {
  return on_pool(std::move(s), [p = std::move(p)](::qz::skills::Skills& s) { return sv::mcp_link(s, p); });
}

rt::awaitable<Outcome> mcp_remove(SkillsPtr s, pp::SkillsMcpRemoveParams p) {
  return on_pool(std::move(s), [p = std::move(p)](::qz::skills::Skills& s) { return sv::mcp_remove(s, p); });
}

}  // namespace qz::rpc::skills
