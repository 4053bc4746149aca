#include "daemon/skills/service.hpp"

#include "daemon/engine/engine.hpp"
#include "daemon/skills/fetch.hpp"
#include "daemon/skills/jobs.hpp"
#include "daemon/skills/mcp.hpp"
#include "daemon/skills/ops.hpp"
#include "support/json/json.hpp"

namespace qz::skills::service {

namespace ps = protocol::skills;

namespace {

json::Value applied(bool yes) { return json::to_tree(ps::SkillsAppliedAnswer{yes}); }

}  // namespace

Answer list() {
  return guarded([] {
    ps::SkillsList l;
    {
      auto held = locked();
      l = list_locked();
    }
    return json::to_tree(l);
  });
}

Answer fetch(engine::Engine& engine, const protocol::params::SkillsFetchParams& p) {
  std::vector<std::filesystem::path> folders;
  for (auto& f : engine.workspaces().paths()) folders.emplace_back(std::move(f));
  return skills::fetch(engine.executor(), p.source, folders);
}

Answer fetch_status() { return json::to_tree(jobs::status()); }

Answer stage(const protocol::params::SkillsStageParams& p) {
  return guarded([&] {
    skills::stage(p);
    return json::to_tree(ps::SkillsStagedAnswer{});
  });
}

Answer adopt(const protocol::params::SkillsAdoptParams& p) {
  return guarded([&] { return json::to_tree(skills::adopt(p.name, p.dir)); });
}

Answer export_skill(const protocol::params::SkillsExportParams& p) {
  return guarded([&] { return json::to_tree(skills::export_skill(p.name)); });
}

Answer commit(const protocol::params::SkillsCommitParams& p) {
  return guarded([&] { return applied(skills::commit(p)); });
}

Answer remove(const protocol::params::SkillsRemoveParams& p) {
  return guarded([&] { return applied(skills::remove(p.name, p.deleted_at)); });
}

Answer install(const protocol::params::SkillsInstallParams& p) {
  return guarded([&] { return json::to_tree(skills::install(p.job_id, p.paths)); });
}

Answer mcp_list() {
  return guarded([] { return json::to_tree(skills::mcp_list()); });
}

Answer mcp_add(const protocol::params::SkillsMcpAddParams& p) {
  return guarded([&] { return json::to_tree(skills::mcp_add(p)); });
}

Answer mcp_link(const protocol::params::SkillsMcpLinkParams& p) {
  return guarded([&] { return json::to_tree(skills::mcp_link(p)); });
}

Answer mcp_remove(const protocol::params::SkillsMcpRemoveParams& p) {
  return guarded([&] { return applied(skills::mcp_remove(p)); });
}

}  // namespace qz::skills::service
