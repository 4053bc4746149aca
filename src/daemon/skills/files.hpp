#pragma once
// Skill folders: reading one whole within its limits (links never followed inside it), writing a file set,
// the relative-path rule, the content hash and the name and description of its SKILL.md front matter.
// All calls block (files); none takes the skills lock.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace qz::skills {

inline constexpr std::size_t kMaxFiles = 1000;
inline constexpr std::uint64_t kMaxBytes = 8ull * 1024 * 1024;

struct LocalFile {
  std::string path;  // "/"-separated, relative to the skill folder
  std::string data;
  bool executable = false;
  bool operator==(const LocalFile&) const = default;
};

// The files sorted by path, or the reason the folder is no skill (a plain message; callers add the code).
using ReadFiles = std::variant<std::vector<LocalFile>, std::string>;
ReadFiles read_files(const std::filesystem::path& folder);
inline const std::string* read_failure(const ReadFiles& r) { return std::get_if<std::string>(&r); }

std::string hash_files(const std::vector<LocalFile>& files);
std::uint64_t total_bytes(const std::vector<LocalFile>& files);

struct FrontMatter {
  std::optional<std::string> name;
  std::string description;
};
FrontMatter front_matter(std::string_view text);
FrontMatter describe(const std::vector<LocalFile>& files);

bool is_symlink(const std::filesystem::path& path);
bool valid_rel_path(std::string_view path);

// Writes each file under `folder`, making parent folders; the first failure ends it with "{path}: {error}".
std::optional<std::string> write_files(const std::filesystem::path& folder, const std::vector<LocalFile>& files);

}  // namespace qz::skills
