/*
 * Answers one page of the chats a caller may read, merged from this machine and its links. Local
 * candidates are filtered, cut at the cursor, sorted, and checked for read access until the page
 * is full; each link is asked for a page with the same limit and cursor. The merged rows are
 * sorted and cut once more, and the last row kept becomes the next cursor. Paging works because
 * the cursor test and both sorts use the same order, `before`.
 */
#include "daemon/collab/directory/chats.hpp"

#include <algorithm>
#include <tuple>

#include "daemon/collab/access/principal.hpp"
#include "daemon/collab/directory/linked.hpp"
#include "daemon/collab/directory/page_limit.hpp"
#include "daemon/collab/directory/status.hpp"
#include "daemon/collab/lowercase.hpp"
#include "core/db/collab_store.hpp"
#include "daemon/engine/chats/chats.hpp"
#include "daemon/engine/subs/registry.hpp"
#include "protocol/collab_link.hpp"
#include "support/text.hpp"

namespace qz::collab {

namespace pc = protocol::collab;
using handles::is_external;
using CollabPtr = std::shared_ptr<Collab>;

namespace {

// A blank filter counts as none: "  " filters nothing, while " Foo " becomes "foo". The result is
// in lower case, which `passes` relies on when it compares.
std::optional<std::string> filter_text(const std::optional<std::string>& given) {
  if (!given) return std::nullopt;
  auto trimmed = text::trim(*given);
  if (trimmed.empty()) return std::nullopt;
  return lower_unicode(trimmed);
}

// Rows by activity time, latest first, then by handle in byte order.
struct Position {
  std::uint64_t at = 0;
  // A view, so the string it points into has to outlive the position.
  std::string_view handle;
};
bool before(const Position& a, const Position& b) {
  if (a.at != b.at) return a.at > b.at;
  return a.handle < b.handle;
}

// Outside participants get 0 and so sort behind chats with a time. A chat without activity yet
// counts from its creation. The final sort and the cursor use the status's last_activity_ms
// instead, so the two values have to agree for pages to join up.
std::uint64_t activity_of(const SessionMeta& m) {
  return is_external(m.id) ? 0 : std::max(m.created_at_ms, m.last_activity_ms);
}

// Both filters must hold. The query may be any part of the title or workspace path, but the agent
// has to match the whole id or the whole display name. Outside participants are searched by title
// only.
bool passes(const SessionMeta& m, const ChatFilter& f, const Parts& parts) {
  if (f.query) {
    const bool in_title = lower_unicode(m.title).find(*f.query) != std::string::npos;
    const bool in_path = !is_external(m.id) && lower_unicode(m.workspace_path).find(*f.query) != std::string::npos;
    if (!in_title && !in_path) return false;
  }
  if (f.agent) {
    const std::string id = agent_id_of(m);
    if (lower_unicode(id) != *f.agent && lower_unicode(parts.agent_names(id)) != *f.agent) return false;
  }
  return true;
}

// This machine's candidates, in the order they are gathered: loaded chats, stored archived ones on request,
// then the outside participants.
rt::awaitable<std::vector<SessionMeta>> candidates(PartsPtr parts, CollabPtr collab, bool include_archived) {
  std::vector<SessionMeta> out;
  // Archived chats are skipped here and taken only from the store below, where those not archived
  // are skipped in turn, so a chat doesn't come from both.
  for (auto& m : parts->chats->table().list_sessions())
    if (!m.archived) out.push_back(std::move(m));
  if (include_archived) {
    auto reading = parts->chats->table().stored_sessions();
    auto stored = co_await std::move(reading);
    // If the stored chats can't be read, the listing goes on without them.
    if (stored.ok())
      for (auto& m : *stored)
        if (m.archived) out.push_back(std::move(m));
  }
  for (const auto& id : collab->external_ids())
    if (auto meta = collab->external_meta(id)) out.push_back(std::move(*meta));
  co_return out;
}

pc::ForwardedChats forwarded_listing(const protocol::params::CollabChatsParams& p, protocol::events::PeerRef via,
                                     std::size_t limit) {
  // Query and agent are passed on as given, not in lower case. The machine filter isn't sent,
  // because the links have already been chosen by it.
  return {std::move(via), true, p.query, p.agent, static_cast<std::uint32_t>(limit), p.cursor, p.include_archived};
}

}  // namespace

ChatFilter ChatFilter::of(const std::optional<std::string>& query, const std::optional<std::string>& agent) {
  return {filter_text(query), filter_text(agent)};
}

rt::awaitable<Result<pc::CollabChatsPage, CollabError>> chats(PartsPtr parts, protocol::params::CollabChatsParams p) {
  auto state = collab_of(*parts);
  if (auto* off = std::get_if<CollabError>(&state)) co_return std::move(*off);
  auto collab = std::get<CollabPtr>(std::move(state));
  access::EngineChats held(*parts);
  auto resolved = access::principal(*collab, held, p.token, p.session_id, p.via);
  if (auto* refused = std::get_if<CollabError>(&resolved)) co_return std::move(*refused);
  const auto caller = std::get<access::Principal>(std::move(resolved));
  const bool remote = caller.kind == access::Principal::Kind::remote;

  const std::size_t limit = page_limit(p.limit);
  std::optional<pc::ChatsCursor> after;
  if (p.cursor) {
    after = pc::read_chats_cursor(*p.cursor);
    // An unreadable cursor is refused; starting over would hand the caller the first page again as
    // if it were the next.
    if (!after) co_return CollabError::invalid_params(std::string(pc::kForeignChatsCursor));
  }
  const ChatFilter filter = ChatFilter::of(p.query, p.agent);
  const std::optional<std::string> machine = p.machine ? std::optional(lower_unicode(*p.machine)) : std::nullopt;
  const std::string own = remote ? std::string() : caller.meta.id;

  pc::CollabChatsPage page;
  bool more = false;
  // Without a machine filter this machine takes part; with one, either its id or its name may
  // match, in any case.
  const bool here = !machine || *machine == lower_unicode(collab->this_machine()) ||
                    *machine == lower_unicode(collab->machine_name());
  if (here) {
    auto gathering = candidates(parts, collab, p.include_archived);
    auto found = co_await std::move(gathering);
    std::vector<std::pair<Position, SessionMeta>> kept;
    for (auto& m : found) {
      // The caller's own chat isn't listed among the others; it is returned as `self`.
      if (!remote && m.id == own) continue;
      if (!passes(m, filter, *parts)) continue;
      const std::string handle = collab->this_machine() + "/" + m.id;
      // Keeps only rows strictly after the cursor. With the cursor at (100, "m/b"), the rows (120,
      // "m/x"), (100, "m/a") and (100, "m/b") are dropped, while (100, "m/c") and (90, "m/a")
      // stay.
      if (after && !before(Position{after->number, after->text}, Position{activity_of(m), handle})) continue;
      // The position's handle stays empty for now, because `handle` ends with this iteration and a
      // view of it would dangle.
      kept.emplace_back(Position{activity_of(m), {}}, std::move(m));
    }
    // The sort's handles, built once; each position points into its own.
    std::vector<std::string> keys;
    keys.reserve(kept.size());
    for (const auto& [pos, m] : kept) keys.push_back(collab->this_machine() + "/" + m.id);
    // Views are taken only once `keys` is complete, since a growing vector could move its strings.
    // `keys` must then stay unchanged while the positions are in use.
    for (std::size_t i = 0; i < kept.size(); ++i) kept[i].first.handle = keys[i];
    std::stable_sort(kept.begin(), kept.end(), [](const auto& a, const auto& b) { return before(a.first, b.first); });
    // Statuses are built in page order and only until the page is settled, so rows beyond it cost
    // nothing.
    for (auto& [pos, m] : kept) {
      auto building = status_for(parts, collab, m, caller);
      auto status = co_await std::move(building);
      if (!status.ops.read) continue;
      // Tested only when a further readable row turns up. With a limit of 20 and exactly 20
      // readable rows `more` stays false, and unreadable rows never count.
      if (page.chats.size() == limit) {
        more = true;
        break;
      }
      page.chats.push_back(std::move(status));
    }
  }

  // A request that came from a linked machine is answered from this machine alone, so linked
  // machines don't pass it on in circles.
  if (!p.local_only && !remote) {
    auto links = collab->peers().links();
    if (machine)
      std::erase_if(links, [&](const pc::CollabLink& l) {
        return lower_unicode(l.machine) != *machine && lower_unicode(l.machine_name) != *machine;
      });
    // Each link may send a full page, because all the rows of the merged page could come from one
    // machine.
    auto asking = ask_links<pc::CollabChatsPage>(collab, std::move(links), "collab.chats",
                                                 forwarded_listing(p, peer_ref(*collab, caller.meta), limit));
    auto answers = co_await std::move(asking);
    for (auto& one : answers) {
      if (auto* read = std::get_if<pc::CollabChatsPage>(&one.answer)) {
        for (auto& row : read->chats) page.chats.push_back(std::move(row));
        // The link's own cursor isn't passed on; it only shows that more rows exist.
        if (read->next_cursor) more = true;
        continue;
      }
      std::string reason = std::get<std::string>(std::move(one.answer));
      page.unreachable.push_back({one.machine, one.machine_name, std::move(reason)});
    }
  }

  std::stable_sort(page.chats.begin(), page.chats.end(), [](const auto& a, const auto& b) {
    return before(Position{a.last_activity_ms.value_or(0), a.handle},
                  Position{b.last_activity_ms.value_or(0), b.handle});
  });
  // With a limit of 2, local rows at 90 and 50 and a link's at 80 and 70 give 90 and 80. The
  // cursor then stands at 80, and the next page brings 70 and 50 from both sides.
  if (page.chats.size() > limit) {
    page.chats.resize(limit);
    more = true;
  }
  // An empty page has no last row to continue from, so it gets no cursor.
  if (more && !page.chats.empty()) {
    const auto& last = page.chats.back();
    page.next_cursor = pc::chats_cursor({last.last_activity_ms.value_or(0), last.handle});
  }
  // A remote caller gets no `self`.
  if (caller.kind == access::Principal::Kind::chat || caller.kind == access::Principal::Kind::external) {
    auto building = status_for(parts, collab, caller.meta, caller);
    page.self = co_await std::move(building);
  }
  page.partial = !page.unreachable.empty();
  co_return page;
}

}  // namespace qz::collab
