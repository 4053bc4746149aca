// Installing into the store (the one way files enter it), adopting a harness's folder, removing a skill
// everywhere with a tombstone, and installing the picked candidates of a finished fetch.

#include <sys/stat.h>

#include "core/paths.hpp"
#include "daemon/skills/jobs.hpp"
#include "daemon/skills/ops.hpp"
#include "support/log.hpp"

namespace qz::skills {

namespace fs = std::filesystem;
namespace ps = protocol::skills;

namespace {

constexpr std::string_view kInstallLog = "qz::skills";

// lstat also sees a link whose target is gone, which would still be in the way of a rename.
bool exists_here(const fs::path& p) {
  struct stat st;
  return ::lstat(p.c_str(), &st) == 0;
}

void remove_tree(const fs::path& p) {
  std::error_code ignored;
  fs::remove_all(p, ignored);
}

}  // namespace

// The caller holds the skills lock and passes the manifest it loaded under it, because the whole
// manifest is written back here. The files are first written to a temporary folder and then
// renamed into place, so a failed write leaves the installed skill as it was. The temporary
// folders lie under the skills root because a rename works only within one filesystem.
void install_locked(Skills& s, Manifest& manifest, const std::string& name, const std::vector<LocalFile>& files,
                    std::uint64_t updated_at, const std::optional<std::string>& source) {
  const fs::path store = s.store_dir();
  const fs::path tmp = unique(s.root(), ".new-" + name);
  if (auto e = write_files(tmp, files)) {
    remove_tree(tmp);
    refuse(kFailed, *e);
  }
  const fs::path dest = store / name;
  const fs::path old = unique(s.root(), ".old-" + name);
  bool moved = false;
  std::error_code ec;
  if (exists_here(dest)) {
    // A rename can't replace a directory that has files in it, so the present version is moved
    // aside first.
    fs::rename(dest, old, ec);
    if (ec) {
      remove_tree(tmp);
      io_fail(dest, ec);
    }
    moved = true;
  }
  fs::rename(tmp, dest, ec);
  if (ec) {
    std::error_code ignored;
    // Brings the previous version back. The manifest hasn't been touched yet, so it still
    // describes what is in the store.
    if (moved) fs::rename(old, dest, ignored);
    remove_tree(tmp);
    io_fail(dest, ec);
  }
  if (moved) remove_tree(old);

  Entry entry;
  entry.hash = hash_files(files);
  entry.updated_at = updated_at;
  entry.source = source;
  entry.description = describe(files).description;
  entry.files = static_cast<std::uint32_t>(files.size());
  entry.bytes = total_bytes(files);
  const std::string hash = entry.hash;
  manifest.skills[name] = std::move(entry);
  // A name is either installed or removed; installing it again clears its tombstone.
  manifest.removed.erase(name);
  // Saved before linking, and the link results are ignored: the skill counts as installed even if
  // an agent folder couldn't be linked.
  s.save(manifest);
  const fs::path h = home();
  (void)link_all(store, name, hash, targets(h));
}

// Entries that our_copy or our_link don't recognise are left alone. A copy is a whole folder and
// needs remove_all, while remove on a link deletes the link and not what it points to. A failure
// is logged and the other targets still get their turn.
void unlink_all(const fs::path& store, const std::string& name, const std::vector<Target>& tgts) {
  for (const auto& t : tgts) {
    const fs::path entry = t.target_dir / name;
    std::error_code ec;
    if (t.link_mode == LinkMode::copy) {
      if (!our_copy(entry)) continue;
      fs::remove_all(entry, ec);
    } else {
      if (!our_link(entry, store)) continue;
      fs::remove(entry, ec);
    }
    if (ec) log::warn(kInstallLog, "removing skill " + name + " from " + t.target_dir.string() + ": " + os_message(ec));
  }
}

ps::SkillsList adopt(Skills& s, const std::string& name, const std::string& dir) {
  if (!valid_name(name)) refuse(kInvalid, "bad skill name");
  auto held = s.locked();
  const fs::path h = home();
  const fs::path store = s.store_dir();
  Manifest manifest = s.load();
  if (manifest.skills.count(name))
    refuse(kInvalid, "Quillory already manages a skill named " + name + "; remove one of them first");
  const auto tgts = targets(h);
  std::optional<fs::path> source;
  // `dir` is compared with the target labels first, and only if none matches with the displayed
  // paths of the agents' own folders.
  for (const auto& t : tgts)
    if (t.label == dir) {
      if (ours(t.target_dir / name, store, t.link_mode)) refuse(kInvalid, name + " is already managed");
      source = t.target_dir / name;
      break;
    }
  if (!source)
    for (const auto& own : own_folders(h))
      if (own.from == adapters::setup::OwnSkills::From::folder && display(h, own.dir) == dir) {
        source = own.dir / name;
        break;
      }
  if (!source) refuse(kInvalid, dir + " isn't an agent skills folder here");
  if (our_link(*source, store)) refuse(kInvalid, name + " is already managed");
  // Read and hashed before anything is moved, so an unusable folder is refused with everything
  // still in place.
  auto read = read_files(*source);
  if (auto* why = read_failure(read)) refuse(kInvalid, name + ": " + *why);
  const auto files = std::get<std::vector<LocalFile>>(std::move(read));
  const std::string hash = hash_files(files);

  const fs::path adopted = s.root() / "adopted";
  std::error_code ec;
  fs::create_directories(adopted, ec);
  if (ec) io_fail(adopted, ec);
  // Other targets holding the same content under this name are moved away too, so that their
  // places are free for linking. A folder with different content has another hash and stays where
  // it is.
  std::vector<fs::path> to_move{*source};
  for (const auto& t : tgts) {
    const fs::path cand = t.target_dir / name;
    if (same_path(cand, *source) || ours(cand, store, t.link_mode)) continue;
    auto other = read_files(cand);
    if (read_failure(other)) continue;
    if (hash_files(std::get<std::vector<LocalFile>>(other)) == hash) to_move.push_back(cand);
  }
  std::vector<std::pair<fs::path, fs::path>> moved;
  // Undoes the moves made so far, after a later move fails or install_locked refuses. On success
  // the moved originals stay in "adopted".
  auto put_back = [&] {
    for (const auto& [from, to] : moved) {
      std::error_code ignored;
      fs::rename(to, from, ignored);
    }
  };
  for (const auto& from : to_move) {
    const fs::path to = unique(adopted, name);
    fs::rename(from, to, ec);
    if (ec) {
      put_back();
      io_fail(from, ec);
    }
    moved.emplace_back(from, to);
  }
  try {
    install_locked(s, manifest, name, files, core::now_ms(), "adopted from " + dir + "/" + name);
  } catch (const Refused&) {
    put_back();
    throw;
  }
  return list_locked(s);
}

bool remove(Skills& s, const std::string& name, std::optional<std::uint64_t> deleted_at) {
  if (!valid_name(name)) refuse(kInvalid, "bad skill name");
  auto held = s.locked();
  const std::uint64_t when = deleted_at.value_or(core::now_ms());
  Manifest manifest = s.load();
  // A removal stamped 100 against an update at 200 changes nothing and returns false. With equal
  // times the removal goes ahead.
  if (auto it = manifest.skills.find(name); it != manifest.skills.end() && when < it->second.updated_at) return false;
  const fs::path store = s.store_dir();
  const fs::path h = home();
  // Links go before the store folder does, so none is left pointing at nothing if deleting the
  // folder fails.
  unlink_all(store, name, targets(h));
  const fs::path folder = store / name;
  if (exists_here(folder)) {
    std::error_code ec;
    fs::remove_all(folder, ec);
    if (ec) io_fail(folder, ec);
  }
  manifest.skills.erase(name);
  // A new entry starts at 0, and max keeps the later time if a tombstone exists. One is written
  // even for a name that wasn't installed.
  auto& tomb = manifest.removed[name];
  tomb = std::max(tomb, when);
  s.save(manifest);
  return true;
}

ps::SkillsList install(Skills& s, const std::string& job_id, const std::vector<std::string>& paths) {
  auto job = s.jobs()->lookup(job_id);
  if (!job) refuse(kInvalid, "that fetch is gone; fetch the source again");
  if (!job->root || job->shown.state != ps::SkillFetchState::succeeded) refuse(kInvalid, "that fetch hasn't finished");
  if (paths.empty()) refuse(kInvalid, "pick at least one skill");
  auto held = s.locked();
  Manifest manifest = s.load();
  const fs::path& top = *job->root;
  // Each pick is installed and saved by itself, so a refusal at the third leaves the first two
  // installed.
  for (const auto& path : paths) {
    auto c = std::find_if(job->shown.found.begin(), job->shown.found.end(),
                          [&](const ps::SkillCandidate& x) { return x.path == path; });
    if (c == job->shown.found.end()) refuse(kInvalid, path + " wasn't found in that source");
    if (c->problem) refuse(kInvalid, c->name + ": " + *c->problem);
    const fs::path folder = path.empty() ? top : top / path;
    std::error_code ec;
    // The source may have changed since the scan, above all a local folder used in place, so the
    // location is checked again and the files are read afresh. `top` was resolved when the fetch
    // ran, which the prefix test needs.
    const fs::path canon = fs::canonical(folder, ec);
    if (ec || !starts_with_path(canon, top) || (!path.empty() && skills::is_symlink(folder)))
      refuse(kInvalid, c->name + ": not a folder of that source");
    auto read = read_files(folder);
    if (auto* why = read_failure(read)) refuse(kFailed, c->name + ": " + *why);
    const std::string source = path.empty() ? job->shown.source : job->shown.source + " · " + path;
    install_locked(s, manifest, c->name, std::get<std::vector<LocalFile>>(read), core::now_ms(), source);
  }
  return list_locked(s);
}

}  // namespace qz::skills
