#pragma once
// What a snapshot saw of its work tree without asking git: the status (device, inode, type and mode, size,
// modification and change times) of every entry below the root, links not followed. Two equal witnesses
// whose first was settled prove that nothing in the work tree changed between the two looks:
// - a write changes a file's times, and an entry made, removed or renamed changes its folder's times
//   (POSIX asks both), so a change shows in some status, unless it happens within the same tick of the
//   file-system clock as the status was read: a settled witness holds no time later than `settle` before
//   the look began, so any later change lands on a later time;
// - times come from this machine's clock only on local file systems: a witness spans only those listed in
//   witness.cpp (no network or FUSE file systems);
// - nothing git would not look at is left out but the work tree's own ".git"; a ".git" below the root
//   (a nested repository, whose treatment depends on files git reads there or elsewhere) gives no witness.
// Blocking: the blocking pool, under the store's lock.

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>

namespace qz::adapters::checkpoint {

// A look stops beyond this many entries: its cost would then come on top of git's on every snapshot
// that changes something.
inline constexpr std::size_t kWitnessEntries = 4096;

struct Witness {
  std::string entries;   // every path with its status, in a fixed order
  bool settled = false;  // no time in it later than `settle` before the look began
};

struct Look {
  std::optional<Witness> witness;  // none: too many entries, a nested ".git", a failed read, another file system
  bool too_big = false;            // none because of the entry limit
};

// The look at `work_tree` that begins at `now`.
Look look_at(const std::filesystem::path& work_tree, std::chrono::system_clock::time_point now,
             std::chrono::nanoseconds settle, std::size_t max_entries = kWitnessEntries);

}  // namespace qz::adapters::checkpoint
