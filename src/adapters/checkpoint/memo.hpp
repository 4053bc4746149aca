#pragma once
// What the last snapshot of a store left for the next one in this process, so that a snapshot of an
// unchanged workspace needs no git to read it, and one whose index and uncovered list came out as before
// needs no git to write the same tree or record again. One per store, like its lock; read and changed
// only under the store's lock. Anything but a snapshot that works on the store (opening, restore) forgets
// it, as does a snapshot that fails.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "adapters/checkpoint/config_file.hpp"
#include "adapters/checkpoint/witness.hpp"

namespace qz::adapters::checkpoint {

// The store's index by its content: git ends the file with a hash of all before it.
struct IndexMark {
  std::uint64_t size = 0;
  std::string trailer;
  friend bool operator==(const IndexMark&, const IndexMark&) = default;
};

// The index's mark; none when it is absent, unreadable, or ends in no hash (all zeros).
std::optional<IndexMark> index_mark(const std::filesystem::path& index);

// The contents of the store's own files that decide what git lists and how it reads files
// (configuration, info/exclude, info/attributes), absent ones told apart from empty ones; the
// configuration as `config` holds it.
std::string store_files(const std::filesystem::path& git_dir, const ConfigFile& config);

// The counts of the "files not captured" warning.
struct NotCaptured {
  std::size_t oversized = 0, unreadable = 0, special = 0;
  bool any() const { return oversized + unreadable + special > 0; }
};

struct SnapshotMemo {
  // Of the last snapshot, once it ended well: what it saw of the work tree before reading it, the store's
  // files then, its index after the tree was written, its uncovered list and warning, and its tree and
  // record.
  std::optional<Witness> witness;
  std::string store_files;
  std::optional<IndexMark> index;
  std::vector<std::string> uncovered;
  NotCaptured not_captured;
  std::string tree, record;
  // The work tree had too many entries for a witness: no later snapshot looks again.
  bool too_big = false;

  void forget() {
    const bool big = too_big;
    *this = SnapshotMemo();
    too_big = big;
  }
};

// The memo of the store at `git_dir`, the same for equal paths while any handle on it is alive (kept in a
// registry like lock_for's, lock.cpp).
std::shared_ptr<SnapshotMemo> memo_for(const std::filesystem::path& git_dir);

}  // namespace qz::adapters::checkpoint
