#include <sys/stat.h>

#include <cerrno>

#include "adapters/checkpoint/checkpoints.hpp"
#include "adapters/checkpoint/git.hpp"
#include "adapters/checkpoint/lock.hpp"
#include "adapters/checkpoint/log_target.hpp"
#include "adapters/checkpoint/managed_files.hpp"
#include "adapters/checkpoint/memo.hpp"
#include "adapters/checkpoint/writers.hpp"
#include "adapters/checkpoint/run_locked.hpp"
#include "adapters/checkpoint/work_tree.hpp"
#include "support/log.hpp"
#include "sys/fs.hpp"

namespace qz::adapters::checkpoint {

namespace fs = std::filesystem;

namespace {

struct Resolved {
  fs::path git_dir, work_tree;
};

Result<Resolved> resolve_and_check(const fs::path& store_path, const fs::path& workspace) {
  QZ_TRY(auto git_dir, resolve_path(store_path));
  QZ_TRY(auto work_tree, resolve_path(workspace));
  QZ_TRY_VOID(refuse_unsafe_work_tree(work_tree, git_dir));
  return Resolved{std::move(git_dir), std::move(work_tree)};
}

// A store made before its files were kept owner-only: every entry loses its group and other bits, once
// (the repository folder itself is done last, so a walk cut short is done again at the next opening).
Result<void> make_owner_only(const fs::path& git_dir) {
  struct stat st {};
  if (::lstat(git_dir.c_str(), &st) != 0) {
    if (errno == ENOENT) return {};
    return Error::from_errno("checkpoint: reading " + shown(git_dir), errno);
  }
  if (!S_ISDIR(st.st_mode) || (st.st_mode & 077) == 0) return {};
  std::error_code ec;
  for (fs::recursive_directory_iterator it(git_dir, ec), end; !ec && it != end; it.increment(ec)) {
    struct stat entry {};
    if (::lstat(it->path().c_str(), &entry) != 0 || S_ISLNK(entry.st_mode) || (entry.st_mode & 077) == 0) continue;
    if (::chmod(it->path().c_str(), entry.st_mode & 07700) != 0)
      return Error::from_errno("checkpoint: restricting " + shown(it->path()), errno);
  }
  if (ec) return Error::from_errno("checkpoint: listing " + shown(git_dir), ec.value());
  if (::chmod(git_dir.c_str(), st.st_mode & 07700) != 0)
    return Error::from_errno("checkpoint: restricting " + shown(git_dir), errno);
  return {};
}

// Under the store's lock.
Result<void> prepare(const Store& opened) {
  if (opened.memo) opened.memo->forget();
  if (const fs::path parent = opened.git_dir.parent_path(); !parent.empty() && parent != opened.git_dir) {
    auto made = sys::create_private_dirs(parent);
    if (!made.ok()) return std::move(made).context("checkpoint: creating " + shown(parent)).error();
  }
  // Before git, which would make the repository folder itself owner-only and so hide an older store.
  QZ_TRY_VOID(make_owner_only(opened.git_dir));
  // Without a template git copies no sample hooks, description or info files. Re-initialising an
  // existing repository leaves its objects and refs alone. Everything it makes is owner-only.
  sys::Command init = isolated_git();
  init.args = {"init", "--quiet", "--bare", "--template=", "--shared=0600", opened.git_dir.native()};
  QZ_TRY(auto inited, run(init, std::nullopt, "init"));
  opened.clear_stale_index_lock();
  QZ_TRY(const Store store, opened.with_filters_off());
  QZ_TRY_VOID(sys::create_private_dirs(store.git_dir / "info"));
  QZ_TRY_VOID(write_atomic_if_changed(store.git_dir / "info" / "exclude", kManagedExclude));
  QZ_TRY_VOID(write_atomic_if_changed(store.git_dir / "info" / "attributes", kManagedAttributes));
  // Snapshots name the empty blob in index entries without writing it.
  sys::Command empty_blob = store.git(false);
  empty_blob.args.insert(empty_blob.args.end(), {"hash-object", "-w", "--stdin"});
  QZ_TRY(auto hashed, run(empty_blob, std::string(), "hash-object"));
  // The one collection of the store's life: every other command runs with gc.auto=0.
  sys::Command gc = store.git(false);
  gc.args.insert(gc.args.end(), {"-c", "gc.auto=6700", "-c", "gc.autoPackLimit=50", "gc", "--auto", "--quiet"});
  if (auto collected = run(gc, std::nullopt, "gc --auto"); !collected.ok()) {
    const std::string error = collected.error().to_string();
    log::warn(kTarget, "checkpoint: gc --auto failed", {log::kv("error", error)});
  }
  return {};
}

}  // namespace

rt::awaitable<Result<Checkpoints>> Checkpoints::open(fs::path store_path, fs::path workspace) {
  auto check = [store_path, workspace] { return resolve_and_check(store_path, workspace); };
  auto checking = rt::spawn_blocking(std::move(check));
  auto resolved = co_await std::move(checking);
  if (!resolved.ok()) co_return std::move(resolved).error();
  auto store = std::make_shared<Store>();
  store->git_dir = std::move(resolved->git_dir);
  store->work_tree = std::move(resolved->work_tree);
  store->lock = lock_for(store->git_dir);
  store->memo = memo_for(store->git_dir);
  store->writers = std::make_shared<Writers>();
  std::shared_ptr<const Store> frozen = store;
  auto tasks = std::make_shared<rt::TaskGroup>();
  std::function<Result<void>()> work = [frozen] { return prepare(*frozen); };
  auto pending = run_locked<void>(tasks, frozen->lock, std::move(work));
  auto prepared = co_await std::move(pending);
  if (!prepared.ok()) co_return std::move(prepared).error();
  co_return Checkpoints{std::move(frozen), std::move(tasks)};
}

}  // namespace qz::adapters::checkpoint
