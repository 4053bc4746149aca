/*
 * Turns a pasted source line into a plan, carries the plan out in the background and records the
 * outcome in the job table. fetch() plans before it registers anything, so a refused source never
 * becomes a job. An accepted one is inserted and then handed to run_fetch, which clones the
 * repository or takes the local folder and passes it to scan(). Inside the job a failure travels
 * as the string side of a variant until the coroutine stores it. Candidate paths are relative to
 * the scanned root, which is stored beside them because an install needs both to find the folders
 * again.
 */
#include "daemon/skills/fetch.hpp"

#include <algorithm>
#include <deque>

#include "daemon/skills/files.hpp"
#include "daemon/skills/jobs.hpp"
#include "support/json/json.hpp"
#include "support/rt/group.hpp"
#include "support/rt/task.hpp"
#include "support/text.hpp"
#include "sys/command.hpp"

namespace qz::skills {

namespace fs = std::filesystem;
namespace ps = protocol::skills;

namespace {

std::string usage() {
  return "paste an https link on " + std::string(kGithub) + " or " + std::string(kGitlab) +
         ", a GitHub owner/repo or …/tree/<branch>/<folder> link, or a folder path";
}

// Strips repeatedly: "a.git.git" becomes "a".
std::string strip_git(std::string_view s) {
  while (s.ends_with(".git")) s.remove_suffix(4);
  return std::string(s);
}

// Empty pieces are kept: "a//b" gives "a", "" and "b", and an empty string gives one empty piece.
// The result therefore has at least one element, which callers using back() or [0] depend on.
std::vector<std::string> split_slash_or(std::string_view s, char sep) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (true) {
    std::size_t slash = s.find(sep, start);
    out.emplace_back(s.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
    if (slash == std::string_view::npos) return out;
    start = slash + 1;
  }
}

std::vector<std::string> split_slash(std::string_view s) { return split_slash_or(s, '/'); }

std::string_view drop_trailing_slashes(std::string_view s) {
  while (s.ends_with('/')) s.remove_suffix(1);
  return s;
}

// `path` is what follows the host. "o/r/tree/main/skills/x" gives the url of o/r with ".git"
// added, branch "main", folder "skills/x" and name "x"; plain "o/r" gives only the url and the
// name "r". The branch is exactly one piece, and everything after it is the folder.
std::variant<Plan, std::string> github_plan(std::string_view path) {
  auto pieces = split_slash(drop_trailing_slashes(path));
  if (pieces.size() < 2) return usage();
  const std::string owner = pieces[0];
  const std::string repo = strip_git(pieces[1]);
  if (!valid_name(owner) || !valid_name(repo)) return usage();
  GitPlan p;
  p.url = "https://" + std::string(kGithub) + "/" + owner + "/" + repo + ".git";
  p.name = repo;
  if (pieces.size() == 2) return Plan(p);
  if ((pieces[2] != "tree" && pieces[2] != "blob") || pieces.size() < 4) return usage();
  p.branch = pieces[3];
  std::vector<std::string> folder(pieces.begin() + 4, pieces.end());
  // A blob link points at a file, such as skills/x/SKILL.md, so a last piece with a dot in it is
  // dropped to get the file's folder. A tree link names a folder already and keeps its last piece,
  // dot or not.
  if (pieces[2] == "blob" && !folder.empty() && folder.back().find('.') != std::string::npos) folder.pop_back();
  std::string joined;
  for (const auto& f : folder) joined += (joined.empty() ? "" : "/") + f;
  if (!joined.empty()) {
    // The folder is later appended to the clone's path, so empty, "." and ".." segments have to be
    // refused here.
    if (!valid_rel_path(joined)) return usage();
    p.folder = joined;
    p.name = folder.back();
  }
  return Plan(p);
}

// filename() is empty for "/" or a path ending in a slash, and a candidate needs some name, hence
// the fixed one.
std::string fallback_top(const fs::path& p) {
  const std::string leaf = p.filename().native();
  if (leaf.empty() || leaf == "." || leaf == ".." || !text::is_valid_utf8(leaf)) return "skill";
  return leaf;
}

// Joins the last three non-blank lines with spaces, since git tends to give its reason at the end.
// Empty output gives an empty string, which run_fetch replaces with the exit status.
std::string last_lines(std::string_view err) {
  std::vector<std::string> lines;
  const std::string decoded = text::lossy_utf8(err);
  for (const auto& raw : split_slash_or(decoded, '\n')) {
    std::string_view t = text::trim(raw);
    if (!t.empty()) lines.emplace_back(t);
  }
  std::string out;
  for (std::size_t i = lines.size() > 3 ? lines.size() - 3 : 0; i < lines.size(); ++i)
    out += (out.empty() ? "" : " ") + lines[i];
  return out;
}

}  // namespace

std::variant<Plan, std::string> plan(std::string_view source, const std::vector<fs::path>& folders) {
  const std::string_view text = text::trim(source);
  // This runs before the kinds of source are told apart, so a folder path containing a space is
  // refused as well.
  if (text.empty() || text.front() == '-' || ::qz::text::has_white_space(text)) return usage();
  if (text.starts_with("~/") || text.starts_with("/")) {
    fs::path written;
    if (text.starts_with("~/")) {
      const char* h = std::getenv("HOME");
      if (h == nullptr || *h == '\0') return std::string("the gateway has no HOME directory");
      written = fs::path(h) / std::string(text.substr(2));
    } else {
      written = fs::path(std::string(text));
    }
    std::error_code ec;
    // Links and ".." are resolved before the comparison, so a link inside a project that leads
    // elsewhere is judged by where it leads. A path that doesn't exist fails here too. The
    // messages show the path as it was written.
    fs::path canon = fs::canonical(written, ec);
    if (ec) return text::lossy_utf8(written.native()) + " isn't a folder on this machine";
    for (const auto& f : folders)
      if (starts_with_path(canon, f)) return Plan(LocalPlan{canon});
    return text::lossy_utf8(written.native()) +
           " isn't inside a project folder of this machine; open it as a project first";
  }
  const std::string gh_https = "https://" + std::string(kGithub) + "/";
  const std::string gh_bare = std::string(kGithub) + "/";
  if (text.starts_with(gh_https)) return github_plan(text.substr(gh_https.size()));
  if (text.starts_with(gh_bare)) return github_plan(text.substr(gh_bare.size()));
  // The bare owner/repo form. The colon test keeps full links and "git@host:path" forms out of it.
  if (text.find(':') == std::string_view::npos) {
    auto pieces = split_slash(text);
    if (pieces.size() == 2 && valid_name(strip_git(pieces[0])) && valid_name(strip_git(pieces[1])))
      return github_plan(text);
  }
  // GitLab links arrive here, as do GitHub links whose host has capitals, because the prefix tests
  // above are case-sensitive. The whole path is taken as the repository, which lets nested groups
  // through: "g/sub/r.git" keeps its full path in the url and gets the name "r".
  if (!text.starts_with("https://")) return usage();
  std::string_view rest = text.substr(8);
  const std::size_t slash = rest.find('/');
  const std::string host = text::ascii_lower(rest.substr(0, slash));
  std::string_view path = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash + 1);
  if (host != kGithub && host != kGitlab) return usage();
  path = drop_trailing_slashes(path);
  if (path.empty()) return usage();
  auto pieces = split_slash(path);
  for (const auto& p : pieces)
    if (p.empty() || p == "." || p == "..") return usage();
  GitPlan p;
  p.name = strip_git(pieces.back());
  p.url = "https://" + host + "/" + std::string(path);
  return Plan(p);
}

std::vector<ps::SkillCandidate> scan(const fs::path& root, const std::string& top_name) {
  struct Pending {
    fs::path dir;
    std::string rel;
    unsigned depth;
  };
  std::deque<Pending> queue{{root, "", 0}};
  std::vector<ps::SkillCandidate> found;
  // The limit counts candidates, not folders visited. The queue takes folders level by level, so
  // when the limit is hit it is the deeper ones that are left out.
  while (!queue.empty() && found.size() < 200) {
    Pending cur = std::move(queue.front());
    queue.pop_front();
    std::error_code ec;
    if (fs::is_regular_file(cur.dir / "SKILL.md", ec)) {
      // An empty `rel` is the scanned root. In a clone that directory is named after the job id,
      // so the caller's `top_name` stands in.
      const std::string fallback = cur.rel.empty() ? top_name : split_slash(cur.rel).back();
      auto read = read_files(cur.dir);
      // A folder that has a SKILL.md but can't be read whole stays in the list with its reason;
      // install() later refuses any candidate that has a problem.
      if (auto* why = read_failure(read)) {
        found.push_back({cur.rel, fallback, "", 0, 0, *why});
        continue;
      }
      const auto& files = std::get<std::vector<LocalFile>>(read);
      auto fm = describe(files);
      ps::SkillCandidate c{cur.rel,
                           fm.name.value_or(fallback),
                           fm.description,
                           static_cast<std::uint32_t>(files.size()),
                           total_bytes(files),
                           std::nullopt};
      if (!valid_name(c.name)) c.problem = "“" + c.name + "” isn't a valid skill name";
      found.push_back(std::move(c));
      continue;
    }
    // The root has depth 0. A folder at depth 5 is still listed, and its children at depth 6 are
    // checked for SKILL.md but not opened further.
    if (cur.depth > 5) continue;
    std::vector<std::pair<std::string, fs::path>> subs;
    fs::directory_iterator it(cur.dir, ec);
    // A folder that can't be listed is passed over; it doesn't fail the scan.
    if (ec) continue;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) break;
      std::error_code sec;
      // is_directory() follows links, so linked folders need their own test. Following them could
      // leave the tree or go round in a loop.
      if (!it->is_directory(sec) || it->is_symlink(sec)) continue;
      std::string name = it->path().filename().native();
      if (!text::is_valid_utf8(name) || name.starts_with(".") || name == "node_modules") continue;
      subs.emplace_back(std::move(name), it->path());
    }
    // Directory order is unspecified; sorting makes the candidates, and the cut at the limit, the
    // same on each run over the same tree.
    std::sort(subs.begin(), subs.end());
    for (auto& [name, path] : subs)
      queue.push_back({path, cur.rel.empty() ? name : cur.rel + "/" + name, cur.depth + 1});
  }
  return found;
}

std::variant<Scanned, std::string> run_fetch(const fs::path& root, jobs::Jobs& jobs, const std::string& id,
                                             const Plan& p, const FetchLimits& limits) {
  fs::path scan_root;
  std::string top;
  if (auto* local = std::get_if<LocalPlan>(&p)) {
    // The plan was made before the job started, so the folder may have gone since.
    if (!is_dir(local->path)) return text::lossy_utf8(local->path.native()) + " isn't a folder on this machine";
    scan_root = local->path;
    top = fallback_top(local->path);
  } else {
    const auto& git = std::get<GitPlan>(p);
    const fs::path fetch_dir = root / "fetch";
    std::error_code ec;
    fs::create_directories(fetch_dir, ec);
    if (ec) return os_message(ec);
    const fs::path clone = fetch_dir / id;
    // Noted before git starts, so that the table knows the directory even if the clone stops
    // halfway.
    jobs.set_clone_dir(id, clone);
    sys::Command cmd;
    cmd.program = "git";
    // The -c settings must stand before "clone" to act as git's own options. Only the https
    // transport is allowed, links in the repository are checked out as small plain files, and
    // large files kept in LFS stay as their pointer text.
    cmd.args = {
        "-c", "protocol.allow=never", "-c",        "protocol.https.allow=always", "-c",    "core.symlinks=false",
        "-c", "filter.lfs.smudge=",   "-c",        "filter.lfs.required=false",   "clone", "--depth",
        "1",  "--single-branch",      "--no-local"};
    if (git.branch) {
      cmd.args.push_back("--branch");
      cmd.args.push_back(*git.branch);
    }
    cmd.args.push_back("--");
    cmd.args.push_back(git.url);
    cmd.args.push_back(clone.native());
    cmd.env = {{"GIT_TERMINAL_PROMPT", "0"}};
    // Its own group, so a hang past the limit takes the remote helpers down with it.
    cmd.new_session = true;
    sys::RunLimits lim;
    lim.deadline = std::chrono::duration_cast<std::chrono::milliseconds>(limits.clone);
    auto ran = sys::run_command(cmd, std::nullopt, lim);
    if (!ran) return "running git: " + ran.error().message();
    // Tested ahead of success(), so that a timeout gets its own message and not a general clone
    // failure.
    if (ran->timed_out) return "git clone took longer than " + std::to_string(limits.clone.count()) + "s";
    if (!ran->success()) {
      std::string msg = last_lines(ran->err);
      if (msg.empty()) msg = "git clone failed (" + sys::exit_status_text(*ran) + ")";
      return msg;
    }
    // The skills root may itself lie behind a link. Both sides of the prefix test below must be
    // resolved, or a folder inside the clone would seem to be outside it.
    fs::path canon_clone = fs::canonical(clone, ec);
    if (ec) return os_message(ec);
    const std::string folder = git.folder.value_or("");
    const fs::path joined = git.folder ? canon_clone / *git.folder : canon_clone;
    const std::string bad = folder + " isn't a folder in that repository";
    fs::path target = fs::canonical(joined, ec);
    // `target` is already resolved and no longer shows whether the last step was a link, so that
    // is asked of `joined`.
    if (ec || !is_dir(target) || !starts_with_path(target, canon_clone) || (git.folder && skills::is_symlink(joined)))
      return bad;
    scan_root = target;
    top = git.name;
  }
  std::vector<ps::SkillCandidate> found;
  try {
    found = scan(scan_root, top);
  } catch (const std::exception& e) { return std::string(e.what()); }
  if (found.empty()) return std::string("no folder with a SKILL.md in it");
  return Scanned{scan_root, std::move(found)};
}

Result<ps::SkillsFetchAnswer> fetch(Skills& skills, const rt::Executor& ex, std::string_view source,
                                    const std::vector<fs::path>& folders, FetchLimits limits) {
  auto planned = plan(source, folders);
  if (auto* why = std::get_if<std::string>(&planned)) return Error(kInvalid, *why);
  const std::string id = text::uuid_v4_simple();
  const std::string trimmed(text::trim(source));
  const auto now = jobs::Clock::now();
  const auto& table = skills.jobs();
  table->prune(now);
  // The job goes in before the task is spawned, so that the task finds its entry when it reports.
  table->insert(id, trimmed, now);
  skills.fetches().spawn(
      ex, [root = skills.root(), table, id, p = std::get<Plan>(planned), limits]() -> rt::awaitable<void> {
        std::variant<Scanned, std::string> outcome = std::string("the fetch failed");
        // run_fetch blocks on git and files, so it is moved off the executor. An exception from it
        // becomes the job's failure text; otherwise the job would never be marked as ended.
        try {
          auto work =
              rt::spawn_blocking([root, table, id, p, limits] { return run_fetch(root, *table, id, p, limits); });
          outcome = co_await std::move(work);
        } catch (const std::exception& e) { outcome = std::string(e.what()); }
        if (auto* s = std::get_if<Scanned>(&outcome)) table->succeed(id, s->root, std::move(s->found));
        else table->fail(id, std::get<std::string>(outcome));
      });
  ps::SkillsFetchAnswer answer;
  answer.job.id = id;
  answer.job.source = trimmed;
  return answer;
}

}  // namespace qz::skills
