/*
 * Turns the skills operations, which throw on failure, into calls that answer a `Result`. Except
 * for the two fetch calls, each body runs inside `guarded`, which catches `Refused` and answers
 * with its error; other exception types pass through. `list` takes the skills lock here because
 * `list_locked` expects it held, while the other guarded calls leave locking to the operation they
 * call.
 */
#include "daemon/skills/service.hpp"

#include "daemon/skills/fetch.hpp"
#include "daemon/skills/jobs.hpp"
#include "daemon/skills/mcp.hpp"
#include "daemon/skills/ops.hpp"

namespace qz::skills::service {

namespace ps = protocol::skills;

namespace {

// Wraps the yes or no of `commit`, `remove` and `mcp_remove`. A no is still a successful answer:
// committing a copy stamped 5 over a stored one stamped 9 gives false, not an error.
ps::SkillsAppliedAnswer applied(bool yes) { return ps::SkillsAppliedAnswer{yes}; }

}  // namespace

Result<ps::SkillsList> list(Skills& s) {
  return guarded([&] {
    // `held` lives until the lambda returns, so the whole list is built under the lock.
    auto held = s.locked();
    return list_locked(s);
  });
}

Result<ps::SkillsFetchAnswer> fetch(Skills& s, const rt::Executor& ex,
                                    const std::vector<std::filesystem::path>& folders,
                                    const protocol::params::SkillsFetchParams& p) {
  // Not wrapped in `guarded`: `skills::fetch` already answers a `Result`, and a `Refused` thrown
  // from it would reach the caller.
  return skills::fetch(s, ex, p.source, folders);
}

Result<ps::SkillsFetchStatusAnswer> fetch_status(Skills& s) { return s.jobs()->status(); }

Result<ps::SkillsStagedAnswer> stage(Skills& s, const protocol::params::SkillsStageParams& p) {
  return guarded([&] {
    // Answers nothing itself; a refusal skips the return below, so the empty record means the
    // files were written.
    skills::stage(s, p);
    return ps::SkillsStagedAnswer{};
  });
}

Result<ps::SkillsList> adopt(Skills& s, const protocol::params::SkillsAdoptParams& p) {
  return guarded([&] { return skills::adopt(s, p.name, p.dir); });
}

Result<ps::SkillBundle> export_skill(Skills& s, const protocol::params::SkillsExportParams& p) {
  return guarded([&] { return skills::export_skill(s, p.name); });
}

Result<ps::SkillsAppliedAnswer> commit(Skills& s, const protocol::params::SkillsCommitParams& p) {
  return guarded([&] { return applied(skills::commit(s, p)); });
}

Result<ps::SkillsAppliedAnswer> remove(Skills& s, const protocol::params::SkillsRemoveParams& p) {
  return guarded([&] { return applied(skills::remove(s, p.name, p.deleted_at)); });
}

Result<ps::SkillsList> install(Skills& s, const protocol::params::SkillsInstallParams& p) {
  return guarded([&] { return skills::install(s, p.job_id, p.paths); });
}

Result<ps::McpList> mcp_list(Skills& s) {
  return guarded([&] { return skills::mcp_list(s); });
}

Result<ps::McpList> mcp_add(Skills& s, const protocol::params::SkillsMcpAddParams& p) {
  return guarded([&] { return skills::mcp_add(s, p); });
}

Result<ps::McpList> mcp_link(Skills& s, const protocol::params::SkillsMcpLinkParams& p) {
  return guarded([&] { return skills::mcp_link(s, p); });
}

Result<ps::SkillsAppliedAnswer> mcp_remove(Skills& s, const protocol::params::SkillsMcpRemoveParams& p) {
  return guarded([&] { return applied(skills::mcp_remove(s, p)); });
}

}  // namespace qz::skills::service
