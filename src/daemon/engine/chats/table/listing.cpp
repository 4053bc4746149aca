// `session.list` written from the kept rows (listed_rows.hpp). A call checks what each row was made from
// without taking the chats' record locks (a record's version is an atomic), and only the live harnesses
// while no chat changed at all; only when something moved are the stale rows made again and the array
// joined anew, the fresh rows copied over from the previous one.

#include "daemon/engine/chats/table/listed_rows.hpp"

#include <algorithm>
#include <chrono>
#include <unordered_map>

#include "adapters/harness.hpp"
#include "daemon/engine/base/chat.hpp"
#include "daemon/engine/chats/table/table.hpp"
#include "daemon/engine/presentation/meta.hpp"

namespace qz::engine {

using protocol::session::SessionMeta;

namespace {

const WorkspaceInfo* workspace_in(const WorkspaceList::Index& index, const std::string& key) {
  auto w = index.find(key);
  return w == index.end() ? nullptr : &w->second;
}

bool same_view(const WorkspaceInfo* a, const WorkspaceInfo* b) {
  if (!a || !b) return a == b;
  return a->label == b->label && a->hidden_at == b->hidden_at;
}

// Whether every workspace shows as it did: the same keys, labels and hidden times.
bool same_views(const WorkspaceList::Index& a, const WorkspaceList::Index& b) {
  if (a.size() != b.size()) return false;
  for (auto x = a.begin(), y = b.begin(); x != a.end(); ++x, ++y)
    if (x->first != y->first || !same_view(&x->second, &y->second)) return false;
  return true;
}

// The model's label as present_meta shows it now: only a live harness's options can rename it. `live`
// tells whether one was up.
std::optional<std::string> model_label_now(DaemonSession& session, const std::optional<std::string>& model,
                                           bool& live) {
  live = false;
  if (!model) return std::nullopt;
  std::optional<protocol::session::Capabilities> caps;
  if (auto up = session.live_copy()) {
    live = true;
    caps = up->adapter->capabilities(*up->handle);
  }
  return presentation::model_label(model, caps);
}

// The agent cards the kept rows were made with that show differently now, each asked for once; the kept
// cards are brought up to date.
template <class Card>
std::vector<std::string> moved_cards(ListedRows& kept, const Card& card_now) {
  std::vector<std::string> moved;
  for (auto& [agent_id, card] : kept.cards) {
    auto now = card_now(agent_id);
    if (now == card) continue;
    card = std::move(now);
    moved.push_back(agent_id);
  }
  return moved;
}

// What one call of the list checks a kept row against.
struct Freshness {
  const ListedRows& kept;
  const WorkspaceList::Index& index;
  const std::vector<std::string>& moved_cards;
  bool workspaces_moved;

  // Whether the row still shows what the chat would show now.
  bool operator()(DaemonSession& session, ListedRows::Row& row) const {
    if (session.meta_version() != row.meta_version) return false;
    if (workspaces_moved &&
        !same_view(workspace_in(index, row.workspace_key), workspace_in(kept.workspaces, row.workspace_key)))
      return false;
    if (std::find(moved_cards.begin(), moved_cards.end(), row.agent_id) != moved_cards.end()) return false;
    return !row.model || model_label_now(session, row.model, row.live) == row.model_label;
  }
};

// Joins the rows, in list order, into one array: a made row's new text, else its text in the previous array.
// Each row learns where its text now is.
std::shared_ptr<std::string> join_rows(std::vector<ListedRows::Row>& rows, const std::vector<std::uint32_t>& order,
                                       const std::vector<std::optional<std::string>>& made, const std::string* previous) {
  const std::size_t n = rows.size();
  std::size_t bytes = 2 + n;
  for (std::size_t i = 0; i < n; ++i) bytes += made[i] ? made[i]->size() : rows[i].size;
  auto all = std::make_shared<std::string>();
  all->reserve(bytes);
  all->push_back('[');
  for (std::size_t k = 0; k < n; ++k) {
    ListedRows::Row& row = rows[order[k]];
    const std::optional<std::string>& text = made[order[k]];
    if (k) all->push_back(',');
    const std::size_t at = all->size();
    if (text)
      all->append(*text);
    else
      all->append(*previous, row.at, row.size);
    row.at = at;
    row.size = all->size() - at;
  }
  all->push_back(']');
  return all;
}

// The array without the hidden rows: hidden chats, and chats of a workspace hidden since they started.
std::shared_ptr<const std::string> shown_rows(const ListedRows& kept) {
  auto shown = std::make_shared<std::string>();
  shown->push_back('[');
  for (std::uint32_t i : kept.order) {
    const ListedRows::Row& row = kept.rows[i];
    if (row.hidden) continue;
    // A chat started after its workspace was hidden stays listed.
    const WorkspaceInfo* w = workspace_in(kept.workspaces, row.workspace_key);
    if (w && w->hidden_at && *w->hidden_at >= row.created_at_ms) continue;
    if (shown->size() > 1) shown->push_back(',');
    shown->append(*kept.all, row.at, row.size);
  }
  shown->push_back(']');
  return shown;
}

rt::awaitable<SessionListing> listing_after_change(std::shared_ptr<ChatTable> table,
                                                   std::shared_ptr<subs::SubsRegistry> subs, std::uint64_t since,
                                                   std::uint32_t wait_ms, bool include_hidden) {
  auto waiting = subs->wait_list_change(since, std::chrono::milliseconds(wait_ms));
  const std::uint64_t now = co_await std::move(waiting);
  if (now == since) co_return SessionListing{now, nullptr};
  co_return SessionListing{now, table->session_list_text(include_hidden)};
}

// Makes `row` from its chat's record now; answers its text.
template <class Card>
std::string make_row(ChatTable& table, ListedRows& kept, const SessionPtr& chat, ListedRows::Row& row,
                     const WorkspaceList::Index& index, const Card& card_now) {
  DaemonSession& session = *chat;
  row.session = chat;
  auto [version, meta] = session.versioned_meta_copy();
  row.meta_version = version;
  row.agent_id = adapters::harness::agent_id(meta.harness, meta.agent);
  if (!kept.cards.contains(row.agent_id)) kept.cards.emplace(row.agent_id, card_now(row.agent_id));
  row.workspace_key = workspace_key(meta.host_id, meta.workspace_path);
  row.model = meta.model;
  row.created_at_ms = meta.created_at_ms;
  row.hidden = meta.hidden_at.has_value();
  SessionMeta presented = table.present_meta(std::move(meta), &index);
  row.model_label = presented.model_label;
  model_label_now(session, row.model, row.live);
  return json::to_text(presented);
}

// The list order of `rows`: oldest chat first, ties in the rows' order (by id).
std::vector<std::uint32_t> list_order(const std::vector<ListedRows::Row>& rows) {
  std::vector<std::uint32_t> order(rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) order[i] = static_cast<std::uint32_t>(i);
  std::stable_sort(order.begin(), order.end(),
                   [&](std::uint32_t a, std::uint32_t b) { return rows[a].created_at_ms < rows[b].created_at_ms; });
  return order;
}

// The same table as the kept rows': only the stale rows are made again, in place, and the order is sorted
// again only when one of them moved in it.
template <class Fresh, class Card>
void remake_stale_rows(ChatTable& table, ListedRows& kept, const std::vector<SessionPtr>& chats,
                       const WorkspaceList::Index& index, const Fresh& fresh, const Card& card_now) {
  const std::size_t n = chats.size();
  std::vector<std::optional<std::string>> made(n);
  bool moved = false;
  for (std::size_t i = 0; i < n; ++i) {
    ListedRows::Row& row = kept.rows[i];
    if (fresh(*chats[i], row)) continue;
    const std::uint64_t created = row.created_at_ms;
    made[i] = make_row(table, kept, chats[i], row, index, card_now);
    moved = moved || row.created_at_ms != created;
  }
  if (moved) kept.order = list_order(kept.rows);
  kept.all = join_rows(kept.rows, kept.order, made, kept.all.get());
  kept.shown.reset();
}

// Makes the kept rows again for the chats of `chats`: a row that is still fresh is taken over (by chat, when
// the table changed), the others are made from their chat's record now.
template <class Fresh, class Card>
void remake_rows(ChatTable& table, ListedRows& kept, const std::shared_ptr<const std::vector<SessionPtr>>& chats,
                 bool same_table, const WorkspaceList::Index& index, const Fresh& fresh, const Card& card_now) {
  if (same_table) {
    remake_stale_rows(table, kept, *chats, index, fresh, card_now);
    return;
  }
  // The previous rows of chats still loaded, by chat; held here, so no address is another chat's.
  std::vector<SessionPtr> held;
  std::unordered_map<const DaemonSession*, std::size_t> before;
  held.reserve(kept.rows.size());
  for (std::size_t i = 0; i < kept.rows.size(); ++i)
    if (auto s = kept.rows[i].session.lock()) {
      before.emplace(s.get(), i);
      held.push_back(std::move(s));
    }
  const std::size_t n = chats->size();
  std::vector<ListedRows::Row> rows(n);
  std::vector<std::optional<std::string>> made(n);
  for (std::size_t i = 0; i < n; ++i) {
    DaemonSession& session = *(*chats)[i];
    ListedRows::Row* old = nullptr;
    if (auto at = before.find(&session); at != before.end()) old = &kept.rows[at->second];
    if (old && fresh(session, *old)) {
      rows[i] = std::move(*old);
      continue;
    }
    made[i] = make_row(table, kept, (*chats)[i], rows[i], index, card_now);
  }

  auto order = list_order(rows);
  auto all = join_rows(rows, order, made, kept.all.get());

  kept.rows = std::move(rows);
  kept.order = std::move(order);
  kept.all = std::move(all);
  kept.shown.reset();
  kept.chats = chats;
}

}  // namespace

std::shared_ptr<const std::string> ChatTable::session_list_text(bool include_hidden) {
  ListedRows& kept = listed_;
  std::lock_guard hold(kept.mutex);
  // Read first: a change after this moves it for the next call.
  const std::uint64_t changes = DaemonSession::changes();
  const auto chats = sessions_->snapshot();
  auto index = workspaces_->index();

  // Each agent's card is asked for once a call, before any row is presented.
  auto card_now = [&](std::string_view agent_id) {
    auto card = ports_.harness->agent_info(agent_id);
    card.icon_light.reset();
    card.icon_dark.reset();
    return card;
  };
  const std::vector<std::string> moved = moved_cards(kept, card_now);
  const bool workspaces_moved = !same_views(index, kept.workspaces);
  const Freshness fresh{kept, index, moved, workspaces_moved};

  const bool same_table = kept.all && kept.chats.lock() == chats;
  bool unchanged = same_table;
  if (unchanged && changes == kept.changes && !workspaces_moved && moved.empty()) {
    // No record or harness slot moved since every row was checked: only live harnesses can relabel.
    for (std::uint32_t i : kept.live) unchanged = unchanged && fresh(*(*chats)[i], kept.rows[i]);
  } else {
    for (std::size_t i = 0; unchanged && i < chats->size(); ++i) unchanged = fresh(*(*chats)[i], kept.rows[i]);
  }

  if (!unchanged) remake_rows(*this, kept, chats, same_table, index, fresh, card_now);
  if (!unchanged || changes != kept.changes) {
    // Every row was checked in this call.
    kept.changes = changes;
    kept.live.clear();
    for (std::size_t i = 0; i < kept.rows.size(); ++i)
      if (kept.rows[i].model && kept.rows[i].live) kept.live.push_back(static_cast<std::uint32_t>(i));
  }
  // Unchanged rows with moved workspaces: only other folders than the listed chats' changed.
  kept.workspaces = std::move(index);

  if (include_hidden) return kept.all;
  if (!kept.shown) kept.shown = shown_rows(kept);
  return kept.shown;
}

std::variant<SessionListing, rt::awaitable<SessionListing>> ChatTable::session_listing(
    std::optional<std::uint64_t> since, std::uint32_t wait_ms, bool include_hidden) {
  const std::uint64_t current = subs_->list_version();
  if (!since || *since != current) return SessionListing{current, session_list_text(include_hidden)};
  if (wait_ms == 0) return SessionListing{current, nullptr};
  return listing_after_change(shared_from_this(), subs_, *since, wait_ms, include_hidden);
}

}  // namespace qz::engine
