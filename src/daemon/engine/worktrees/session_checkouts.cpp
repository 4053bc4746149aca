/*
 * Works out which checkouts of a repository a chat touched and summarises each as a row.
 * attribute_session maps the recorded files and command folders to checkouts, reads statuses while
 * ignore checks run on threads, removes the ignored files, then builds and sorts the rows. The
 * per-checkout file map drives all of this: it selects the checkouts, feeds the ignore checks and
 * supplies the counts and times.
 */
#include "daemon/engine/worktrees/session_checkouts.hpp"

#include <algorithm>
#include <map>
#include <set>
#include <thread>

#include "core/worktree/git.hpp"
#include "support/log.hpp"
#include "support/text.hpp"

namespace qz::checkouts {

namespace fs = std::filesystem;
namespace cc = core::checkout;
using core::worktree::same_path;

namespace {

constexpr std::string_view kTarget = "qz::checkouts";
constexpr std::size_t kStatusWorkers = 8;

std::string lossy(const fs::path& p) { return text::lossy_utf8(p.native()); }

// Component-wise order of two paths.
bool path_less(const fs::path& a, const fs::path& b) {
  // Comparing by component puts a/b before a-b, because a sorts before a-b. Plain text order would
  // reverse them, since '-' sorts before '/'.
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(),
                                      [](const fs::path& x, const fs::path& y) { return x.native() < y.native(); });
}

}  // namespace

Result<std::vector<SessionCheckout>> attribute_session(const SessionWork& work) {
  QZ_TRY(auto repo, cc::list_repo(work.workspace));
  const fs::path workspace = cc::normalize(work.workspace);

  // Checkout path text -> (file text -> newest time); a file outside every checkout is dropped.
  std::map<std::string, std::map<std::string, std::uint64_t>> files;
  for (const auto& [path, ms] : work.files) {
    const fs::path n = cc::normalize(path);
    const cc::Checkout* c = cc::attribute(repo.checkouts, n);
    if (c == nullptr) continue;
    auto& slot = files[c->path.native()][lossy(n)];
    // A new slot starts at 0, so the maximum keeps the newest time when several recorded paths
    // normalize to the same file.
    slot = std::max(slot, ms);
  }

  // Checkouts the chat's commands ran in count like its own folder.
  std::set<std::string> ran_in;
  for (const auto& folder : work.ran_in)
    if (const cc::Checkout* c = cc::attribute(repo.checkouts, cc::normalize(folder))) ran_in.insert(c->path.native());
  auto own = [&](const cc::Checkout& c) { return same_path(c.path, workspace) || ran_in.contains(c.path.native()); };

  // These pointers refer into repo.checkouts, which must stay unchanged while they are used. The
  // order matters too: statuses[i] belongs to kept[i].
  std::vector<const cc::Checkout*> kept;
  for (const auto& c : repo.checkouts)
    if (files.contains(c.path.native()) || own(c)) kept.push_back(&c);

  // One ignore check per checkout with files, each on a thread of its own, while the statuses are read.
  struct Check {
    std::string checkout;
    std::set<std::string> paths;
    Result<std::set<std::string>> ignored = std::set<std::string>{};
  };
  std::vector<Check> checks;
  for (const auto& [checkout, map] : files) {
    Check c{checkout, {}};
    for (const auto& [file, ms] : map) c.paths.insert(file);
    checks.push_back(std::move(c));
  }
  std::vector<Result<cc::CheckoutStatus>> statuses;
  {
    std::vector<std::jthread> threads;
    threads.reserve(checks.size());
    // Each thread holds a reference to its own element of checks, so the vector must not grow
    // here. The jthreads join at the end of this block, before any ignored result is read.
    for (auto& c : checks) threads.emplace_back([&c] { c.ignored = cc::ignored_paths(c.checkout, c.paths); });
    statuses = cc::statuses(repo, kept, kStatusWorkers);
  }
  for (const auto& c : checks) {
    if (!c.ignored.ok()) {
      const std::string error = c.ignored.error().to_string();
      log::warn(kTarget, "ignore check failed; counting all paths",
                {log::kv("path", c.checkout), log::kv("error", error)});
      continue;
    }
    auto& map = files[c.checkout];
    for (const auto& p : *c.ignored) map.erase(p);
    // Dropping the empty entry makes has_files false below, so a checkout with only ignored files
    // counts as one without files.
    if (map.empty()) files.erase(c.checkout);
  }

  std::vector<SessionCheckout> rows;
  for (std::size_t i = 0; i < kept.size(); ++i) {
    const cc::Checkout& c = *kept[i];
    auto it = files.find(c.path.native());
    const bool has_files = it != files.end();
    // The checkout was kept for its files, but all of them proved to be ignored and no command ran
    // there.
    if (!has_files && !own(c)) continue;
    if (!statuses[i].ok()) {
      const std::string error = statuses[i].error().to_string();
      log::warn(kTarget, "checkout status failed; skipping", {log::kv("path", lossy(c.path)), log::kv("error", error)});
      continue;
    }
    SessionCheckout row{std::move(*statuses[i])};
    if (has_files) {
      row.file_count = it->second.size();
      for (const auto& [file, ms] : it->second) row.last_touched_ms = std::max(row.last_touched_ms, ms);
    } else if (row.landed == cc::Landed::merged) {
      // Without a counted file the chat has no change here that could have been merged. Other
      // states pass through as they are.
      row.landed = cc::Landed::nothing;
    }
    rows.push_back(std::move(row));
  }
  // Rows without files keep a time of 0, so they come after those with a later time and are
  // ordered among themselves by path.
  std::stable_sort(rows.begin(), rows.end(), [](const SessionCheckout& a, const SessionCheckout& b) {
    if (a.last_touched_ms != b.last_touched_ms) return a.last_touched_ms > b.last_touched_ms;
    return path_less(a.path, b.path);
  });
  return rows;
}

std::string_view landed_word(cc::Landed l) {
  switch (l) {
    case cc::Landed::merged: return "merged";
    case cc::Landed::open: return "open";
    case cc::Landed::nothing: return "nothing";
  }
  // Reached only by a value outside the listed enumerators.
  return "nothing";
}

}  // namespace qz::checkouts
