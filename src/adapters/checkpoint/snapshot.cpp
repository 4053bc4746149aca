#include "adapters/checkpoint/checkpoints.hpp"
#include "adapters/checkpoint/git.hpp"
#include "adapters/checkpoint/label.hpp"
#include "adapters/checkpoint/run_locked.hpp"
#include "adapters/checkpoint/work_tree.hpp"

namespace qz::adapters::checkpoint {

namespace {

Result<void> snapshot_body(const Store& store, const std::string& ref, const std::string& uncovered_ref) {
  QZ_TRY_VOID(refuse_unsafe_work_tree(store.work_tree, store.git_dir));
  QZ_TRY(auto uncovered, store.stage_recovering());
  QZ_TRY(auto tree, store.write_tree());
  QZ_TRY(auto commit, store.commit_tree(tree, ref, std::nullopt));
  QZ_TRY(auto record, store.hash_blob(join_z(uncovered)));
  // One run: a label never gets a commit without its record, nor a record without its commit.
  return store.update_refs({{ref, commit}, {uncovered_ref, record}});
}

rt::awaitable<Result<void>> snapshot_of(Checkpoints checkpoints, std::string label) {
  auto ref = checkpoint_ref(label);
  if (!ref.ok()) co_return std::move(ref).error();
  const std::string uncovered_ref = std::string(kUncoveredRefs) + label;
  std::function<Result<void>(const Store&)> body = [ref = *ref, uncovered_ref](const Store& store) {
    return snapshot_body(store, ref, uncovered_ref);
  };
  auto pending = checkpoints.exclusive(std::move(body));
  auto taken = co_await std::move(pending);
  if (!taken.ok()) co_return std::move(taken).context("checkpoint snapshot " + quoted_text(label)).error();
  co_return Result<void>();
}

rt::awaitable<Result<void>> exclusive_on(std::shared_ptr<rt::TaskGroup> tasks, std::shared_ptr<const Store> store,
                                         std::function<Result<void>(const Store&)> op) {
  std::function<Result<void>()> work = [store, op]() -> Result<void> {
    store->clear_stale_index_lock();
    QZ_TRY(auto filters_off, store->with_filters_off());
    return op(filters_off);
  };
  auto pending = run_locked<void>(std::move(tasks), store->lock, std::move(work));
  auto result = co_await std::move(pending);
  co_return result;
}

}  // namespace

rt::awaitable<Result<void>> Checkpoints::snapshot(std::string label) const { return snapshot_of(*this, std::move(label)); }

rt::awaitable<Result<void>> Checkpoints::exclusive(std::function<Result<void>(const Store&)> op) const {
  return exclusive_on(tasks, store, std::move(op));
}

}  // namespace qz::adapters::checkpoint
