#pragma once
// The harnesses' skills folders (targets) and the daemon's entries in them: a symbolic link into the store,
// or a copy carrying the ownership marker. A foreign entry of the same name is a conflict, never replaced.
// Callers hold the skills lock; every call blocks (files).

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "protocol/skills.hpp"

namespace qz::skills {

enum class LinkMode { symlink, copy };

struct Target {
  std::filesystem::path target_dir;
  std::string label;
  std::vector<std::string> agent_ids;  // listed harnesses whose home folder exists
  bool present = false;
  LinkMode link_mode = LinkMode::symlink;
};

std::vector<Target> targets(const std::filesystem::path& home);

protocol::skills::SkillLinkStatus link(const Target& target, const std::filesystem::path& store,
                                       const std::string& name, const std::string& hash);
std::vector<protocol::skills::SkillLink> link_all(const std::filesystem::path& store, const std::string& name,
                                                  const std::string& hash, const std::vector<Target>& targets);

std::optional<std::filesystem::path> our_link(const std::filesystem::path& path, const std::filesystem::path& store);
std::optional<std::string> our_copy(const std::filesystem::path& path);
bool ours(const std::filesystem::path& path, const std::filesystem::path& store, LinkMode mode);

// Makes `dest` a marked copy of the skill folder `source`, swapped in by rename; the error text otherwise.
std::optional<std::string> copy_in(const std::filesystem::path& source, const std::filesystem::path& dest,
                                   const std::string& hash);

}  // namespace qz::skills
