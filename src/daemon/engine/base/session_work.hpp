#pragma once
// A chat's work record: the files its completed file changes named and when, the folders its shell commands
// ran in, the worktrees its commands added, and when it last changed something. Paths are kept as the agent
// reported them, made absolute; keys compare by components (repeated separators and interior "." do not
// make two paths differ; ".." stays).

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <string_view>

#include "protocol/events.hpp"

namespace qz::checkouts {

struct SessionWork {
  std::string workspace;  // relative paths are taken relative to it
  std::uint64_t seq = 0;  // highest seq folded in
  std::uint64_t last_change_seq = 0;
  std::uint64_t last_change_ms = 0;
  std::map<std::string, std::uint64_t> files;  // absolute path changed -> newest change (ms)
  std::set<std::string> ran_in;                // folders the chat's commands ran in, absolute
  std::set<std::string> created_worktrees;     // normalised worktrees the chat's commands added

  static SessionWork for_folder(std::string workspace);
  // Every event raises `seq`; a completed file change moves the last change and records the paths it names
  // (with their time); commands note the folder they ran in, and a successful one the worktrees its
  // `git worktree add` made. Counters and times only grow, so folding an event twice changes nothing.
  // Answers whether anything but `seq` changed.
  bool fold(const protocol::events::Event& event);
  SessionWork clone() const { return *this; }
};

// The text of a path with its components joined by single separators and interior "." left out: the key
// under which the record keeps it.
std::string path_key(std::string_view path);

}  // namespace qz::checkouts
