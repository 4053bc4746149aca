#pragma once
// Which checkouts of its repository a chat worked in, what state they are in, and how many of their
// changed files are the chat's own (git-ignored files not counted).
//
// Blocking: attribute_session runs git (the listing, one status per checkout, one ignore check per
// checkout with changed files, each on a thread of its own that ends before the call returns). Call it
// where blocking is allowed, on a private copy of the work record.

#include <cstdint>
#include <string_view>
#include <vector>

#include "core/worktree/checkout.hpp"
#include "daemon/engine/base/session_work.hpp"
#include "support/error.hpp"

namespace qz::checkouts {

// A checkout the chat worked in (`path`), its state, and the chat's share of its changed files.
struct SessionCheckout : core::checkout::CheckoutStatus {
  std::uint64_t file_count = 0;
  std::uint64_t last_touched_ms = 0;
};

// The rows of the checkouts the chat worked in, most recently touched first (equal times by path). Fails
// only when the repository holding the chat's folder cannot be listed.
Result<std::vector<SessionCheckout>> attribute_session(const SessionWork& work);

// "merged", "open" or "nothing".
std::string_view landed_word(core::checkout::Landed l);

}  // namespace qz::checkouts
