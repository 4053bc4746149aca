#pragma once
// The reviews' store: a chat's review drafts, the review chats linked to their origin, and the deliveries that send drafts to a chat.
// Blocking and locking as store.hpp says.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/db/rows.hpp"
#include "core/db/store.hpp"
#include "support/error.hpp"

namespace qz::core::db {

class ReviewStore : public Store {
 public:
  explicit ReviewStore(std::shared_ptr<Db> db) : Store(std::move(db)) {}

  // A chat's drafts by creation time, then id; with pending_only, only those no delivery has claimed.
  Result<std::vector<protocol::review::ReviewComment>> review_drafts(std::string_view session_id, bool pending_only);
  // A new draft, pending; an id already used fails.
  Result<void> add_review_draft(const protocol::review::ReviewComment& draft);
  Result<bool> delete_review_draft(std::string_view id);
  // Linking a chat again replaces its origin and time.
  Result<void> add_review_chat(std::string_view session_id, std::string_view origin_session_id,
                               std::int64_t created_at);
  // (review chat's session id, creation time), oldest first.
  Result<std::vector<std::pair<std::string, std::int64_t>>> review_chats_of(std::string_view origin_session_id);
  Result<std::optional<std::pair<std::string, std::int64_t>>> review_origin_of(std::string_view session_id);
  Result<std::optional<ReviewDelivery>> review_delivery(std::string_view session_id, std::string_view id);
  // Creates the delivery and claims the listed pending drafts of the chat, all or nothing.
  Result<void> claim_review_delivery(std::string_view session_id, std::string_view id, std::uint64_t watermark,
                                     std::string_view content, const std::vector<std::string>& draft_ids);
  // Stores the result (as compact JSON) once; a second accept is refused.
  Result<void> accept_review_delivery(std::string_view session_id, std::string_view id,
                                      const protocol::review::ReviewSendResult& result);
  // Deletes the claimed drafts and raises the chat's reviewed_seq to the watermark; returns the chat's
  // reviewed_seq afterwards. Finishing a completed delivery again changes nothing.
  Result<std::optional<std::int64_t>> finish_review_delivery(std::string_view session_id, std::string_view id);
  // Drops a claimed (not accepted) delivery; its drafts are pending again.
  Result<void> release_review_delivery(std::string_view session_id, std::string_view id);
  // Accepted deliveries not yet finished, oldest first.
  Result<std::vector<std::string>> unfinished_review_deliveries(std::string_view session_id);
};

}  // namespace qz::core::db
