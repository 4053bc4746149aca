/*
 * Serves the worktree methods through a single dispatcher that picks a branch by method name. A
 * branch parses its parameters, moves the engine work into a job for the blocking pool and awaits
 * that job's outcome. The helpers above the dispatcher run inside those jobs and shape engine
 * results into JSON. Merge and create hold the engine's worktree gate for reading and remove holds
 * it for writing, so a removal excludes the other two, while several merges and creations may hold
 * the gate together.
 */
#include "daemon/rpc/worktree.hpp"

#include <memory>

#include "daemon/engine/engine.hpp"
#include "daemon/params/parse.hpp"
#include "daemon/rpc/blocking.hpp"
#include "protocol/params/review.hpp"
#include "support/text.hpp"

namespace qz::rpc::worktree {

namespace {

namespace fs = std::filesystem;
namespace pp = protocol::params;
using core::worktree::WorktreeInfo;
using engine::EnginePtr;

json::Value worktrees_json(const std::vector<WorktreeInfo>& list) {
  json::Value arr = json::Value::array();
  for (const auto& w : list) arr.push_back(worktrees::worktree_info_json(w));
  json::Value out = json::Value::object();
  out["worktrees"] = std::move(arr);
  return out;
}

json::Value files_json(const std::vector<core::worktree::FileDiff>& files) {
  json::Value out = json::Value::object();
  out["files"] = diff_files_json(files);
  return out;
}

// The presence of `merged` decides the shape: with a commit the client gets type `merged` and
// `commit`, without one type `conflicts` and `files`.
json::Value outcome_json(const core::worktree::MergeOutcome& m) {
  json::Value o = json::Value::object();
  if (m.merged) {
    o["type"] = "merged";
    o["commit"] = *m.merged;
  } else {
    o["type"] = "conflicts";
    json::Value files = json::Value::array();
    // Git file names may hold arbitrary bytes, but JSON strings have to be valid Unicode, so bad
    // sequences are replaced.
    for (const auto& f : m.conflicts) files.push_back(text::lossy_utf8(f));
    o["files"] = std::move(files);
  }
  json::Value out = json::Value::object();
  out["outcome"] = std::move(o);
  return out;
}

Outcome failed(const Error& e) { return Outcome(engine::into_rpc_error(e)); }

Outcome hidden(engine::Engine& e, const std::string& workspace_path) {
  // A folder without git has no worktrees to list, so a known path gets an empty list. The path is
  // still checked, which makes an unknown one an error and not an empty success.
  if (!e.worktree_choice(workspace_path).git) {
    auto known = e.require_known_path("workspace_path", workspace_path, false);
    if (!known.ok()) return failed(known.error());
    return worktrees_json({});
  }
  auto listed = e.worktree_list(workspace_path);
  if (!listed.ok()) return failed(listed.error());
  // Asks which of the listed worktrees are attributed to sessions in the hidden scope; the loop
  // below then filters the listing by that answer.
  auto used = e.session_worktrees(*listed, std::nullopt, engine::AttributionScope::Hidden);
  if (!used.ok()) return failed(used.error());
  std::vector<WorktreeInfo> out;
  // Matches on the path text and keeps the listing's order. Entries are moved out, so `listed`
  // must not be read afterwards.
  for (auto& w : *listed)
    if (used->contains(w.path.string())) out.push_back(std::move(w));
  return worktrees_json(out);
}

Outcome create(engine::Engine& e, const pp::WorktreeCreateParams& p) {
  // The path must be known to the engine before the disk is looked at; a known folder that has
  // since been deleted then fails the directory check with an invalid-params error.
  auto repo = e.require_known_path("workspace_path", p.workspace_path, false);
  if (!repo.ok()) return failed(repo.error());
  std::error_code ec;
  if (!fs::is_directory(*repo, ec))
    return Outcome::fail(kInvalidParams, "workspace_path `" + p.workspace_path + "` is not a directory");
  auto made = e.worktree_store->create_or_reuse(*repo, worktrees::workspace_id(p.workspace_path), p.branch, p.base_ref);
  if (!made.ok()) return failed(engine::adapter_err(made.error()));
  // The store may return a second item beside the worktree. When present it is handed back for
  // keeping, and only the worktree goes into the reply.
  if (made->second) e.worktree_store->keep(std::move(*made->second));
  json::Value out = json::Value::object();
  out["worktree"] = worktrees::worktree_info_json(made->first);
  return out;
}

Outcome merge(engine::Engine& e, const pp::WorktreeMergeParams& p) {
  auto repo = e.require_known_path("workspace_path", p.workspace_path, false);
  if (!repo.ok()) return failed(repo.error());
  // Conflicts are not an error here: they come back as a successful result and are told apart in
  // the JSON. Only a merge that could not be carried out takes the failure path.
  auto merged = e.worktree_merge(*repo, p.branch, p.base_ref);
  if (!merged.ok()) return failed(merged.error());
  return outcome_json(*merged);
}

template <class P>
Result<P> read(const json::Value& params) {
  return params::parse<P>(params);
}

}  // namespace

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

rt::awaitable<Outcome> handle(const RequestCtx& ctx, const std::string& method, json::Value params) {
  // Own share of the engine: `ctx` is only a reference, while the jobs and the code after each
  // suspension need the engine alive.
  EnginePtr e = ctx.engine;
  if (method == "worktree.list" || method == "worktree.hidden" || method == "worktree.unattached") {
    auto p = read<pp::WorktreeListParams>(params);
    if (!p.ok()) co_return Outcome::fail(kInvalidParams, p.error().message());
    std::string path = std::move(p->workspace_path);
    // Settled before the job starts, so the job captures a number instead of the method name: 0
    // lists all, 1 hidden, 2 unattached. For `worktree.hidden` the job therefore takes the
    // helper's filtered route.
    const int which = method == "worktree.list" ? 0 : method == "worktree.hidden" ? 1 : 2;
    auto op = blocking([e, path, which]() -> Outcome {
      if (which == 1) return hidden(*e, path);
      auto listed = which == 0 ? e->worktree_list(path) : e->worktree_unattached(path);
      if (!listed.ok()) return failed(listed.error());
      return worktrees_json(*listed);
    });
    Outcome out = co_await std::move(op);
    co_return out;
  }
  if (method == "worktree.diff") {
    auto p = read<pp::WorktreeDiffParams>(params);
    if (!p.ok()) co_return Outcome::fail(kInvalidParams, p.error().message());
    // The job shares ownership of the parsed parameters, so the strings it reads stay valid for as
    // long as it exists.
    auto args = std::make_shared<pp::WorktreeDiffParams>(std::move(*p));
    auto op = blocking([e, args]() -> Outcome {
      auto diff = e->worktree_diff(args->worktree_path, args->base_ref);
      if (!diff.ok()) return failed(diff.error());
      return files_json(*diff);
    });
    Outcome out = co_await std::move(op);
    co_return out;
  }
  if (method == "worktree.choice") {
    auto p = read<pp::WorktreeChoiceParams>(params);
    if (!p.ok()) co_return Outcome::fail(kInvalidParams, p.error().message());
    std::string path = std::move(p->workspace_path);
    auto op = blocking([e, path]() -> Outcome {
      auto choice = e->worktree_choice(path);
      json::Value out = json::Value::object();
      out["git"] = choice.git;
      // The engine's boolean becomes a word for clients: true gives `worktree`, false gives
      // `folder`.
      out["mode"] = choice.worktree ? "worktree" : "folder";
      return out;
    });
    Outcome out = co_await std::move(op);
    co_return out;
  }
  if (method == "worktree.merge" || method == "worktree.create") {
    // Shared with chat creation: no removal runs while a worktree is made, reused or merged.
    auto gate = co_await e->worktree_gate.read();
    // Parsing happens with the gate already held, and a parse failure releases it by leaving the
    // scope.
    if (method == "worktree.merge") {
      auto p = read<pp::WorktreeMergeParams>(params);
      if (!p.ok()) co_return Outcome::fail(kInvalidParams, p.error().message());
      auto args = std::make_shared<pp::WorktreeMergeParams>(std::move(*p));
      auto op = blocking([e, args]() -> Outcome { return merge(*e, *args); });
      Outcome out = co_await std::move(op);
      co_return out;
    }
    auto p = read<pp::WorktreeCreateParams>(params);
    if (!p.ok()) co_return Outcome::fail(kInvalidParams, p.error().message());
    auto args = std::make_shared<pp::WorktreeCreateParams>(std::move(*p));
    auto op = blocking([e, args]() -> Outcome { return create(*e, *args); });
    Outcome out = co_await std::move(op);
    co_return out;
  }
  if (method == "worktree.remove") {
    // Parsed before the gate is requested, so a malformed request neither waits for running merges
    // nor blocks new ones.
    auto p = read<pp::WorktreeRemoveParams>(params);
    if (!p.ok()) co_return Outcome::fail(kInvalidParams, p.error().message());
    auto args = std::make_shared<pp::WorktreeRemoveParams>(std::move(*p));
    // Exclusive: no chat is created or forked into the worktree between the checks and the removal.
    auto gate = co_await e->worktree_gate.write();
    // `gate` is a local of this coroutine and lives past the await below, so exclusivity covers
    // the whole job. Ending its scope earlier would let a creation overlap the removal.
    auto op = blocking([e, args]() -> Outcome {
      // An absent `force` counts as false; forcing has to be asked for.
      auto removed = e->worktree_remove(args->workspace_path, args->path, args->force.value_or(false));
      if (!removed.ok()) return failed(removed.error());
      return json::Value::object();
    });
    Outcome out = co_await std::move(op);
    co_return out;
  }
  // Reached only when no branch matched, since a matched branch returns from within.
  co_return unknown_method(method);
}

}  // namespace qz::rpc::worktree
