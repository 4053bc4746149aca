/*
 * Serves one read request from argument checks to the finished status. The arguments are checked
 * first, then the caller is resolved, and only then is the chat's machine looked at: a chat
 * elsewhere is forwarded and the answer returned as it came, a chat here goes through the access
 * rules before its status is built. The transcript and the page of messages are optional additions
 * to that status, and a failure in either fails the whole read.
 */
#include "daemon/collab/directory/read.hpp"

#include <algorithm>

#include "daemon/collab/access/rules.hpp"
#include "daemon/collab/directory/linked.hpp"
#include "daemon/collab/directory/page_limit.hpp"
#include "daemon/collab/directory/relations.hpp"
#include "daemon/collab/directory/status.hpp"
#include "daemon/collab/transcript/history.hpp"
#include "daemon/collab/transcript/read.hpp"
#include "core/db/collab_store.hpp"
#include "daemon/engine/chats/chats.hpp"
#include "daemon/engine/subs/registry.hpp"
#include "protocol/collab_link.hpp"
#include "support/rt/rt.hpp"

namespace qz::collab {

using handles::is_external;

namespace {

// Pages the conversation in one of two ways. An external participant's page is put together from
// the list of sessions and a function that opens the log of a given chat; for other chats their
// own event log is paged. The two use different cursor readers, and in both a bad cursor is
// refused before a log is opened.
rt::awaitable<Result<protocol::collab::CollabHistoryPage, CollabError>> page_of(PartsPtr parts,
                                                                                std::shared_ptr<Collab> collab,
                                                                                SessionMeta target,
                                                                                std::optional<std::string> cursor,
                                                                                std::size_t limit) {
  if (is_external(target.id)) {
    auto bound = transcript::messages_bound(cursor);
    if (!bound.ok()) co_return std::move(bound).error();
    auto chats = parts->chats->table().list_sessions();
    auto log_of = [parts](const SessionMeta& m) { return event_log_of(*parts, m); };
    auto paging = transcript::external_history(collab->this_machine() + "/" + target.id, std::move(*bound), limit,
                                               std::move(chats), std::move(log_of));
    auto page = co_await std::move(paging);
    co_return page;
  }
  auto bound = transcript::conversation_bound(cursor);
  if (!bound.ok()) co_return std::move(bound).error();
  // The log is opened on the blocking pool so that this coroutine's executor isn't held up.
  auto opening = rt::spawn_blocking([parts, target] { return event_log_of(*parts, target); });
  auto log = co_await std::move(opening);
  auto paging = transcript::history(std::move(log), *bound, limit);
  auto page = co_await std::move(paging);
  co_return page;
}

}  // namespace

rt::awaitable<Result<protocol::collab::CollabStatus, CollabError>> read(PartsPtr parts,
                                                                        protocol::params::CollabReadParams p) {
  auto state = collab_of(*parts);
  if (auto* off = std::get_if<CollabError>(&state)) co_return std::move(*off);
  auto collab = std::get<std::shared_ptr<Collab>>(std::move(state));

  auto handle = collab->parse_handle(p.handle);
  if (auto* bad = std::get_if<CollabError>(&handle)) co_return std::move(*bad);
  const auto h = std::get<handles::Handle>(std::move(handle));
  // Checked ahead of the machine, so a wrong view is refused here even when the chat is on a
  // linked machine.
  const std::string view = p.view.value_or("status");
  if (view != "status" && view != "messages")
    co_return CollabError::invalid_params("view must be `status` or `messages`, not `" + view + "`");
  // Used for a local chat only: absent gives 20, 0 gives 1 and 500 gives 100.
  const std::size_t limit = page_limit(p.limit);

  access::EngineChats chats(*parts);
  auto resolved = access::principal(*collab, chats, p.token, p.session_id, p.via);
  if (auto* refused = std::get_if<CollabError>(&resolved)) co_return std::move(*refused);
  auto caller = std::get<access::Principal>(std::move(resolved));

  // The caller's token and session id are not forwarded; `via` stands for the caller instead.
  // View, limit and cursor go as they were given, without the default or clamping applied here, so
  // the other machine settles them itself.
  if (h.machine != collab->this_machine()) {
    auto via = via_of(*collab, caller);
    if (!via.ok()) co_return std::move(via).error();
    protocol::collab::ForwardedRead forwarded{p.handle, std::move(*via), p.transcript, p.view, p.limit, p.cursor};
    auto calling = call_linked<protocol::collab::CollabStatus>(collab, h.machine, "collab.read", std::move(forwarded));
    auto answer = co_await std::move(calling);
    co_return answer;
  }

  // The judge points at `remote` and refers to locals of this coroutine, which must therefore stay
  // in scope until resolve_local() has been awaited.
  PeerRelations remote = PeerRelations::for_gate(collab->peers().connections());
  access::Judge judge{*collab, chats, &remote};
  auto resolving = access::resolve_local(judge, caller, h, access::Action::read);
  auto target = co_await std::move(resolving);
  if (auto* refused = std::get_if<CollabError>(&target)) co_return std::move(*refused);
  SessionMeta meta = std::move(*std::get<std::optional<SessionMeta>>(target));

  auto building = status_for(parts, collab, meta, caller);
  auto status = co_await std::move(building);
  // Independent of `view`: a request may ask for the transcript and the messages together. An
  // external participant gets a fixed text as its transcript instead of an error.
  if (p.transcript) {
    if (is_external(meta.id)) {
      status.transcript = std::string(protocol::collab::kExternalTranscript);
    } else {
      auto opening = rt::spawn_blocking([parts, meta] { return event_log_of(*parts, meta); });
      auto log = co_await std::move(opening);
      auto rendering = transcript::transcript_of(meta, std::move(log), kReadTranscriptBudget, parts->agent_names);
      auto rendered = co_await std::move(rendering);
      if (!rendered.ok()) co_return std::move(rendered).error();
      status.transcript = std::move(rendered->text);
    }
  }
  if (view == "messages") {
    auto paging = page_of(parts, collab, meta, p.cursor, limit);
    auto page = co_await std::move(paging);
    if (!page.ok()) co_return std::move(page).error();
    status.messages = std::move(*page);
  }
  co_return status;
}

}  // namespace qz::collab
