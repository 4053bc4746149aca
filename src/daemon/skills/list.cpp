// Listing: the managed skills with their placements (repairing stale entries and hashes on the way), the
// unmanaged skills in the targets and the skills harnesses keep in folders of their own.

#include <algorithm>
#include <map>

#include "adapters/agents/def.hpp"
#include "core/paths.hpp"
#include "daemon/skills/ops.hpp"
#include "support/text.hpp"
#include "sys/fs.hpp"

namespace qz::skills {

namespace fs = std::filesystem;
namespace ps = protocol::skills;

namespace {

// The names of a folder's entries that may be skills.
std::vector<std::string> skill_names(const fs::path& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  // A folder that can't be opened gives no names; an error midway gives those read so far.
  if (ec) return out;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::string name = it->path().filename().native();
    if (text::is_valid_utf8(name) && valid_name(name)) out.push_back(std::move(name));
  }
  return out;
}

// Decides whether an entry is shown as a skill: without a readable SKILL.md in valid UTF-8 the
// callers skip it.
std::optional<std::string> skill_md(const fs::path& folder) {
  auto t = sys::read_file(folder / "SKILL.md");
  if (!t || !text::is_valid_utf8(*t)) return std::nullopt;
  return std::move(*t);
}

ps::AgentSkillSource source_of(adapters::setup::OwnSkills::From f) {
  switch (f) {
    case adapters::setup::OwnSkills::From::built_in: return ps::AgentSkillSource::built_in;
    case adapters::setup::OwnSkills::From::plugin: return ps::AgentSkillSource::plugin;
    default: return ps::AgentSkillSource::folder;
  }
}

}  // namespace

// Asks the harnesses that are listed, have skills switched on and have a home folder. The returned
// folders may be missing or repeated; list_locked deals with both.
std::vector<OwnFolder> own_folders(const fs::path& home) {
  std::vector<OwnFolder> out;
  for (const adapters::HarnessDef* row : adapters::agents::table()) {
    if (!row->listed || row->skills_mode == adapters::setup::SkillsMode::off) continue;
    if (!is_dir(row->home.resolve(home))) continue;
    for (auto& own : row->own_skills(home)) out.push_back({std::string(row->id), own.dir, own.from, own.plugin});
  }
  return out;
}

// The caller holds the skills lock, since this may rewrite both the manifest and the entries in
// the targets.
ps::SkillsList list_locked(Skills& s) {
  const fs::path h = home();
  const fs::path store = s.store_dir();
  Manifest manifest = s.load();
  const auto tgts = targets(h);
  ps::SkillsList out;
  bool changed = false;
  for (auto& [name, entry] : manifest.skills) {
    auto read = read_files(store / name);
    // A skill that can't be read keeps its manifest values, is still listed and still goes through
    // link_all.
    if (!read_failure(read)) {
      const auto& files = std::get<std::vector<LocalFile>>(read);
      std::string hash = hash_files(files);
      // The files in the store were changed outside the manifest. updated_at moves only in this
      // case, so listing an unchanged skill doesn't make it look newer.
      if (hash != entry.hash) {
        entry.hash = std::move(hash);
        entry.updated_at = core::now_ms();
        entry.description = describe(files).description;
        entry.files = static_cast<std::uint32_t>(files.size());
        entry.bytes = total_bytes(files);
        changed = true;
      }
    }
    // Must follow the hash refresh: a copy marked with the old hash now differs from entry.hash
    // and is replaced in this same pass.
    auto links = link_all(store, name, entry.hash, tgts);
    out.skills.push_back({name, entry.description, entry.hash, entry.updated_at, entry.source, entry.files, entry.bytes,
                          std::move(links)});
  }
  if (changed) s.save(manifest);

  for (const auto& t : tgts) {
    if (!is_dir(t.target_dir)) continue;
    std::vector<ps::UnmanagedSkill> found;
    for (const auto& name : skill_names(t.target_dir)) {
      const fs::path path = t.target_dir / name;
      // Judged by the target's own mode, so in a copy target a symbolic link into the store is not
      // ours and shows up as unmanaged if it has a SKILL.md.
      if (ours(path, store, t.link_mode)) continue;
      auto md = skill_md(path);
      if (!md) continue;
      found.push_back({name, front_matter(*md).description, t.label});
    }
    // Sorted within one target, so the full list stays grouped in target order.
    std::stable_sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
    for (auto& f : found) out.unmanaged.push_back(std::move(f));
  }
  for (const auto& [name, at] : manifest.removed) out.removed.push_back({name, at});
  for (const auto& t : tgts) out.targets.push_back({t.label, t.agent_ids});

  std::vector<ps::AgentSkill> agent_skills;
  for (const auto& own : own_folders(h)) {
    // Folders that are also targets were covered above; going on would list their skills a second
    // time.
    if (std::any_of(tgts.begin(), tgts.end(), [&](const Target& t) { return same_path(t.target_dir, own.dir); }))
      continue;
    if (!is_dir(own.dir)) continue;
    const std::string shown = display(h, own.dir);
    for (const auto& name : skill_names(own.dir)) {
      const fs::path path = own.dir / name;
      if (our_link(path, store)) continue;
      auto md = skill_md(path);
      if (!md) continue;
      // Two harnesses may name the same folder. The skill then stays one entry that gains the
      // second agent, while source and plugin remain those of the first harness. The inner search
      // keeps an agent from appearing twice when it names the folder twice.
      auto it = std::find_if(agent_skills.begin(), agent_skills.end(),
                             [&](const ps::AgentSkill& s) { return s.dir == shown && s.name == name; });
      if (it != agent_skills.end()) {
        if (std::find(it->agents.begin(), it->agents.end(), own.agent) == it->agents.end())
          it->agents.push_back(own.agent);
        continue;
      }
      ps::AgentSkill s{name, front_matter(*md).description, {own.agent}, source_of(own.from), std::nullopt, shown};
      if (own.from == adapters::setup::OwnSkills::From::plugin) s.plugin = own.plugin;
      agent_skills.push_back(std::move(s));
    }
  }
  // The folder breaks ties, so skills of the same name from different folders stand next to each
  // other in a fixed order.
  std::stable_sort(agent_skills.begin(), agent_skills.end(),
                   [](const auto& a, const auto& b) { return a.name != b.name ? a.name < b.name : a.dir < b.dir; });
  out.agent_skills = std::move(agent_skills);
  return out;
}

}  // namespace qz::skills
