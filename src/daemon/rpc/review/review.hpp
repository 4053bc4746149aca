#pragma once
// The review methods: every method named "review." and a verb, and `session.set_reviewed`. Draft comments
// on a chat's changes, sending them into the chat as one review, the reviewed watermark, the review queue
// and diff, and reviewer chats whose findings go back to the chat they review.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "daemon/engine/reviews/reviews.hpp"
#include "daemon/rpc/bind/bind.hpp"
#include "protocol/params/review.hpp"
#include "protocol/review.hpp"

namespace qz::rpc::review {

namespace pp = protocol::params;
namespace pr = protocol::review;
using EnginePtr = std::shared_ptr<engine::Engine>;

// Draft comments (drafts.cpp).
rt::awaitable<Outcome> comment_add(EnginePtr e, pr::ReviewCommentAddParams p);
rt::awaitable<Outcome> comment_list(EnginePtr e, pp::ReviewCommentListParams p);
rt::awaitable<Outcome> comment_delete(EnginePtr e, pp::ReviewCommentDeleteParams p);
// Sending and the watermark (send.cpp).
rt::awaitable<Outcome> send(EnginePtr e, pp::ReviewSendParams p);
rt::awaitable<Outcome> set_reviewed(EnginePtr e, pp::SessionSetReviewedParams p);
// The queue, the diff and reviewer chats (chats.cpp).
rt::awaitable<Outcome> queue(EnginePtr e, NoParams);
rt::awaitable<Outcome> diff(EnginePtr e, pp::ReviewDiffParams p);
rt::awaitable<Outcome> dispatch(EnginePtr e, pp::ReviewDispatchParams p);
rt::awaitable<Outcome> list(EnginePtr e, pp::ReviewListParams p);
rt::awaitable<Outcome> forward(EnginePtr e, pp::ReviewForwardParams p);

// -32000 with the text that tells the user a delivery's fate is unknown.
wire::RpcError uncertain_delivery();

// The message a review delivers, and a reviewer chat's findings (engine/reviews/reviews.hpp).
using engine::reviews::compose;
using engine::reviews::findings_text;

// A result record as the reply's value; a writer failure answers -32000 "encoding result: {why}".
template <class T>
Outcome encode(const T& record) {
  try {
    return json::to_tree(record);
  } catch (const std::exception& e) { return Outcome::fail(kInternal, std::string("encoding result: ") + e.what()); }
}

}  // namespace qz::rpc::review
