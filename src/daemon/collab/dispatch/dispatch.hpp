#pragma once
// Starting a new chat for a caller: on this machine, or on a linked machine by forwarding the request over
// the link. A request with a `request_id` is recognised when repeated (the same caller and id with the same
// arguments answers the chat the first one started; other arguments are refused), and launches are limited
// per authority, the root of the dispatch chain; the user's dispatches are exempt.
//
// The answer is the chat started with its status and the request's `request_id`; a forwarded dispatch
// answers the linked machine's with this request's `request_id`.

#include <cstddef>
#include <memory>
#include <string>

#include "daemon/collab/parts.hpp"
#include "daemon/collab/access/principal.hpp"
#include "daemon/engine/neighbours/collab_error.hpp"
#include "protocol/params/collab.hpp"
#include "protocol/collab_answers.hpp"
#include "support/rt/types.hpp"

namespace qz::collab::dispatch {

// `caller` is resolved already: from `via` for a forwarded request (`Principal::Kind::remote`, whose
// `via` stays in the request), else from `token` or `session_id`.
rt::awaitable<Result<protocol::collab::CollabDispatched, CollabError>> dispatch(
    PartsPtr parts, std::shared_ptr<Collab> collab, access::Principal caller,
    protocol::params::CollabDispatchParams request);
// `collab.dispatch`: the same for the caller the request names, `via` (a chat on the linked machine that
// forwarded it) before `token` and `session_id`.
rt::awaitable<Result<protocol::collab::CollabDispatched, CollabError>> dispatch(
    PartsPtr parts, protocol::params::CollabDispatchParams request);

// `collab.cancel`: stops the turn of a chat the caller controls and pauses its message reception (an idle
// chat's reception only): its handle, and whether it was interrupted or already idle. A chat of a linked machine is
// cancelled there, asked once on behalf of the caller's chat, and its answer comes back unchanged.
rt::awaitable<Result<protocol::collab::CollabCancelled, CollabError>> cancel(
    PartsPtr parts, protocol::params::CollabCancelParams request);

// The chats of this machine, not archived and not idle, that run under `authority` (the authority's own
// chat not counted). May read the database for a launch chain's archived links.
std::size_t running_under(const Parts& parts, const Collab& collab, const std::string& authority);

}  // namespace qz::collab::dispatch
