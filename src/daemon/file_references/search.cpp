/*
 * Finds files under a directory by a fuzzy query. search_now resolves the root, takes its file
 * list from the cache or builds a new one, and has ranked_files pick the best matches. The list
 * comes from git when the root is in a work tree, and from a bounded directory walk when it is not
 * or git fails. Lists are immutable and shared, so ranking needs no lock. search_with runs
 * search_now on the blocking pool under a single permit, which makes such searches on the same
 * state run one after the other.
 */
#include "daemon/file_references/search.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <queue>
#include <tuple>
#include <unordered_map>

#include "daemon/file_references/references.hpp"
#include "support/log.hpp"
#include "support/rt/rt.hpp"
#include "support/text.hpp"
#include "sys/fd.hpp"
#include "sys/run.hpp"
#include "sys/spawn.hpp"

namespace qz::file_references {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kLogTarget = "qz::file_references";
constexpr std::size_t kReadChunk = 8 * 1024;

// Git run in `dir` with file-system monitoring and hooks off, then `args`.
std::vector<std::string> git_args(const fs::path& dir, std::initializer_list<std::string_view> args) {
  // Git takes these options before the subcommand, and -c settings outrank the repository's own
  // configuration.
  std::vector<std::string> out{"-C", dir.native(), "-c", "core.fsmonitor=false", "-c", "core.hooksPath=/dev/null"};
  for (auto a : args) out.emplace_back(a);
  return out;
}

// Every component a plain name: no "", "." or "..".
bool plain_components(std::string_view rel) {
  // Refuses "", "a//b" and "a/" too, since each has an empty part.
  std::size_t start = 0;
  for (;;) {
    auto slash = rel.find('/', start);
    auto part = rel.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (part.empty() || part == "." || part == "..") return false;
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
}

// The lower case of a two-byte character (Latin-1, Latin Extended-A, Greek, Cyrillic), whose lower case
// is two bytes too; anything else is left as it is.
char32_t lower_two_byte(char32_t c) {
  // Upper and lower case lie 0x20 apart here: 0xC9 becomes 0xE9. The multiplication sign 0xD7 and
  // the unassigned 0x3A2 sit inside the ranges but have no lower case.
  if ((c >= 0xC0 && c <= 0xDE && c != 0xD7) || (c >= 0x391 && c <= 0x3AB && c != 0x3A2) || (c >= 0x410 && c <= 0x42F))
    return c + 0x20;
  if (c >= 0x400 && c <= 0x40F) return c + 0x50;
  if (c == 0x386) return 0x3AC;
  if (c >= 0x388 && c <= 0x38A) return c + 0x25;
  if (c == 0x38C) return 0x3CC;
  if (c == 0x38E || c == 0x38F) return c + 0x3F;
  if (c == 0x178) return 0xFF;
  // In these ranges the capital is even and its small letter follows: 0x100 becomes 0x101. 0x130
  // is left out because its lower case starts with a one-byte "i", which would change the length.
  bool even_pairs = (c >= 0x100 && c <= 0x137 && c != 0x130) || (c >= 0x14A && c <= 0x177) ||
                    (c >= 0x460 && c <= 0x481) || (c >= 0x48A && c <= 0x4BF);
  if (even_pairs && c % 2 == 0) return c + 1;
  // Here the pairs start on odd numbers: 0x139 becomes 0x13A.
  bool odd_pairs = (c >= 0x139 && c <= 0x148) || (c >= 0x179 && c <= 0x17E);
  if (odd_pairs && c % 2 == 1) return c + 1;
  return c;
}

// Lower case in place, keeping every character's byte length (so byte scores stay comparable).
void lower_in_place(std::string& s) {
  for (std::size_t i = 0; i < s.size();) {
    auto b0 = static_cast<unsigned char>(s[i]);
    if (b0 < 0x80) {
      if (b0 >= 'A' && b0 <= 'Z') s[i] = static_cast<char>(b0 - 'A' + 'a');
      ++i;
      continue;
    }
    std::size_t len = text::utf8_sequence_at(s, i);
    if (len == 2) {
      // Bytes C3 89 decode to 0xC9, become 0xE9 and are written back as C3 A9. Each result of
      // lower_two_byte still needs two bytes, so the neighbouring bytes stay untouched.
      char32_t c = (char32_t(b0 & 0x1F) << 6) | (static_cast<unsigned char>(s[i + 1]) & 0x3F);
      char32_t l = lower_two_byte(c);
      s[i] = static_cast<char>(0xC0 | (l >> 6));
      s[i + 1] = static_cast<char>(0x80 | (l & 0x3F));
    }
    // Three- and four-byte characters are stepped over unchanged; an invalid byte is passed alone
    // so the loop moves on.
    i += len == 0 ? 1 : len;
  }
}

std::string lower_copy(std::string_view s) {
  std::string out(s);
  lower_in_place(out);
  return out;
}

// Reads the character at `i` and moves `i` past it; `i` must be below the size. An invalid byte
// counts as length 1, otherwise the callers' loops would not advance. Its value starts at
// 0x110000, just above the last Unicode scalar.
char32_t next_scalar(std::string_view s, std::size_t& i) {
  std::size_t len = text::utf8_sequence_at(s, i);
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[i + k]); };
  char32_t c;
  switch (len) {
    case 0:  // not UTF-8: the byte stands for itself, never equal to a scalar of valid text
      c = 0x110000u + b(0);
      len = 1;
      break;
    case 1: c = b(0); break;
    case 2: c = (char32_t(b(0) & 0x1F) << 6) | (b(1) & 0x3F); break;
    case 3: c = (char32_t(b(0) & 0x0F) << 12) | (char32_t(b(1) & 0x3F) << 6) | (b(2) & 0x3F); break;
    default:
      c = (char32_t(b(0) & 0x07) << 18) | (char32_t(b(1) & 0x3F) << 12) | (char32_t(b(2) & 0x3F) << 6) | (b(3) & 0x3F);
  }
  i += len;
  return c;
}

FileList sorted_list(std::vector<std::string> paths, bool truncated) {
  // Git lists its index in byte order already; only untracked files or a walk need the sort.
  if (!std::is_sorted(paths.begin(), paths.end())) std::sort(paths.begin(), paths.end());
  // std::unique removes only neighbours, so it depends on the sort above. Git can list an unmerged
  // path once per stage, for example.
  paths.erase(std::unique(paths.begin(), paths.end()), paths.end());
  return FileList{std::make_shared<const std::vector<std::string>>(std::move(paths)), truncated};
}

// Whether listed entries are regular files or symbolic links (own type, links not followed), answered from
// one read of each directory instead of one lstat per entry: a work tree of 100k files has about a hundred
// times fewer directories. Entries whose directory does not give their type are looked at one by one.
class EntryTypes {
 public:
  // An entry missing from its directory gives false, which drops files still in git's index but
  // deleted from disk. A submodule is listed by git as one entry but is a directory, so it is
  // dropped too.
  bool listed_file(int root_fd, const std::string& rel) {
    auto slash = rel.rfind('/');
    std::string dir = slash == std::string::npos ? std::string() : rel.substr(0, slash);
    std::string_view name =
        slash == std::string::npos ? std::string_view(rel) : std::string_view(rel).substr(slash + 1);
    auto found = dirs_.find(dir);
    // A directory is read once in the object's life. One that cannot be read is remembered as
    // empty, so all entries under it are dropped without another try.
    if (found == dirs_.end()) found = dirs_.emplace(dir, read(root_fd, dir)).first;
    const auto& entries = found->second;
    auto at = std::lower_bound(entries.begin(), entries.end(), name,
                               [](const auto& e, std::string_view n) { return e.first < n; });
    if (at == entries.end() || at->first != name) return false;
    unsigned char type = at->second;
    // Some file systems leave the type out of directory entries; only then is a call per entry
    // paid.
    if (type == DT_UNKNOWN) {
      struct stat st;
      if (::fstatat(root_fd, rel.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
      return S_ISREG(st.st_mode) || S_ISLNK(st.st_mode);
    }
    return type == DT_REG || type == DT_LNK;
  }

 private:
  using Listing = std::vector<std::pair<std::string, unsigned char>>;

  static Listing read(int root_fd, const std::string& dir) {
    Listing out;
    // O_NOFOLLOW makes the open fail when the directory itself has been replaced by a symbolic
    // link, and its listing is then empty.
    sys::Fd fd(::openat(root_fd, dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW));
    if (!fd) return out;
    std::unique_ptr<DIR, int (*)(DIR*)> d(::fdopendir(fd.get()), ::closedir);
    if (!d) return out;
    fd.release();  // the directory stream owns it now
    while (const dirent* e = ::readdir(d.get())) out.emplace_back(e->d_name, e->d_type);
    d.reset();
    // Sorted by name for the binary search in listed_file.
    std::sort(out.begin(), out.end());
    return out;
  }

  // Keyed by directory relative to the root ("" for the root itself), so one object must serve a
  // single root descriptor.
  std::unordered_map<std::string, Listing> dirs_;
};

}  // namespace

// Matches the query's characters in order, with gaps allowed, taking the earliest place for each.
// The result is the byte offset of the last match, so a match ending early costs less: "mc" in
// "main.cpp" matches at 0 and 5 and gives 5. An empty query gives 0. Case is not folded here;
// ranked_files lowers both sides first.
std::optional<std::size_t> fuzzy_penalty(std::string_view text, std::string_view query) {
  std::size_t ti = 0, last = 0;
  for (std::size_t qi = 0; qi < query.size();) {
    char32_t want = next_scalar(query, qi);
    for (;;) {
      if (ti >= text.size()) return std::nullopt;
      std::size_t at = ti;
      if (next_scalar(text, ti) == want) {
        last = at;
        break;
      }
    }
  }
  return last;
}

std::pair<std::vector<FileSearchFile>, bool> ranked_files(const std::vector<std::string>& files,
                                                          std::string_view query) {
  const std::string q = lower_copy(text::trim(query));
  struct Candidate {
    int tier;
    std::size_t score;
    std::size_t depth;
    std::string lower;
    const std::string* path;
    std::size_t position;
    // Smaller is better. The position comes last, so even equal paths have a fixed order and
    // results do not vary between runs.
    bool operator<(const Candidate& o) const {
      return std::tie(tier, score, depth, lower, *path, position) <
             std::tie(o.tier, o.score, o.depth, o.lower, *o.path, o.position);
    }
  };
  std::priority_queue<Candidate> best;  // the largest kept candidate on top
  std::size_t matched = 0;
  std::string lower;
  for (std::size_t pos = 0; pos < files.size(); ++pos) {
    const auto& path = files[pos];
    lower.assign(path);
    lower_in_place(lower);
    const std::size_t slash = lower.rfind('/');
    const std::string_view name =
        slash == std::string::npos ? std::string_view(lower) : std::string_view(lower).substr(slash + 1);
    const std::size_t dot = name.rfind('.');
    // Only the last extension is cut: "a.tar.gz" has the stem "a.tar", and ".gitignore" has an
    // empty one.
    const std::string_view stem = dot == std::string_view::npos ? name : name.substr(0, dot);
    const std::size_t depth = static_cast<std::size_t>(std::count(path.begin(), path.end(), '/'));
    int tier;
    std::size_t score = 0;
    // An empty query puts every file in this tier with score 0, so shallow paths come first and
    // then alphabetical order decides.
    if (q.empty() || lower == q || name == q || stem == q) {
      tier = 0;
    } else if (name.starts_with(q)) {
      tier = 1;
      // The score is what the name has beyond the query: "ref" against "references.cpp" gives 14 -
      // 3 = 11, so shorter names win.
      score = name.size() - q.size();
    } else if (auto p = fuzzy_penalty(name, q)) {
      // The whole path is tried only after the name alone fails. A query with a slash cannot match
      // a name, so short of equalling the full path it can match only in the last tier.
      tier = 2;
      score = *p;
    } else if (auto p = fuzzy_penalty(lower, q)) {
      tier = 3;
      score = *p;
    } else {
      continue;
    }
    // Counted before the heap turns candidates away, because the returned flag tells whether more
    // matched than were kept.
    ++matched;
    if (best.size() == kMaxResults) {
      const auto& top = best.top();
      // Compared in place first: most candidates lose to the kept thirty and need no copy.
      if (std::tie(tier, score, depth) > std::tie(top.tier, top.score, top.depth)) continue;
    }
    Candidate c{tier, score, depth, lower, &path, pos};
    if (best.size() < kMaxResults) {
      best.push(std::move(c));
    } else if (c < best.top()) {
      best.pop();
      best.push(std::move(c));
    }
  }
  std::vector<FileSearchFile> out(best.size());
  // The heap gives up its worst candidate first, so the result is filled from the back to put the
  // best at index 0.
  for (std::size_t i = out.size(); i-- > 0;) {
    out[i].path = *best.top().path;
    best.pop();
  }
  return {std::move(out), matched > kMaxResults};
}

// Has three outcomes: a list, no value when git cannot be run or the root is in no work tree, and
// an error when the listing itself fails.
Result<std::optional<FileList>> enumerate_git(const fs::path& root) {
  auto inside =
      sys::run_captured("git", git_args(root, {"rev-parse", "--is-inside-work-tree"}), sys::RunOptions{true, false});
  if (!inside.ok() || !inside->success() || !inside->out.starts_with("true")) return std::optional<FileList>();

  sys::Spawn spec;
  spec.program = "git";
  // Tracked files plus untracked ones that are not ignored. -z ends each path with a NUL and turns
  // quoting off, so names with line breaks survive; the final "." limits the list to the root when
  // that is a subfolder of the repository.
  spec.args = git_args(root, {"ls-files", "--cached", "--others", "--exclude-standard", "-z", "--", "."});
  spec.out = sys::Stdio::pipe();
  spec.start_error = "git";
  auto started = sys::spawn(spec);
  if (!started) return std::move(started).error().context("starting git file enumeration");
  const pid_t pid = started->pid;
  sys::Fd rd = std::move(started->out);

  std::vector<std::string> paths;
  std::size_t total = 0;
  bool truncated = false;
  std::optional<Error> read_error;
  std::string pending;
  // Entries are looked up relative to the root's descriptor, so the root's own path is resolved once.
  sys::Fd root_fd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!root_fd) {
    ::kill(pid, SIGKILL);
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {}
    return Error::from_errno("open", errno).context("reading git file enumeration");
  }
  std::string entry_path;
  EntryTypes types;
  // Returns false only to stop the listing at a limit; an entry that is merely unusable is skipped
  // with true.
  auto take = [&](std::string_view entry) {
    // Bytes are counted before the filters, so a long run of unusable entries reaches the limit as
    // well.
    total += entry.size();
    if (paths.size() > kMaxListedPaths - 1 || total > kMaxListedBytes) return false;
    if (!text::is_valid_utf8(entry)) return true;
    if (entry.starts_with("./")) entry.remove_prefix(2);
    if (entry.empty() || entry.front() == '/' || !plain_components(entry)) return true;
    entry_path.assign(entry);
    if (!types.listed_file(root_fd.get(), entry_path)) return true;
    if (paths.empty() || paths.back() != entry) paths.emplace_back(entry);
    return true;
  };
  char buf[kReadChunk];
  // A path may be split between two reads. If one read ends in "b" and the next starts with ".c"
  // and a NUL, `pending` joins them to "b.c"; paths whole within one read are taken straight from
  // the buffer.
  for (bool go = true; go;) {
    ssize_t n = ::read(rd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      read_error = Error::from_errno("read", errno);
      break;
    }
    if (n == 0) break;
    std::string_view chunk(buf, static_cast<std::size_t>(n));
    while (go) {
      auto nul = chunk.find('\0');
      if (nul == std::string_view::npos) {
        pending.append(chunk);
        break;
      }
      if (pending.empty()) {
        go = take(chunk.substr(0, nul));
      } else {
        pending.append(chunk.substr(0, nul));
        go = take(pending);
        pending.clear();
      }
      chunk.remove_prefix(nul + 1);
    }
    truncated = !go;
  }
  // Git may be blocked writing to a pipe nobody reads any more, so it is killed before the wait.
  // Its exit status is then meaningless, and the partial list is returned as a success marked
  // truncated.
  if (truncated) {
    ::kill(pid, SIGKILL);
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {}
    return std::optional<FileList>(sorted_list(std::move(paths), true));
  }
  int status = 0;
  pid_t waited;
  while ((waited = ::waitpid(pid, &status, 0)) < 0 && errno == EINTR) {}
  if (read_error) return std::move(*read_error).context("reading git file enumeration");
  if (waited < 0) return Error::from_errno("waitpid", errno).context("waiting for git file enumeration");
  // The paths read so far are thrown away, since a failed git may have listed only some of them;
  // search_now then walks the directory instead.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    return Error(ErrorKind::io,
                 WIFEXITED(status)
                     ? "git file enumeration exited with exit status: " + std::to_string(WEXITSTATUS(status))
                     : "git file enumeration exited with signal: " + std::to_string(WTERMSIG(status)));
  return std::optional<FileList>(sorted_list(std::move(paths), false));
}

// Walks with an explicit stack, so deep trees do not use up the call stack. Ignore files are not
// read; only the fixed names below keep directories out.
Result<FileList> enumerate_fallback(const fs::path& root) {
  static constexpr std::string_view kSkipped[] = {".hg",  ".git",  ".svn",   "dist",
                                                  "venv", ".venv", "target", "node_modules"};
  struct Dir {
    std::string rel;  // "" for the root
    std::size_t depth;
  };
  std::vector<Dir> stack{{"", 0}};
  std::vector<std::string> paths;
  std::size_t bytes = 0, seen = 0;
  bool truncated = false;  // a limit stopped the walk
  bool too_deep = false;   // only a directory past the depth limit was left out
  while (!stack.empty() && !truncated) {
    Dir dir = std::move(stack.back());
    stack.pop_back();
    // Leaving out a directory that is too deep does not end the walk, unlike the limits on
    // entries, paths and bytes; the list is still reported as truncated.
    if (dir.depth > kMaxWalkDepth) {
      too_deep = true;
      continue;
    }
    const fs::path full = dir.rel.empty() ? root : root / dir.rel;
    std::unique_ptr<DIR, int (*)(DIR*)> d(::opendir(full.c_str()), ::closedir);
    if (!d) {
      int err = errno;
      // Only an unreadable root fails the walk; a lower directory may vanish or be closed to this
      // user and is skipped.
      if (dir.rel.empty()) return Error(ErrorKind::io, text::lossy_utf8(root.native()) + ": " + std::strerror(err));
      std::string shown = text::lossy_utf8(full.native());
      log::debug(kLogTarget, "skipping unreadable directory during file search",
                 {log::kv("path", shown), log::kv("error", std::strerror(err))});
      continue;
    }
    const int dfd = ::dirfd(d.get());
    while (const dirent* e = ::readdir(d.get())) {
      std::string_view name = e->d_name;
      if (name == "." || name == "..") continue;
      // Counts every entry seen in all directories, listed or not, which bounds the time spent in
      // trees that hold few usable files.
      if (++seen > kMaxWalkedEntries) {
        truncated = true;
        break;
      }
      if (!text::is_valid_utf8(name)) continue;
      unsigned char type = e->d_type;
      if (type == DT_UNKNOWN) {
        struct stat st;
        // Links are not followed, so a link to a directory is listed like a file and never
        // entered; a cycle of links cannot trap the walk.
        if (::fstatat(dfd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISREG(st.st_mode) ? DT_REG : S_ISLNK(st.st_mode) ? DT_LNK : DT_UNKNOWN;
      }
      std::string rel = dir.rel.empty() ? std::string(name) : dir.rel + "/" + std::string(name);
      if (type == DT_DIR) {
        // Compared by name at any depth, for directories only: a regular file called "target" is
        // still listed.
        if (std::find(std::begin(kSkipped), std::end(kSkipped), name) != std::end(kSkipped)) continue;
        stack.push_back({std::move(rel), dir.depth + 1});
      } else if (type == DT_REG || type == DT_LNK) {
        // Checked before adding, so the list never exceeds either limit.
        if (paths.size() > kMaxListedPaths - 1 || bytes + rel.size() > kMaxListedBytes) {
          truncated = true;
          break;
        }
        bytes += rel.size();
        paths.push_back(std::move(rel));
      }
    }
  }
  return sorted_list(std::move(paths), truncated || too_deep);
}

// Shared by all copies of a FileSearch. The mutex guards `cache` alone and is not held while files
// are listed or ranked; the single permit is taken by search_with, not by search_now.
struct FileSearch::State {
  struct Cached {
    std::chrono::steady_clock::time_point created;
    FileList list;
  };
  explicit State(std::chrono::steady_clock::duration t) : ttl(t) {}
  std::chrono::steady_clock::duration ttl;
  rt::Semaphore permits{1};
  std::mutex mutex;
  std::map<fs::path, Cached> cache;
};

FileSearch::FileSearch(std::chrono::steady_clock::duration ttl) : state_(std::make_shared<State>(ttl)) {}

Result<FileSearchResult> FileSearch::search_now(std::string_view query, const RootResolver& resolve) const {
  QZ_TRY(auto asked, resolve());
  // The canonical path is the cache key, so different spellings of one directory share an entry.
  QZ_TRY(auto root, canonical_dir(asked.native()));
  auto& st = *state_;
  std::optional<State::Cached> cached;
  {
    std::lock_guard lock(st.mutex);
    if (auto found = st.cache.find(root); found != st.cache.end()) cached = found->second;
  }
  FileList list;
  const auto now = std::chrono::steady_clock::now();
  // A zero ttl turns reuse off: each search lists the files again, though the result is still
  // stored.
  if (cached && st.ttl.count() != 0 && now - cached->created < st.ttl) {
    list = cached->list;
  } else {
    auto git = enumerate_git(root);
    // A git error and "not a work tree" are treated alike: both lead to the walk, and only its
    // error reaches the caller.
    if (git.ok() && git->has_value()) {
      list = std::move(**git);
    } else {
      QZ_TRY(list, enumerate_fallback(root));
    }
    std::lock_guard lock(st.mutex);
    // Evicts only for a new root; refreshing a known one does not grow the map. The entry listed
    // longest ago goes, however recently it was used.
    if (!st.cache.contains(root) && st.cache.size() >= kMaxCachedDirs) {
      auto oldest = std::min_element(st.cache.begin(), st.cache.end(),
                                     [](const auto& a, const auto& b) { return a.second.created < b.second.created; });
      st.cache.erase(oldest);
    }
    // The time is taken after the listing, so a slow enumeration does not use up its own ttl.
    st.cache.insert_or_assign(root, State::Cached{std::chrono::steady_clock::now(), list});
  }
  auto [files, more] = ranked_files(*list.files, query);
  // True when the file list was cut short or when more files matched than are returned.
  return FileSearchResult{text::lossy_utf8(root.native()), std::move(files), list.truncated || more};
}

rt::awaitable<Result<FileSearchResult>> FileSearch::search_with(std::string query, RootResolver resolve) const {
  // Refused before waiting for the permit, so an oversized query does not queue behind a running
  // search.
  if (query.size() > kMaxQueryBytes) co_return Error(ErrorKind::invalid_params, "query exceeds 512 bytes");
  auto state = state_;
  std::shared_ptr<rt::SemaphorePermit> permit;
  try {
    auto p = co_await state->permits.acquire();
    permit = std::make_shared<rt::SemaphorePermit>(std::move(p));
  } catch (...) { co_return Error(ErrorKind::unavailable, "file search worker is unavailable"); }
  FileSearch self = *this;
  try {
    // The permit goes with the work: a caller that gives up does not let the next search start early.
    auto work = [self, permit, query = std::move(query), resolve = std::move(resolve)]() {
      return self.search_now(query, resolve);
    };
    // Drops the coroutine's own share, leaving the permit held by the work alone; it is freed when
    // the work is destroyed, not when this coroutine ends.
    permit.reset();
    auto r = co_await rt::spawn_blocking(std::move(work));
    co_return r;
  } catch (...) {
    // Only exceptions arrive here, for example one thrown by the resolver; errors returned by
    // search_now pass through unchanged in `r`.
    co_return Error(ErrorKind::other, "file search task failed: " + rt::describe_failure(std::current_exception()));
  }
}

}  // namespace qz::file_references
