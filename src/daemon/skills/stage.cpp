// Moving whole skills between machines: staging uploaded files under the skill's name and expected hash,
// committing them when newer than what is here, and exporting a stored skill as one bundle.

#include <sys/stat.h>

#include <chrono>

#include "daemon/skills/ops.hpp"
#include "support/text.hpp"

namespace qz::skills {

namespace fs = std::filesystem;
namespace ps = protocol::skills;

namespace {

constexpr std::size_t kMaxBase64 = 11184812;
// Age, by the folder's own modification time, after which an uncommitted upload is dropped.
constexpr std::chrono::seconds kStagingAge{3600};

// Exactly 64 hex digits. The hash becomes part of a folder name in `staging_dir`, so this also
// keeps separators and dots out of that path.
bool good_hash(std::string_view h) {
  if (h.size() != 64) return false;
  for (char c : h)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
  return true;
}

std::string path_quoted(std::string_view s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c == 0x7f) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

// Best effort: a failed removal must not replace the error or answer the caller is about to give.
// What is left ages out through `sweep_staging`.
void drop_tree(const fs::path& p) {
  std::error_code ignored;
  fs::remove_all(p, ignored);
}

// Runs at the start of each accepted `stage`, with the lock held, so abandoned uploads go without
// a timer. A missing staging folder or an entry that can't be examined is simply passed over.
void sweep_staging(const Skills& s) {
  const fs::path staging = s.root() / "staging";
  std::error_code ec;
  fs::directory_iterator it(staging, ec);
  if (ec) return;
  const auto now = std::chrono::system_clock::now();
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return;
    struct stat st;
    if (::lstat(it->path().c_str(), &st) != 0) continue;
    const auto mtime = std::chrono::system_clock::time_point(std::chrono::seconds(st.st_mtim.tv_sec));
    if (now - mtime > kStagingAge) drop_tree(it->path());
  }
}

}  // namespace

// Only builds the path. The hash has a fixed length, so two different name and hash pairs can't
// run together into the same folder name.
fs::path staging_dir(const Skills& s, const std::string& name, const std::string& hash) {
  return s.root() / "staging" / (name + "-" + hash);
}

// Counts regular files and their bytes through all subfolders. `lstat` keeps symbolic links from
// being followed or counted, and a folder that can't be opened, such as one not yet staged, counts
// as empty.
std::pair<std::uint64_t, std::uint64_t> dir_stats(const fs::path& folder) {
  std::uint64_t count = 0, bytes = 0;
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return {0, 0};
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    struct stat st;
    if (::lstat(it->path().c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      auto [c, b] = dir_stats(it->path());
      count += c;
      bytes += b;
    } else if (S_ISREG(st.st_mode)) {
      ++count;
      bytes += static_cast<std::uint64_t>(st.st_size);
    }
  }
  return {count, bytes};
}

// Adds files to the upload for this name and hash; a large skill may come in several calls. Input
// is checked and decoded before the lock is taken, so a bad request writes nothing and holds up no
// other operation.
void stage(Skills& s, const protocol::params::SkillsStageParams& p) {
  if (!valid_name(p.name) || !good_hash(p.hash)) refuse(kInvalid, "bad skill name or hash");
  const std::string too_many = p.name + " has more than 1000 files";
  const std::string too_big = p.name + " is bigger than the 8 MB limit";
  if (p.files.size() > kMaxFiles) refuse(kInvalid, too_many);
  std::size_t b64 = 0;
  // Sums the encoded lengths first, so an oversized request is refused before any of it is
  // decoded.
  for (const auto& f : p.files) b64 += f.data.size();
  if (b64 >= kMaxBase64) refuse(kInvalid, too_big);
  std::vector<LocalFile> files;
  std::uint64_t decoded = 0;
  for (const auto& f : p.files) {
    if (!valid_rel_path(f.path)) refuse(kInvalid, "bad file path " + path_quoted(f.path));
    auto bytes = text::base64_decode(f.data);
    if (!bytes) refuse(kInvalid, f.path + ": not valid base64 with padding");
    decoded += bytes->size();
    if (decoded > kMaxBytes) refuse(kInvalid, too_big);
    files.push_back({f.path, std::string(bytes->begin(), bytes->end()), f.executable});
  }
  auto held = s.locked();
  // Swept before measuring, so a stale upload under the same name and hash doesn't count against
  // this one.
  sweep_staging(s);
  const fs::path folder = staging_dir(s, p.name, p.hash);
  // The limits hold for the whole upload: with 900 files staged, a call bringing 200 more makes
  // 1100, over the 1000 allowed. The staged part is dropped too, and the sender has to start
  // again.
  auto [count, bytes] = dir_stats(folder);
  if (count + files.size() > kMaxFiles) {
    drop_tree(folder);
    refuse(kInvalid, too_many);
  }
  if (bytes + decoded > kMaxBytes) {
    drop_tree(folder);
    refuse(kInvalid, too_big);
  }
  if (auto e = write_files(folder, files)) refuse(kFailed, *e);
}

// Installs a finished upload if it is newer than what this machine knows. The lock is held from
// loading the manifest to the end, so the version that was compared is the one being replaced.
bool commit(Skills& s, const protocol::params::SkillsCommitParams& p) {
  if (!valid_name(p.name) || !good_hash(p.hash)) refuse(kInvalid, "bad skill name or hash");
  auto held = s.locked();
  const fs::path folder = staging_dir(s, p.name, p.hash);
  Manifest manifest = s.load();
  // A skill known neither as stored nor as removed counts as new. Equal stamps are settled by the
  // larger hash, so machines comparing the same two copies choose the same one; an identical copy
  // isn't newer. Against a removal the stamp must be strictly later: removed at 7, a copy stamped
  // 7 stays out and one stamped 8 goes in.
  bool newer = true;
  if (auto it = manifest.skills.find(p.name); it != manifest.skills.end())
    newer = p.updated_at > it->second.updated_at || (p.updated_at == it->second.updated_at && p.hash > it->second.hash);
  else if (auto t = manifest.removed.find(p.name); t != manifest.removed.end()) newer = t->second < p.updated_at;
  if (!newer) {
    drop_tree(folder);
    return false;
  }
  auto read = read_files(folder);
  if (auto* why = read_failure(read)) refuse(kInvalid, "staged " + p.name + ": " + *why);
  const auto& files = std::get<std::vector<LocalFile>>(read);
  // Catches an incomplete or mixed upload before the store is touched. The folder goes as well,
  // since adding to it could keep the wrong files.
  if (hash_files(files) != p.hash) {
    drop_tree(folder);
    refuse(kInvalid, "the staged files of " + p.name + " don't match its hash; sync again");
  }
  try {
    install_locked(s, manifest, p.name, files, p.updated_at, p.source);
  } catch (const Refused&) {
    drop_tree(folder);
    throw;
  }
  drop_tree(folder);
  return true;
}

// The hash is computed from the files as read now, not taken from the manifest, so it describes
// exactly the content sent. The time and source do come from the manifest entry.
ps::SkillBundle export_skill(Skills& s, const std::string& name) {
  auto held = s.locked();
  Manifest manifest = s.load();
  auto it = manifest.skills.find(name);
  if (it == manifest.skills.end()) refuse(kInvalid, ps::no_skill_named(name));
  auto read = read_files(s.store_dir() / name);
  if (auto* why = read_failure(read)) refuse(kFailed, name + ": " + *why);
  const auto& files = std::get<std::vector<LocalFile>>(read);
  ps::SkillBundle b{name, hash_files(files), it->second.updated_at, it->second.source, {}};
  for (const auto& f : files) b.files.push_back({f.path, text::base64_encode(f.data), f.executable});
  return b;
}

}  // namespace qz::skills
