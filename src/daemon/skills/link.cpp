/*
 * Works out the skills folders from the harness table and places stored skills in them. link_all
 * runs link for each present target, and link decides by what already lies at the entry: nothing
 * is filled, an own entry is kept or refreshed, a foreign one is reported as a conflict. Ownership
 * is read from the disk alone, through our_link and our_copy. In copy mode copy_in does the file
 * work.
 */
#include "daemon/skills/link.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "adapters/agents/def.hpp"
#include "daemon/skills/files.hpp"
#include "daemon/skills/store.hpp"
#include "support/log.hpp"
#include "support/text.hpp"
#include "sys/fs.hpp"

namespace qz::skills {

namespace fs = std::filesystem;
using protocol::skills::SkillLinkStatus;

namespace {

constexpr std::string_view kLinkLog = "qz::skills";

}  // namespace

std::vector<Target> targets(const fs::path& home) {
  std::vector<Target> out;
  for (const adapters::HarnessDef* row : adapters::agents::table()) {
    if (row->skills_mode == adapters::setup::SkillsMode::off || row->skills_dir.rel.empty()) continue;
    const fs::path dir = row->skills_dir.resolve(home);
    const bool home_exists = is_dir(row->home.resolve(home));
    // Harnesses that share a folder share one Target, and the first row met sets its label and
    // link mode. The pointer is found anew for each row because push_back may move the elements.
    Target* t = nullptr;
    for (auto& existing : out)
      if (same_path(existing.target_dir, dir)) t = &existing;
    if (t == nullptr) {
      out.push_back({dir,
                     display(home, dir),
                     {},
                     false,
                     row->skills_mode == adapters::setup::SkillsMode::copy ? LinkMode::copy : LinkMode::symlink});
      t = &out.back();
    }
    // One existing home among the sharing harnesses is enough to make the target present. An
    // unlisted harness counts for that too but stays out of agent_ids.
    if (home_exists) {
      t->present = true;
      if (row->listed) t->agent_ids.emplace_back(row->id);
    }
  }
  return out;
}

std::optional<fs::path> our_link(const fs::path& path, const fs::path& store) {
  struct stat st;
  // lstat looks at the link itself, so a link whose skill has left the store is still recognised.
  if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return std::nullopt;
  std::error_code ec;
  fs::path content = fs::read_symlink(path, ec);
  if (ec || !starts_with_path(content, store)) return std::nullopt;
  return content;
}

std::optional<std::string> our_copy(const fs::path& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return std::nullopt;
  auto marker = sys::read_file(path / ".quillory-skill");
  if (!marker) return std::nullopt;
  // Trimmed so that a trailing newline doesn't break the comparison with the hash in link. An
  // empty marker still yields a value and so still means ownership.
  return std::string(text::trim(*marker));
}

bool ours(const fs::path& path, const fs::path& store, LinkMode mode) {
  return mode == LinkMode::copy ? our_copy(path).has_value() : our_link(path, store).has_value();
}

std::optional<std::string> copy_in(const fs::path& source, const fs::path& dest, const std::string& hash) {
  // The source is read in full before the destination is touched, so an unreadable skill leaves
  // the old copy as it was.
  auto read = read_files(source);
  if (auto* e = read_failure(read)) return *e;
  const auto& files = std::get<std::vector<LocalFile>>(read);
  const fs::path parent = dest.parent_path();
  if (parent.empty()) return std::string("no parent folder");
  std::string leaf = dest.filename().native();
  if (!text::is_valid_utf8(leaf)) leaf = "skill";
  std::error_code ec;
  fs::create_directories(parent, ec);
  if (ec) return os_message(ec);
  // Built beside the destination because a rename can't cross file systems.
  const fs::path tmp = unique(parent, "." + leaf + ".quillory-new");
  auto fail = [&](std::string why) {
    std::error_code ignored;
    fs::remove_all(tmp, ignored);
    return std::optional<std::string>(std::move(why));
  };
  if (auto e = write_files(tmp, files)) return fail(*e);
  // The marker goes in before the swap; a copy that appeared without it would look foreign to
  // our_copy.
  if (auto w = sys::write_private(tmp / ".quillory-skill", hash); !w.ok()) return fail(w.error().message());
  struct stat st;
  // A rename can't replace a folder that has files in it, so the old entry is moved aside first
  // and moved back if the second rename fails.
  if (::lstat(dest.c_str(), &st) == 0) {
    const fs::path old = unique(parent, "." + leaf + ".quillory-old");
    fs::rename(dest, old, ec);
    if (ec) return fail(os_message(ec));
    fs::rename(tmp, dest, ec);
    if (ec) {
      std::error_code ignored;
      fs::rename(old, dest, ignored);
      return fail(os_message(ec));
    }
    // The new copy is already in place, so a failure to delete the old one doesn't count.
    fs::remove_all(old, ec);
    return std::nullopt;
  }
  fs::rename(tmp, dest, ec);
  if (ec) return fail(os_message(ec));
  return std::nullopt;
}

SkillLinkStatus link(const Target& target, const fs::path& store, const std::string& name, const std::string& hash) {
  const fs::path entry = target.target_dir / name;
  const fs::path source = store / name;
  auto failed = [&](const std::string& why) {
    log::warn(kLinkLog, "placing skill " + name + " in " + target.target_dir.string() + ": " + why);
    return SkillLinkStatus::failed;
  };
  struct stat st;
  if (::lstat(entry.c_str(), &st) != 0) {
    // Only ENOENT means the name is free. With another error the entry may exist, so nothing is
    // created.
    if (errno != ENOENT) return failed(os_message(std::error_code(errno, std::generic_category())));
    if (target.link_mode == LinkMode::copy) {
      if (auto e = copy_in(source, entry, hash)) return failed(*e);
      return SkillLinkStatus::linked;
    }
    std::error_code ec;
    fs::create_directories(target.target_dir, ec);
    if (ec) return failed(os_message(ec));
    fs::create_symlink(source, entry, ec);
    if (ec) return failed(os_message(ec));
    return SkillLinkStatus::linked;
  }
  if (target.link_mode == LinkMode::symlink) {
    auto content = our_link(entry, store);
    if (!content) return SkillLinkStatus::conflict;
    // An own link may point at the wrong skill: entry `a` leading to store/b is removed and made
    // again to lead to store/a.
    if (same_path(*content, source)) return SkillLinkStatus::linked;
    std::error_code ec;
    fs::remove(entry, ec);
    if (!ec) fs::create_symlink(source, entry, ec);
    if (ec) return failed(os_message(ec));
    return SkillLinkStatus::linked;
  }
  auto marker = our_copy(entry);
  if (!marker) return SkillLinkStatus::conflict;
  // Compares the recorded hash, not the files in the copy, so local edits there stay until the
  // stored skill's hash changes.
  if (*marker == hash) return SkillLinkStatus::linked;
  if (auto e = copy_in(source, entry, hash)) return failed(*e);
  return SkillLinkStatus::linked;
}

std::vector<protocol::skills::SkillLink> link_all(const fs::path& store, const std::string& name,
                                                  const std::string& hash, const std::vector<Target>& targets) {
  std::vector<protocol::skills::SkillLink> out;
  for (const auto& t : targets)
    if (t.present) out.push_back({t.label, link(t, store, name, hash)});
  return out;
}

}  // namespace qz::skills
