/*
 * Reads the state of a repository's checkouts by running git and parsing what it prints. list_repo
 * builds the RepoCheckouts that statuses takes; statuses resolves one base commit for the whole
 * batch and lets worker threads run status_of, one checkout at a time. Those threads share
 * g_compared, a mutex-guarded cache keyed by commit ids, so comparisons already made can be reused
 * by later calls. Paths are compared in canonical form throughout, which is why normalize and
 * canonical_or come before any matching.
 */
#include "core/worktree/checkout.hpp"

#include <atomic>
#include <cerrno>
#include <charconv>
#include <map>
#include <mutex>
#include <thread>
#include <tuple>

#include "core/worktree/git.hpp"
#include "support/text.hpp"
#include "sys/command.hpp"

namespace qz::core::checkout {

namespace fs = std::filesystem;

// For /a/b/x/y where only /a/b exists, the tail collects y, then x, and is replayed backwards onto
// canonical(/a/b). A lone relative name that doesn't exist has no parent path to try and comes
// back unchanged.
fs::path normalize(const fs::path& path) {
  std::error_code ec;
  fs::path c = fs::canonical(path, ec);
  if (!ec) return c;
  std::vector<fs::path> tail;
  fs::path cur = path;
  if (!cur.has_filename() && cur.has_relative_path()) cur = cur.parent_path();  // a trailing slash
  // Stops at "." and "..": cutting ".." off as if it were a plain name would give a wrong
  // ancestor, so such a path is returned as given.
  while (cur.has_parent_path() && cur.has_filename() && cur.filename() != "." && cur.filename() != "..") {
    tail.push_back(cur.filename());
    cur = cur.parent_path();
    fs::path parent = fs::canonical(cur, ec);
    if (!ec) {
      for (auto it = tail.rbegin(); it != tail.rend(); ++it) parent /= *it;
      return parent;
    }
  }
  return path;
}

}  // namespace qz::core::checkout

namespace qz::core::checkout {

// run_command writes the paths while it drains both outputs, so git never blocks on a full pipe while we block
// on its input.
Result<std::set<std::string>> ignored_paths(const std::filesystem::path& repo, const std::set<std::string>& paths) {
  std::set<std::string> out;
  if (paths.empty()) return out;
  std::string input;
  for (const auto& p : paths) {
    input += p;
    input += '\0';
  }
  auto done = sys::run_command(worktree::git_cmd(repo, {"check-ignore", "--stdin", "-z"}), input);
  if (!done.ok()) {
    // The runner marks a failure after the start with "waiting".
    const bool started = !done.error().contexts().empty() && done.error().contexts().front() == "waiting";
    return std::move(done).error().context(started ? "waiting on git check-ignore" : "spawning git check-ignore");
  }
  // A broken pipe is git gone before it read everything: after a failure of its own (not a repository, a
  // signal) nothing counts as ignored, as for any such failure; after a normal end, paths went unchecked.
  const bool git_failed = done->exit_code != 0 && done->exit_code != 1;
  if (done->input_error != 0 && !(done->input_error == EPIPE && git_failed))
    return Error::from_errno("writing paths to git check-ignore", done->input_error);
  if (done->output_error != 0) return Error::from_errno("waiting on git check-ignore", done->output_error);
  // Exit code 1 is git's normal answer for "none ignored"; it passes this line and yields an empty
  // set from empty output.
  if (git_failed) return out;
  const std::string listed = text::lossy_utf8(done->out);
  for (const std::string_view piece : worktree::nul_fields(listed)) out.emplace(piece);
  return out;
}

}  // namespace qz::core::checkout

namespace qz::core::checkout {

namespace fs = std::filesystem;

namespace {

fs::path canonical_or(const fs::path& p) {
  std::error_code ec;
  fs::path c = fs::canonical(p, ec);
  return ec ? p : c;
}

// Works from a linked worktree too, because the common git folder is shared by all of them:
// /r/.git gives /r.
Result<fs::path> primary_checkout(const fs::path& repo) {
  QZ_TRY(auto out, worktree::run(worktree::git_cmd(repo, {"rev-parse", "--path-format=absolute", "--git-common-dir"})));
  std::string dir(text::trim(out));
  fs::path parent = fs::path(dir).parent_path();
  // The root folder is its own parent_path, so comparing the two catches "/" as well as an empty
  // answer.
  if (dir.empty() || parent.empty() || fs::path(dir) == parent)
    return Error("git common dir " + dir + " has no parent");
  return canonical_or(parent);
}

// The two halves are filled at different times; an unset one means "not computed yet", not "no".
struct Compared {
  std::optional<std::pair<std::uint32_t, std::uint32_t>> counts;  // (behind, ahead)
  std::optional<bool> patches_in_base;
};
using Key = std::tuple<std::string, std::string, std::string>;

// Held just for the map operations, never while git runs, so one slow checkout doesn't hold up the
// others.
std::mutex g_compared_mu;
// Keyed by primary path, base commit id and head commit id. A new commit on either side makes a
// new key, so entries need no invalidation.
std::map<Key, Compared> g_compared;

// Returns a copy, so the caller can read it after the lock is released; an unknown key gives both
// halves unset.
Compared lookup(const Key& k) {
  std::lock_guard lock(g_compared_mu);
  auto it = g_compared.find(k);
  return it == g_compared.end() ? Compared{} : it->second;
}

// `set` edits the entry in place under the lock, so storing one half keeps the other. It must not
// call lookup or store, as the mutex isn't recursive.
template <class F>
void store(const Key& k, F&& set) {
  std::lock_guard lock(g_compared_mu);
  // A new key arriving at 4096 entries empties the whole map; updating a known key never does. The
  // loss only costs running git again.
  if (!g_compared.contains(k) && g_compared.size() >= 4096) g_compared.clear();
  set(g_compared[k]);
}

// "12" gives 12 and "+3" gives 3 (from_chars takes no plus sign itself). A missing token, trailing
// characters as in "3x", or a value too big for 32 bits gives 0.
std::uint32_t parse_count(const std::vector<std::string>& tokens, std::size_t i) {
  if (i >= tokens.size()) return 0;
  std::string_view t = tokens[i];
  if (t.starts_with('+')) t.remove_prefix(1);
  std::uint32_t v = 0;
  auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
  return ec == std::errc() && end == t.data() + t.size() && !t.empty() ? v : 0;
}

Result<CheckoutStatus> status_of(const RepoCheckouts& repo, const Checkout& c, const std::string& base_name,
                                 const std::string& base_id) {
  QZ_TRY(auto out,
         worktree::run(worktree::git_cmd(c.path, {"status", "--porcelain=v2", "--branch", "--no-ahead-behind", "-z"})));
  std::optional<std::string> head, branch_text;
  bool dirty = false;
  // Header fields start with "# "; any other field is a changed or untracked entry and makes the
  // checkout dirty.
  for (const std::string_view piece : worktree::nul_fields(out)) {
    if (piece.starts_with("# branch.oid ")) head = std::string(piece.substr(13));
    else if (piece.size() > 13 && piece.starts_with("# branch.head ")) branch_text = std::string(piece.substr(14));
    else if (piece.size() == 1 || !piece.starts_with("# ")) dirty = true;
  }
  // On a branch without commits git reports "(initial)" as the id, which leaves nothing to compare
  // with the base.
  if (!head || *head == "(initial)") return Error(c.path.native() + ": HEAD has no commit yet");
  CheckoutStatus st;
  st.path = c.path;
  // With main_worktree unset, because git's first entry was skipped, every checkout counts as a
  // linked worktree.
  st.is_worktree = !(repo.main_worktree && *repo.main_worktree == c.path);
  st.repo_root = st.is_worktree ? repo.primary : c.path;
  if (branch_text && *branch_text != "(detached)") st.branch = branch_text;
  st.head = *head;
  st.base_ref = base_name;
  st.dirty = dirty;
  const Key key{repo.primary.native(), base_id, *head};
  auto cached = lookup(key);
  if (cached.counts) {
    std::tie(st.behind, st.ahead) = *cached.counts;
  } else {
    // The left side of base...head is the base, so output "2 5" means 2 behind and 5 ahead.
    QZ_TRY(auto counts, worktree::run(worktree::git_cmd(c.path, {"rev-list", "--left-right", "--count",
                                                                 "--end-of-options", base_id + "..." + *head})));
    auto tokens = text::split_white_space(counts);
    st.behind = parse_count(tokens, 0);
    st.ahead = parse_count(tokens, 1);
    store(key, [&](Compared& e) { e.counts = std::pair(st.behind, st.ahead); });
  }
  // With base "origin/main", a checkout on local "main" is still recognised as the base branch
  // itself.
  std::string_view stripped = base_name;
  while (stripped.starts_with("origin/")) stripped.remove_prefix(7);
  if (st.branch && *st.branch == stripped) {
    st.landed = Landed::nothing;
  } else if (dirty) {
    // Uncommitted changes can't be in the base yet, so this is decided before the counts are
    // looked at.
    st.landed = Landed::open;
  } else if (st.ahead == 0) {
    // Nothing ahead but 3 behind means the base already contains this head: merged. 0 and 0 means
    // both are the same commit.
    st.landed = st.behind == 0 ? Landed::nothing : Landed::merged;
  } else {
    auto in_base = lookup(key).patches_in_base;
    if (!in_base) {
      // Commits can be ahead by id while their changes are already in the base, as after a rebase
      // or cherry-pick. git cherry marks those "-" and the rest "+", so one "+" settles it as
      // open.
      QZ_TRY(auto cherry, worktree::run(worktree::git_cmd(c.path, {"cherry", "--end-of-options", base_id, *head})));
      bool seen = false, plus = false;
      std::size_t p = 0;
      while (p < cherry.size() && !plus) {
        auto nl = cherry.find('\n', p);
        auto line =
            text::trim(std::string_view(cherry).substr(p, nl == std::string::npos ? std::string::npos : nl - p));
        p = nl == std::string::npos ? cherry.size() : nl + 1;
        if (line.empty()) continue;
        seen = true;
        if (line.front() == '+') plus = true;
      }
      // Empty output proves nothing about the patches, so it counts as not in the base.
      in_base = !plus && seen;
      store(key, [&](Compared& e) { e.patches_in_base = in_base; });
    }
    st.landed = *in_base ? Landed::merged : Landed::open;
  }
  return st;
}

}  // namespace

Result<RepoCheckouts> list_repo(const fs::path& path) {
  std::error_code ec;
  fs::path repo = fs::canonical(path, ec);
  if (ec) return Error::from_errno("resolving repo path " + path.native(), ec.value());
  Result<std::string> listing = Error("not run");
  // The two git reads run side by side. The thread writes to the local `listing`, so it must be
  // joined before `listing` is read and before any return.
  std::thread lister([&] { listing = worktree::run(worktree::git_cmd(repo, {"worktree", "list", "--porcelain"})); });
  auto primary = primary_checkout(repo);
  lister.join();
  if (!primary.ok()) return std::move(primary).error();
  if (!listing.ok()) return std::move(listing).error();
  RepoCheckouts out;
  out.primary = *primary;
  auto entries = worktree::parse_worktree_list(*listing);
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const auto& e = entries[i];
    if (e.prunable) continue;
    if (!fs::exists(fs::path(e.path), ec)) continue;
    fs::path p = canonical_or(e.path);
    // Tests the index in git's list rather than the first one kept: if the main worktree is gone,
    // a linked one must not take its place.
    if (i == 0) out.main_worktree = p;
    out.checkouts.push_back(Checkout{p, e.branch, p == out.primary});
  }
  return out;
}

// An annotated tag is peeled to its commit by "^{commit}". A git that can't start and a rev that
// doesn't resolve both give none.
std::optional<std::string> rev_oid(const fs::path& repo, std::string_view rev) {
  if (!rev.empty() && rev.front() == '-') return std::nullopt;
  auto r = sys::run_command(worktree::git_cmd(
      repo, {"rev-parse", "--verify", "--quiet", "--end-of-options", std::string(rev) + "^{commit}"}));
  if (!r.ok() || r->exit_code != 0) return std::nullopt;
  std::string id(text::trim(text::lossy_utf8(r->out)));
  if (id.empty()) return std::nullopt;
  return id;
}

// A wanted ref that doesn't resolve is no error; the search goes on, and the returned name tells
// which ref was used.
Result<std::pair<std::string, std::string>> resolve_base(const fs::path& repo,
                                                         const std::optional<std::string>& wanted) {
  if (wanted) {
    std::string w(text::trim(*wanted));
    if (!w.empty())
      if (auto id = rev_oid(repo, w)) return std::pair(w, *id);
  }
  auto remote = worktree::run(worktree::git_cmd(repo, {"symbolic-ref", "--short", "refs/remotes/origin/HEAD"}));
  if (remote.ok()) {
    std::string t(text::trim(*remote));
    if (!t.empty()) {
      // For "origin/main" the local "main" is tried first, and the remote-tracking ref only if
      // that is absent.
      std::string local = t.starts_with("origin/") ? t.substr(7) : t;
      if (auto id = rev_oid(repo, local)) return std::pair(local, *id);
      if (auto id = rev_oid(repo, t)) return std::pair(t, *id);
    }
  }
  for (const char* name : {"main", "master"})
    if (auto id = rev_oid(repo, name)) return std::pair(std::string(name), *id);
  return Error(ErrorKind::not_found,
               "no base branch found for " + repo.native() + " (tried origin/HEAD, main, master)");
}

// The pointers in `which` must be non-null and stay valid for the whole call.
std::vector<Result<CheckoutStatus>> statuses(const RepoCheckouts& repo, const std::vector<const Checkout*>& which,
                                             std::size_t max_workers) {
  std::vector<Result<CheckoutStatus>> out;
  if (which.empty()) return out;
  fs::path base_dir = which.front()->path;
  for (const auto& c : repo.checkouts)
    if (c.is_primary) {
      base_dir = c.path;
      break;
    }
  auto base = resolve_base(base_dir, std::nullopt);
  if (!base.ok()) {
    // The same error is repeated for each checkout, so results still line up with `which`.
    for (std::size_t i = 0; i < which.size(); ++i) out.push_back(Error(base.error().to_string()));
    return out;
  }
  // Sized up front and never resized; each slot is written by one thread, so no lock is needed.
  std::vector<std::optional<Result<CheckoutStatus>>> slots(which.size());
  std::atomic<std::size_t> next{0};
  const std::size_t workers = max_workers == 0 ? 1 : std::min(max_workers, which.size());
  {
    // Leaving this block joins the jthreads, so every slot is filled before the loop below
    // dereferences it.
    std::vector<std::jthread> threads;
    for (std::size_t w = 0; w < workers; ++w)
      threads.emplace_back([&] {
        // fetch_add hands out each index once, so a free worker takes the next checkout.
        for (std::size_t i; (i = next.fetch_add(1)) < which.size();)
          slots[i].emplace(status_of(repo, *which[i], base->first, base->second));
      });
  }
  for (auto& s : slots) out.push_back(std::move(*s));
  return out;
}

// Returns a pointer into `checkouts`, valid only as long as that vector is. Checkout paths should
// be canonical, as list_repo makes them, because `path` is normalized before comparing.
const Checkout* attribute(const std::vector<Checkout>& checkouts, const fs::path& path) {
  const fs::path p = normalize(path);
  const Checkout* best = nullptr;
  for (const auto& c : checkouts) {
    if (!worktree::path_within(p, c.path)) continue;
    // All candidates contain the path, so the longest is the deepest: /r/wt wins over /r for
    // /r/wt/a.
    if (best == nullptr || c.path.native().size() >= best->path.native().size()) best = &c;
  }
  return best;
}

}  // namespace qz::core::checkout
