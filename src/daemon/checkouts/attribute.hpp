#pragma once
// Which checkouts of its repository a chat worked in, what state they are in, and how many of their
// changed files are the chat's own (git-ignored files not counted).
//
// Blocking: attribute_session runs git (the listing, one status per checkout, one ignore check per
// checkout with changed files, each on a thread of its own that ends before the call returns). Call it
// where blocking is allowed, on a private copy of the work record.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/worktree/checkout.hpp"
#include "daemon/checkouts/work.hpp"
#include "support/error.hpp"
#include "support/json/value.hpp"

namespace qz::checkouts {

struct SessionCheckout {
  std::filesystem::path checkout;
  std::filesystem::path repo_root;
  bool is_worktree = false;
  std::optional<std::string> branch;
  std::string head;
  std::string base_ref;
  std::uint32_t ahead = 0;
  std::uint32_t behind = 0;
  bool dirty = false;
  core::checkout::Landed landed = core::checkout::Landed::nothing;
  std::uint64_t file_count = 0;
  std::uint64_t last_touched_ms = 0;
};

// The rows of the checkouts the chat worked in, most recently touched first (equal times by path). Fails
// only when the repository holding the chat's folder cannot be listed.
Result<std::vector<SessionCheckout>> attribute_session(const SessionWork& work);

// One object per row, keys checkout, repo_root, is_worktree, branch, head, base_ref, ahead, behind, dirty,
// landed, file_count, last_touched_ms; paths as text with invalid UTF-8 replaced.
json::Value checkouts_json(const std::vector<SessionCheckout>& rows);

}  // namespace qz::checkouts
