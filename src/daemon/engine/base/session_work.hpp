#pragma once
// A chat's work record: the paths its file changes touched, per checkout, and when it last changed
// something.

#include <cstdint>
#include <map>
#include <set>
#include <string>

#include "protocol/events.hpp"

namespace qz::checkouts {

struct SessionWork {
  std::string folder;                                        // the chat's own checkout
  std::map<std::string, std::set<std::string>> changed;     // checkout folder -> paths changed there
  std::set<std::string> created_worktrees;                  // normalised worktrees the chat's commands added
  std::uint64_t last_change_seq = 0;
  std::uint64_t last_change_ms = 0;
  std::uint64_t seq = 0;                                     // highest seq folded in
  std::map<std::string, std::uint64_t> files;                // path changed in the own checkout -> newest change (ms)
  std::set<std::string> ran_in;                              // folders the chat's commands ran in

  static SessionWork for_folder(std::string folder);
  // Every event raises `seq`; applied file changes add their paths to the chat's checkout (with their time)
  // and move the last change; commands note the folder they ran in, and a successful one the worktrees its
  // `git worktree add` made.
  void fold(const protocol::events::Event& event);
};

}  // namespace qz::checkouts
