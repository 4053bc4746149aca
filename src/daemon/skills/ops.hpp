/*
 * Names the steps that bring a skill into the store, list it and take it out again. A skill from
 * another machine arrives through one or more `stage` calls that fill the folder `staging_dir`
 * names; `commit` then checks that folder and hands its files to `install_locked`, while
 * `export_skill` turns a stored skill into one bundle. Staging and committing meet only through
 * the name and hash, so both calls must be given the same pair.
 */
#pragma once
// The skills operations inside the area: each throws `Refused` (store.hpp) for its RPC error. Functions
// named `_locked` expect the caller to hold the skills lock; the others take it themselves.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "adapters/setup/home.hpp"
#include "core/settings/skill_store_files.hpp"
#include "daemon/skills/files.hpp"
#include "daemon/skills/link.hpp"
#include "daemon/skills/store.hpp"
#include "protocol/params/harness_skills.hpp"
#include "protocol/skills.hpp"

namespace qz::skills {

struct OwnFolder {
  std::string agent;
  std::filesystem::path dir;
  adapters::setup::OwnSkills::From from = adapters::setup::OwnSkills::From::folder;
  std::string plugin;
};
std::vector<OwnFolder> own_folders(const std::filesystem::path& home);

// Calling this without the lock races with other store operations; the mutex isn't recursive, so a
// caller must not lock twice either.
protocol::skills::SkillsList list_locked(Skills& s);

void install_locked(Skills& s, Manifest& manifest, const std::string& name, const std::vector<LocalFile>& files,
                    std::uint64_t updated_at, const std::optional<std::string>& source);
void unlink_all(const std::filesystem::path& store, const std::string& name, const std::vector<Target>& targets);
protocol::skills::SkillsList adopt(Skills& s, const std::string& name, const std::string& dir);
bool remove(Skills& s, const std::string& name, std::optional<std::uint64_t> deleted_at);
protocol::skills::SkillsList install(Skills& s, const std::string& job_id, const std::vector<std::string>& paths);

std::filesystem::path staging_dir(const Skills& s, const std::string& name, const std::string& hash);
std::pair<std::uint64_t, std::uint64_t> dir_stats(const std::filesystem::path& folder);
void stage(Skills& s, const protocol::params::SkillsStageParams& p);
// False is no error: the copy or removal already recorded here wins, and nothing was installed.
bool commit(Skills& s, const protocol::params::SkillsCommitParams& p);
protocol::skills::SkillBundle export_skill(Skills& s, const std::string& name);

}  // namespace qz::skills
