#pragma once
// A chat's checkpoint store: the private bare repository `checkpoints.git` in the session's directory
// whose work tree is the chat's workspace, and the git steps that snapshots and restores are made of.
//
// A Store never changes after opening (Checkpoints::open). Every member function below blocks while git or
// the file system works: they run on the blocking pool, under the store's lock, inside
// Checkpoints::exclusive or the opening.

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "adapters/checkpoint/config_file.hpp"
#include "adapters/checkpoint/memo.hpp"
#include "support/error.hpp"
#include "support/rt/sync.hpp"
#include "sys/command.hpp"

namespace qz::adapters::checkpoint {

// A regular file larger than this is not captured (recorded as uncovered instead).
inline constexpr std::uint64_t kSizeLimit = 52428800;
// The empty blob, which every opened store holds.
inline constexpr std::string_view kEmptyBlob = "e69de29bb2d1d6434b8b29ae775ad8c2e48c5391";
inline constexpr std::string_view kZeroId = "0000000000000000000000000000000000000000";
// Appended to a nested repository's directory: an index entry there makes git list the files inside it.
inline constexpr std::string_view kNestedSeed = ".qz-checkpoint-nested-seed";

// Paths (relative to the work tree, as bytes) filed by what lies there now, each list in input order.
class Writers;

struct Sorted {
  std::vector<std::string> add;        // regular files within the limit, and symbolic links
  std::vector<std::string> gone;       // absent, under a non-directory, or now a directory
  std::vector<std::string> oversized;  // regular files over the limit
  std::vector<std::string> special;    // sockets, FIFOs, devices, and paths whose status can't be read
};

struct Untracked {
  std::vector<std::string> files;
  std::vector<std::string> seeds;   // seed entries added to the index meanwhile
  std::vector<std::string> nested;  // nested repositories not captured, with a trailing "/"
};

struct Store {
  std::filesystem::path git_dir;    // canonical
  std::filesystem::path work_tree;  // canonical
  std::shared_ptr<rt::Mutex> lock;  // lock_for(git_dir)
  // The content filter drivers the store's configuration names, each switched off in every run; read
  // afresh for each operation (with_filters_off), empty in the store the opening hands out.
  std::vector<std::string> filter_drivers;
  // The configuration file as with_filters_off read it for this operation; none in the store the opening
  // hands out (config_file reads it then).
  std::optional<ConfigFile> config;
  // memo_for(git_dir); none: snapshots remember nothing.
  std::shared_ptr<SnapshotMemo> memo;
  // The opening's long-lived git children for commits and refs (writers.hpp); none: one-shot runs only.
  std::shared_ptr<Writers> writers;

  // isolated_git with --git-dir, optionally --work-tree (then also the child's working directory), and
  // the store's configuration overrides.
  sys::Command git(bool with_work_tree) const;

  // `config`, or the file read now.
  ConfigFile config_file() const;

  // A copy of the store whose runs switch off every filter driver its configuration defines now. Runs git
  // only when the configuration file holds a word that could lead to one ("filter", "include",
  // "worktreeConfig", in any case).
  Result<Store> with_filters_off() const;

  // Removes `index.lock` in git_dir when it was last modified more than 60 s before `now` (a younger one,
  // or one dated in the future, may belong to a git still running). Never fails.
  void clear_stale_index_lock() const;
  void clear_stale_index_lock(std::chrono::system_clock::time_point now) const;

  // Brings the store's index in line with the work tree and gives the uncovered list (paths in the order
  // of the uncovered record). stage_recovering rebuilds a corrupt index once. `not_captured` gets the
  // counts of the warning logged when some files could not be captured.
  Result<std::vector<std::string>> stage_recovering(NotCaptured* not_captured = nullptr) const;
  Result<std::vector<std::string>> stage(NotCaptured* not_captured = nullptr) const;
  Sorted sort_paths(const std::vector<std::string>& paths) const;
  // `first`: the whole work tree's listing (list_others()), when it was taken already.
  Result<Untracked> list_untracked(std::optional<Result<std::string>> first = std::nullopt) const;
  // Untracked paths outside the ignore rules, inside `pathspecs` (all of them when empty), NUL-separated.
  Result<std::string> list_others(const std::vector<std::string>& pathspecs) const;
  // Adds to the index; the paths that could not be read are dropped from it and given back.
  Result<std::vector<std::string>> add_paths(const std::vector<std::string>& paths) const;
  Result<void> update_index_add(const std::vector<std::string>& paths) const;
  Result<void> remove_entries(const std::vector<std::string>& paths) const;
  // Records made with push_index_info; `index_file` set: that index instead of the store's own.
  Result<void> index_info(const std::string& records,
                          const std::optional<std::filesystem::path>& index_file = std::nullopt) const;
  Result<std::string> write_tree() const;
  Result<std::string> commit_tree(const std::string& tree, const std::string& message,
                                  const std::optional<std::string>& parent) const;
  Result<std::string> hash_blob(const std::string& bytes) const;
  // All refs change or none does; existing refs are overwritten, symbolic ones replaced.
  Result<void> update_refs(const std::vector<std::pair<std::string, std::string>>& refs) const;

  // The commit a name denotes, or none.
  Result<std::optional<std::string>> resolve(const std::string& name) const;
  Result<std::optional<std::string>> resolve_object(const std::string& spec) const;
  // The uncovered record under `ref` as a set, one trailing "/" removed from each entry; empty without one.
  Result<std::set<std::string>> uncovered_record(const std::string& ref) const;
  // The tree-ish to check out: the checkpoint commit itself, or a tree that keeps what lies outside
  // coverage as it is now.
  Result<std::string> apply_tree(const std::string& checkpoint, const std::vector<std::string>& uncovered_now,
                                 const std::vector<std::pair<std::string, std::string>>& uncovered_at_checkpoint) const;
};

// Whether the store's configuration file could define a filter driver, itself or through another file: it
// holds "filter", "include" or "worktreeConfig" in any case, or can't be read.
bool may_name_filters(const ConfigFile& config);

// The "files not captured" warning.
void warn_not_captured(const NotCaptured& counts);

// Whether the error's text shows a damaged index file (git's own words for it).
bool is_index_corrupt(const Error& error);

// Appends one record "{info}\t{path}\0" for `git update-index -z --index-info`.
void push_index_info(std::string& buffer, std::string_view info, std::string_view path);

}  // namespace qz::adapters::checkpoint
