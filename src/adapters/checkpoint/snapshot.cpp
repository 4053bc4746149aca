#include "adapters/checkpoint/checkpoints.hpp"
#include "adapters/checkpoint/git.hpp"
#include "adapters/checkpoint/label.hpp"
#include "adapters/checkpoint/run_locked.hpp"
#include "adapters/checkpoint/work_tree.hpp"

namespace qz::adapters::checkpoint {

namespace {

// What capture kept for the recording.
struct Captured {
  std::vector<std::string> uncovered;
  // Known already: the index is as the last snapshot left it after writing its tree; the uncovered list
  // is the last one.
  std::optional<std::string> tree, record;
  // The memo once the recording is done (tree and record still to fill in).
  SnapshotMemo next;
};

// Whether the work tree and everything else staging reads are as they were when the memo's snapshot read
// them, so that its tree and record hold for the work tree now (witness.hpp).
bool unchanged_since(const SnapshotMemo& memo, const SnapshotMemo& now) {
  return memo.witness && memo.witness->settled && now.witness && now.witness->entries == memo.witness->entries &&
         now.store_files == memo.store_files && memo.index && now.index == memo.index && !memo.tree.empty() &&
         !memo.record.empty();
}

// Everything that reads the work tree.
Result<Captured> capture_body(const Store& store, SnapshotMemo& memo, std::chrono::nanoseconds settle) {
  QZ_TRY_VOID(refuse_unsafe_work_tree(store.work_tree, store.git_dir));
  const std::filesystem::path index = store.git_dir / "index";
  Captured out;
  // The store's files before the work tree, the work tree before git reads it: a change made meanwhile
  // shows at the next look.
  const ConfigFile config = store.config_file();
  out.next.store_files = store_files(store.git_dir, config);
  // A configuration that includes other files may change without its own text changing.
  if (!memo.too_big && !may_name_filters(config)) {
    Look look = look_at(store.work_tree, std::chrono::system_clock::now(), settle);
    memo.too_big = look.too_big;
    out.next.witness = std::move(look.witness);
  }
  out.next.too_big = memo.too_big;
  out.next.index = index_mark(index);
  if (unchanged_since(memo, out.next)) {
    if (memo.not_captured.any()) warn_not_captured(memo.not_captured);
    out.uncovered = memo.uncovered;
    out.tree = memo.tree;
    out.record = memo.record;
    out.next = memo;
    return out;
  }
  QZ_TRY(out.uncovered, store.stage_recovering(&out.next.not_captured));
  out.next.index = index_mark(index);
  if (!memo.tree.empty() && memo.index && out.next.index == memo.index) out.tree = memo.tree;
  if (!memo.record.empty() && out.uncovered == memo.uncovered) out.record = memo.record;
  out.next.uncovered = out.uncovered;
  return out;
}

// Everything else: objects and refs from what capture kept, and the memo for the next snapshot.
Result<void> record_body(const Store& store, Captured captured, const std::string& ref,
                         const std::string& uncovered_ref, SnapshotMemo& memo) {
  std::string tree;
  if (captured.tree) {
    // The index is as capture last marked it.
    tree = std::move(*captured.tree);
  } else {
    QZ_TRY(tree, store.write_tree());
    // write-tree may have written the index (its cached trees).
    captured.next.index = index_mark(store.git_dir / "index");
  }
  QZ_TRY(auto commit, store.commit_tree(tree, ref, std::nullopt));
  std::string record;
  if (captured.record) {
    record = std::move(*captured.record);
  } else {
    QZ_TRY(record, store.hash_blob(join_z(captured.uncovered)));
  }
  // One run: a label never gets a commit without its record, nor a record without its commit.
  QZ_TRY_VOID(store.update_refs({{ref, commit}, {uncovered_ref, record}}));
  captured.next.tree = std::move(tree);
  captured.next.record = std::move(record);
  memo = std::move(captured.next);
  return {};
}

// Under the store's lock.
Result<void> snapshot_work(const Store& store, const std::string& ref, const std::string& uncovered_ref,
                           std::chrono::nanoseconds settle) {
  SnapshotMemo none;
  SnapshotMemo& memo = store.memo ? *store.memo : none;
  store.clear_stale_index_lock();
  auto filters_off = store.with_filters_off();
  if (!filters_off.ok()) {
    memo.forget();
    return std::move(filters_off).error();
  }
  auto captured = capture_body(*filters_off, memo, settle);
  if (!captured.ok()) {
    memo.forget();
    return std::move(captured).error();
  }
  auto recorded = record_body(*filters_off, std::move(*captured), ref, uncovered_ref, memo);
  if (!recorded.ok()) memo.forget();
  return recorded;
}

rt::awaitable<Result<void>> snapshot_of(Checkpoints checkpoints, std::string label) {
  auto ref = checkpoint_ref(label);
  if (!ref.ok()) co_return std::move(ref).error();
  const std::string uncovered_ref = std::string(kUncoveredRefs) + label;
  std::function<Result<void>()> work = [store = checkpoints.store, ref = *ref, uncovered_ref,
                                        settle = checkpoints.settle] {
    return snapshot_work(*store, ref, uncovered_ref, settle);
  };
  auto running = run_locked<void>(checkpoints.tasks, checkpoints.store->lock, std::move(work));
  auto taken = co_await std::move(running);
  if (!taken.ok()) co_return std::move(taken).context("checkpoint snapshot " + quoted_text(label)).error();
  co_return Result<void>();
}

rt::awaitable<Result<void>> exclusive_on(std::shared_ptr<rt::TaskGroup> tasks, std::shared_ptr<const Store> store,
                                         std::function<Result<void>(const Store&)> op) {
  std::function<Result<void>()> work = [store, op]() -> Result<void> {
    // Whatever `op` changes, the next snapshot reads afresh.
    if (store->memo) store->memo->forget();
    store->clear_stale_index_lock();
    QZ_TRY(auto filters_off, store->with_filters_off());
    return op(filters_off);
  };
  auto pending = run_locked<void>(std::move(tasks), store->lock, std::move(work));
  auto result = co_await std::move(pending);
  co_return result;
}

}  // namespace

rt::awaitable<Result<void>> Checkpoints::snapshot(std::string label) const {
  return snapshot_of(*this, std::move(label));
}

rt::awaitable<Result<void>> Checkpoints::exclusive(std::function<Result<void>(const Store&)> op) const {
  return exclusive_on(tasks, store, std::move(op));
}

}  // namespace qz::adapters::checkpoint
