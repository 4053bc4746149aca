#include "adapters/checkpoint/checkpoints.hpp"
#include "adapters/checkpoint/git.hpp"
#include "adapters/checkpoint/lock.hpp"
#include "adapters/checkpoint/log_target.hpp"
#include "adapters/checkpoint/managed_files.hpp"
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

// Under the store's lock.
Result<void> prepare(const Store& store) {
  if (const fs::path parent = store.git_dir.parent_path(); !parent.empty() && parent != store.git_dir) {
    auto made = sys::create_private_dirs(parent);
    if (!made.ok()) return std::move(made).context("checkpoint: creating " + shown(parent)).error();
  }
  // Without a template git copies no sample hooks, description or info files. Re-initialising an
  // existing repository leaves its objects and refs alone.
  sys::Command init = isolated_git();
  init.args = {"init", "--quiet", "--bare", "--template=", store.git_dir.native()};
  QZ_TRY(auto inited, run(init, std::nullopt, "init"));
  store.clear_stale_index_lock();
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
  std::shared_ptr<const Store> frozen = store;
  auto tasks = std::make_shared<rt::TaskGroup>();
  std::function<Result<void>()> work = [frozen] { return prepare(*frozen); };
  auto pending = run_locked<void>(tasks, frozen->lock, std::move(work));
  auto prepared = co_await std::move(pending);
  if (!prepared.ok()) co_return std::move(prepared).error();
  co_return Checkpoints{std::move(frozen), std::move(tasks)};
}

}  // namespace qz::adapters::checkpoint
