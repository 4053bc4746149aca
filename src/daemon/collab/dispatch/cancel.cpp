// Cancelling a chat's turn for a collaboration caller, here or on the linked machine the chat runs on.

#include "daemon/collab/access/rules.hpp"
#include "daemon/collab/directory/linked.hpp"
#include "daemon/collab/directory/status.hpp"
#include "daemon/collab/dispatch/dispatch.hpp"
#include "daemon/collab/delivery/delivery.hpp"
#include "daemon/engine/chats/chats.hpp"
#include "protocol/collab_link.hpp"

namespace qz::collab::dispatch {

namespace {

using access::Principal;

using protocol::collab::CancelState;
using protocol::collab::CollabCancelled;

// The cancel of a chat on a linked machine, asked there once on behalf of the caller's chat.
rt::awaitable<Result<CollabCancelled, CollabError>> cancel_there(std::shared_ptr<Collab> collab, Principal caller,
                                                                 std::string machine, std::string handle) {
  auto via = via_of(*collab, caller);
  if (!via.ok()) co_return std::move(via).error();
  auto calling = call_linked<CollabCancelled>(collab, std::move(machine), "collab.cancel",
                                              protocol::collab::ForwardedCancel{std::move(handle), std::move(*via)});
  auto called = co_await std::move(calling);
  co_return called;
}

// The chat's reception pauses and what is queued for it fails, as the user's Stop does; nothing before
// delivery is attached.
rt::awaitable<void> pause(std::shared_ptr<Collab> collab, std::string chat) {
  auto d = collab->delivery();
  if (!d) co_return;
  auto pausing = delivery::pause_reception(std::move(d), std::move(chat), true);
  co_await std::move(pausing);
}

}  // namespace

rt::awaitable<Result<CollabCancelled, CollabError>> cancel(PartsPtr parts,
                                                           protocol::params::CollabCancelParams request) {
  auto collab = parts->collab;
  if (!collab) co_return CollabError::disabled();
  auto parsed = collab->parse_handle(request.handle);
  if (auto* bad = std::get_if<CollabError>(&parsed)) co_return std::move(*bad);
  const auto target = std::get<handles::Handle>(std::move(parsed));

  access::EngineChats chats(*parts);
  auto resolved = access::principal(*collab, chats, request.token, request.session_id, request.via);
  if (auto* bad = std::get_if<CollabError>(&resolved)) co_return std::move(*bad);
  Principal caller = std::get<Principal>(std::move(resolved));

  if (target.machine != collab->this_machine()) {
    auto forwarding = cancel_there(collab, std::move(caller), target.machine, request.handle);
    auto out = co_await std::move(forwarding);
    co_return out;
  }

  access::Judge judge{*collab, chats, nullptr};
  auto resolving = access::resolve_local(judge, caller, target, access::Action::cancel);
  auto local = co_await std::move(resolving);
  if (auto* bad = std::get_if<CollabError>(&local)) co_return std::move(*bad);
  const auto meta = std::get<0>(std::move(local));
  if (!meta) co_return CollabError::unknown("unknown chat " + target.text());
  const std::string handle = target.text();
  if (meta->archived) co_return CollabCancelled{handle, CancelState::already_idle};
  if (meta->state == protocol::ids::SessionState::idle) {
    auto pausing = pause(collab, meta->id);
    co_await std::move(pausing);
    co_return CollabCancelled{handle, CancelState::already_idle};
  }
  auto interrupting = parts->chats->turns().interrupt(meta->id, false);
  auto interrupted = co_await std::move(interrupting);
  if (!interrupted.ok()) co_return CollabError::engine(interrupted.error());
  auto pausing = pause(collab, meta->id);
  co_await std::move(pausing);
  co_return CollabCancelled{handle, CancelState::interrupted};
}

}  // namespace qz::collab::dispatch
