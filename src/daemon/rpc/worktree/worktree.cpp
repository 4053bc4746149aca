/*
 * Connects worktree requests to the engine's worktrees component and converts its results to JSON.
 * The three listings, diff and choice make synchronous engine calls, so they are wrapped in a job
 * for the blocking pool. Merge, create and remove call engine operations that are awaitable
 * themselves and are awaited directly. Both routes end alike: an error goes through one failure
 * helper and a value through a converter. Paths and git text pass through a lossy UTF-8 step on
 * the way, because neither is guaranteed to be valid UTF-8.
 */
#include "daemon/rpc/worktree/worktree.hpp"

#include <memory>
#include <utility>

#include "daemon/engine/engine.hpp"
#include "daemon/engine/worktrees/session_checkouts.hpp"
#include "daemon/engine/worktrees/store.hpp"
#include "daemon/rpc/bind/blocking.hpp"
#include "support/text.hpp"

namespace qz::rpc::worktree {

namespace {

namespace fs = std::filesystem;
using core::worktree::WorktreeInfo;

json::Value worktrees_json(const std::vector<WorktreeInfo>& list) {
  json::Value arr = json::Value::array();
  for (const auto& w : list) arr.push_back(worktree_info_json(w));
  json::Value out = json::Value::object();
  out["worktrees"] = std::move(arr);
  return out;
}

json::Value files_json(const std::vector<core::worktree::FileDiff>& files) {
  json::Value out = json::Value::object();
  out["files"] = diff_files_json(files);
  return out;
}

// Exactly one of two shapes results: a present `merged` gives its commit, otherwise the
// conflicting files are listed. Either object sits under `outcome`, so clients branch on `type`.
json::Value outcome_json(const core::worktree::MergeOutcome& m) {
  json::Value o = json::Value::object();
  if (m.merged) {
    o["type"] = "merged";
    o["commit"] = *m.merged;
  } else {
    o["type"] = "conflicts";
    json::Value files = json::Value::array();
    for (const auto& f : m.conflicts) files.push_back(text::lossy_utf8(f));
    o["files"] = std::move(files);
  }
  json::Value out = json::Value::object();
  out["outcome"] = std::move(o);
  return out;
}

Outcome failed(const Error& e) { return engine_failure(e); }

// list, hidden or unattached, in one blocking job.
enum class Listing { all, hidden, unattached };

// Shared body of the three listing methods; they differ only in the engine call that `which`
// selects.
rt::awaitable<Outcome> list_worktrees(EnginePtr e, std::string path, Listing which) {
  // The captures are copies or shared ownership, so the job holds no reference into this
  // coroutine's frame.
  auto op = blocking([e, path, which]() -> Outcome {
    auto& worktrees = e->worktrees();
    auto listed = which == Listing::all      ? worktrees.worktree_list(path)
                  : which == Listing::hidden ? worktrees.worktree_hidden(path)
                                             : worktrees.worktree_unattached(path);
    if (!listed.ok()) return failed(listed.error());
    return worktrees_json(*listed);
  });
  Outcome out = co_await std::move(op);
  co_return out;
}

// Works on the native bytes of the path, so a name that is not valid UTF-8 still yields text. The
// replacement loses information: the result may not lead back to the same file.
std::string lossy(const fs::path& p) { return text::lossy_utf8(p.native()); }

}  // namespace

json::Value worktree_info_json(const WorktreeInfo& info) {
  json::Value v = json::Value::object();
  v["id"] = info.id;
  v["repo_root"] = lossy(info.repo_root);
  v["branch"] = text::lossy_utf8(info.branch);
  v["path"] = lossy(info.path);
  v["base_ref"] = text::lossy_utf8(info.base_ref);
  v["status"] = std::string(worktrees::status_word(info.status));
  return v;
}

json::Value checkouts_json(const std::vector<checkouts::SessionCheckout>& rows) {
  json::Value out = json::Value::array();
  for (const auto& r : rows) {
    json::Value v = json::Value::object();
    v["checkout"] = lossy(r.path);
    v["repo_root"] = lossy(r.repo_root);
    v["is_worktree"] = r.is_worktree;
    // A row without a branch gets an explicit null, so the key is present in each row and clients
    // need not test for it.
    v["branch"] = r.branch ? json::Value(text::lossy_utf8(*r.branch)) : json::Value();
    v["head"] = r.head;
    v["base_ref"] = text::lossy_utf8(r.base_ref);
    v["ahead"] = r.ahead;
    v["behind"] = r.behind;
    v["dirty"] = r.dirty;
    // Sent as a word, not as the enum's number, so clients do not depend on the order of its
    // values.
    v["landed"] = std::string(checkouts::landed_word(r.landed));
    v["file_count"] = r.file_count;
    v["last_touched_ms"] = r.last_touched_ms;
    out.push_back(std::move(v));
  }
  return out;
}

json::Value diff_files_json(const std::vector<core::worktree::FileDiff>& files) {
  json::Value arr = json::Value::array();
  for (const auto& f : files) {
    json::Value v = json::Value::object();
    v["path"] = text::lossy_utf8(f.path);
    v["status"] = f.status;
    v["unified"] = text::lossy_utf8(f.unified);
    arr.push_back(std::move(v));
  }
  return arr;
}

rt::awaitable<Outcome> list(EnginePtr e, pp::WorktreeListParams p) {
  // Not a coroutine itself: it returns the shared body's awaitable. That is sound because the
  // engine pointer and path are moved into by-value parameters, so nothing refers to `p` after the
  // return.
  return list_worktrees(std::move(e), std::move(p.workspace_path), Listing::all);
}

rt::awaitable<Outcome> hidden(EnginePtr e, pp::WorktreeListParams p) {
  return list_worktrees(std::move(e), std::move(p.workspace_path), Listing::hidden);
}

rt::awaitable<Outcome> unattached(EnginePtr e, pp::WorktreeListParams p) {
  return list_worktrees(std::move(e), std::move(p.workspace_path), Listing::unattached);
}

rt::awaitable<Outcome> diff(EnginePtr e, pp::WorktreeDiffParams p) {
  // Shared ownership keeps both strings alive for the job, which receives a copy of the pointer
  // instead of the parameters.
  auto args = std::make_shared<pp::WorktreeDiffParams>(std::move(p));
  auto op = blocking([e, args]() -> Outcome {
    auto diff = e->worktrees().worktree_diff(args->worktree_path, args->base_ref);
    if (!diff.ok()) return failed(diff.error());
    return files_json(*diff);
  });
  Outcome out = co_await std::move(op);
  co_return out;
}

rt::awaitable<Outcome> choice(EnginePtr e, pp::WorktreeChoiceParams p) {
  std::string path = std::move(p.workspace_path);
  auto op = blocking([e, path]() -> Outcome {
    // The call has no error branch: its result is used directly, so this method answers with a
    // choice and not with a failure of its own.
    auto choice = e->worktrees().worktree_choice(path);
    json::Value out = json::Value::object();
    out["git"] = choice.git;
    out["mode"] = choice.worktree ? "worktree" : "folder";
    return out;
  });
  Outcome out = co_await std::move(op);
  co_return out;
}

rt::awaitable<Outcome> merge(EnginePtr e, pp::WorktreeMergeParams p) {
  // No blocking job is wrapped around this call, as the engine hands back an operation that can be
  // awaited.
  auto op = e->worktrees().merge_worktree(std::move(p.workspace_path), std::move(p.branch), std::move(p.base_ref));
  auto merged = co_await std::move(op);
  if (!merged.ok()) co_return failed(merged.error());
  // A merge stopped by conflicts also arrives here as a value and is answered as a success of type
  // `conflicts`.
  co_return outcome_json(*merged);
}

rt::awaitable<Outcome> create(EnginePtr e, pp::WorktreeCreateParams p) {
  auto op = e->worktrees().create_worktree(std::move(p.workspace_path), std::move(p.branch), std::move(p.base_ref));
  auto made = co_await std::move(op);
  if (!made.ok()) co_return failed(made.error());
  json::Value out = json::Value::object();
  // Uses the same converter as the listings, so a new worktree looks to clients just like a listed
  // one.
  out["worktree"] = worktree_info_json(*made);
  co_return out;
}

rt::awaitable<Outcome> remove(EnginePtr e, pp::WorktreeRemoveParams p) {
  // Leaving out `force` means false, so a forced removal happens only on explicit request.
  auto op = e->worktrees().remove_worktree(std::move(p.workspace_path), std::move(p.path), p.force.value_or(false));
  auto removed = co_await std::move(op);
  if (!removed.ok()) co_return failed(removed.error());
  // Success has nothing to report, so the reply is an empty object and not null.
  co_return json::Value::object();
}

}  // namespace qz::rpc::worktree
