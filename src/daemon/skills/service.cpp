#include "daemon/skills/service.hpp"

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

Answer list(Skills& s) {
  return guarded([&] {
    ps::SkillsList l;
    {
      auto held = s.locked();
      l = list_locked(s);
    }
    return json::to_tree(l);
  });
}

Answer fetch(Skills& s, const rt::Executor& ex, const std::vector<std::filesystem::path>& folders,
             const protocol::params::SkillsFetchParams& p) {
  return skills::fetch(s, ex, p.source, folders);
}

Answer fetch_status(Skills& s) { return json::to_tree(s.jobs()->status()); }

Answer stage(Skills& s, const protocol::params::SkillsStageParams& p) {
  return guarded([&] {
    skills::stage(s, p);
    return json::to_tree(ps::SkillsStagedAnswer{});
  });
}

Answer adopt(Skills& s, const protocol::params::SkillsAdoptParams& p) {
  return guarded([&] { return json::to_tree(skills::adopt(s, p.name, p.dir)); });
}

Answer export_skill(Skills& s, const protocol::params::SkillsExportParams& p) {
  return guarded([&] { return json::to_tree(skills::export_skill(s, p.name)); });
}

Answer commit(Skills& s, const protocol::params::SkillsCommitParams& p) {
  return guarded([&] { return applied(skills::commit(s, p)); });
}

Answer remove(Skills& s, const protocol::params::SkillsRemoveParams& p) {
  return guarded([&] { return applied(skills::remove(s, p.name, p.deleted_at)); });
}

Answer install(Skills& s, const protocol::params::SkillsInstallParams& p) {
  return guarded([&] { return json::to_tree(skills::install(s, p.job_id, p.paths)); });
}

Answer mcp_list(Skills& s) {
  return guarded([&] { return json::to_tree(skills::mcp_list(s)); });
}

Answer mcp_add(Skills& s, const protocol::params::SkillsMcpAddParams& p) {
  return guarded([&] { return json::to_tree(skills::mcp_add(s, p)); });
}

Answer mcp_link(Skills& s, const protocol::params::SkillsMcpLinkParams& p) {
  return guarded([&] { return json::to_tree(skills::mcp_link(s, p)); });
}

Answer mcp_remove(Skills& s, const protocol::params::SkillsMcpRemoveParams& p) {
  return guarded([&] { return applied(skills::mcp_remove(s, p)); });
}

}  // namespace qz::skills::service
