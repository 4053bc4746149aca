// `session.list` written from the kept rows (listed_rows.hpp). A call checks what each row was made from
// without taking the chats' record locks (a record's version is an atomic): every row when the table, a
// workspace or an agent card moved, else only the rows of the chats the changes since the last call name
// and the live harnesses'; only the stale rows are made again and only their chunks joined anew, the fresh
// rows' texts copied over from the chunks they were in.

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

using Chunk = ListedRows::Chunk;
using Made = std::unordered_map<std::uint32_t, std::string>;

// Joins the rows at list positions [from, to) into one chunk: a made row's new text, else its text in the
// chunk it was in (of `previous`). Each row learns where its text now is.
std::shared_ptr<const std::string> join_chunk(std::vector<ListedRows::Row>& rows,
                                              const std::vector<std::uint32_t>& order, std::size_t from, std::size_t to,
                                              const Made& made, const std::vector<Chunk>& previous) {
  auto text_of = [&](std::uint32_t i) -> std::string_view {
    if (auto m = made.find(i); m != made.end()) return m->second;
    const ListedRows::Row& row = rows[i];
    return std::string_view(*previous[row.pos / ListedRows::kChunkRows].all).substr(row.at, row.size);
  };
  std::size_t bytes = to - from;
  for (std::size_t k = from; k < to; ++k) bytes += text_of(order[k]).size();
  auto out = std::make_shared<std::string>();
  out->reserve(bytes);
  for (std::size_t k = from; k < to; ++k) {
    const std::string_view text = text_of(order[k]);
    if (k > from) out->push_back(',');
    ListedRows::Row& row = rows[order[k]];
    row.at = out->size();
    row.size = text.size();
    row.pos = static_cast<std::uint32_t>(k);
    out->append(text);
  }
  return out;
}

// Every chunk joined anew from `previous`, for rows in a new order or a new table.
std::vector<Chunk> join_chunks(std::vector<ListedRows::Row>& rows, const std::vector<std::uint32_t>& order,
                               const Made& made, const std::vector<Chunk>& previous) {
  std::vector<Chunk> chunks;
  for (std::size_t from = 0; from < order.size(); from += ListedRows::kChunkRows)
    chunks.push_back(Chunk{
        join_chunk(rows, order, from, std::min(order.size(), from + ListedRows::kChunkRows), made, previous), nullptr});
  return chunks;
}

// The array's parts: its chunks (`shown` or all of them) with a comma between, an empty one left out.
std::shared_ptr<const text::Parts> array_parts(const std::vector<Chunk>& chunks, bool shown) {
  static const auto open = std::make_shared<const std::string>("[");
  static const auto comma = std::make_shared<const std::string>(",");
  static const auto close = std::make_shared<const std::string>("]");
  auto parts = std::make_shared<text::Parts>();
  parts->reserve(2 * chunks.size() + 2);
  parts->push_back(open);
  bool first = true;
  for (const Chunk& c : chunks) {
    const auto& text = shown ? c.shown : c.all;
    if (text->empty()) continue;
    if (!first) parts->push_back(comma);
    first = false;
    parts->push_back(text);
  }
  parts->push_back(close);
  return parts;
}

// The chunk at list positions [from, to) without the hidden rows: hidden chats, and chats of a workspace
// hidden since they started.
std::shared_ptr<const std::string> shown_chunk(const ListedRows& kept, const Chunk& chunk, std::size_t from,
                                               std::size_t to) {
  auto shown = std::make_shared<std::string>();
  for (std::size_t k = from; k < to; ++k) {
    const ListedRows::Row& row = kept.rows[kept.order[k]];
    if (row.hidden) continue;
    // A chat started after its workspace was hidden stays listed.
    const WorkspaceInfo* w = workspace_in(kept.workspaces, row.workspace_key);
    if (w && w->hidden_at && *w->hidden_at >= row.created_at_ms) continue;
    if (!shown->empty()) shown->push_back(',');
    shown->append(*chunk.all, row.at, row.size);
  }
  return shown;
}

// The array without the hidden rows, each chunk's part made when first asked for.
std::shared_ptr<const text::Parts> shown_rows(ListedRows& kept) {
  for (std::size_t k = 0; k < kept.chunks.size(); ++k) {
    Chunk& c = kept.chunks[k];
    const std::size_t from = k * ListedRows::kChunkRows;
    if (!c.shown) c.shown = shown_chunk(kept, c, from, std::min(kept.order.size(), from + ListedRows::kChunkRows));
  }
  return array_parts(kept.chunks, true);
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

// The same table as the kept rows': only the `stale` rows are made again, in place, and only their chunks
// joined anew; every chunk when one of them moved in the order (which is then sorted again).
template <class Card>
void remake_stale_rows(ChatTable& table, ListedRows& kept, const std::vector<SessionPtr>& chats,
                       const std::vector<std::uint32_t>& stale, const WorkspaceList::Index& index,
                       const Card& card_now) {
  Made made;
  bool moved = false;
  for (std::uint32_t i : stale) {
    ListedRows::Row& row = kept.rows[i];
    const std::uint64_t created = row.created_at_ms;
    made.emplace(i, make_row(table, kept, chats[i], row, index, card_now));
    moved = moved || row.created_at_ms != created;
  }
  if (moved) {
    kept.order = list_order(kept.rows);
    kept.chunks = join_chunks(kept.rows, kept.order, made, kept.chunks);
  } else {
    std::vector<std::size_t> touched;
    for (std::uint32_t i : stale) touched.push_back(kept.rows[i].pos / ListedRows::kChunkRows);
    std::sort(touched.begin(), touched.end());
    touched.erase(std::unique(touched.begin(), touched.end()), touched.end());
    for (std::size_t k : touched) {
      const std::size_t from = k * ListedRows::kChunkRows;
      auto joined = join_chunk(kept.rows, kept.order, from, std::min(kept.order.size(), from + ListedRows::kChunkRows),
                               made, kept.chunks);
      kept.chunks[k] = Chunk{std::move(joined), nullptr};
    }
  }
  kept.all = array_parts(kept.chunks, false);
  kept.shown.reset();
}

// Makes the kept rows again for a new table `chats`: a row that is still fresh is taken over (by chat), the
// others are made from their chat's record now.
template <class Fresh, class Card>
void remake_rows(ChatTable& table, ListedRows& kept, const std::shared_ptr<const std::vector<SessionPtr>>& chats,
                 const WorkspaceList::Index& index, const Fresh& fresh, const Card& card_now) {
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
  Made made;
  std::unordered_map<const void*, std::uint32_t> row_of;
  row_of.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    DaemonSession& session = *(*chats)[i];
    row_of.emplace(&session, static_cast<std::uint32_t>(i));
    ListedRows::Row* old = nullptr;
    if (auto at = before.find(&session); at != before.end()) old = &kept.rows[at->second];
    if (old && fresh(session, *old)) {
      rows[i] = std::move(*old);
      continue;
    }
    made.emplace(static_cast<std::uint32_t>(i), make_row(table, kept, (*chats)[i], rows[i], index, card_now));
  }

  auto order = list_order(rows);
  kept.chunks = join_chunks(rows, order, made, kept.chunks);
  kept.rows = std::move(rows);
  kept.order = std::move(order);
  kept.row_of = std::move(row_of);
  kept.all = array_parts(kept.chunks, false);
  kept.shown.reset();
  kept.chats = chats;
}

// The rows to check in a call on the same table when only chats changed: the live harnesses' and those of
// the chats named by the changes after `since` up to `now`, each once; none when the journal lost some.
std::optional<std::vector<std::uint32_t>> rows_to_check(const ListedRows& kept, std::uint64_t since,
                                                        std::uint64_t now) {
  std::vector<std::uint32_t> out = kept.live;
  if (now != since) {
    auto changed = DaemonSession::changed(since, now);
    if (!changed) return std::nullopt;
    for (const void* chat : *changed)
      if (auto at = kept.row_of.find(chat); at != kept.row_of.end()) out.push_back(at->second);
  }
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

}  // namespace

std::shared_ptr<const text::Parts> ChatTable::session_list_text(bool include_hidden) {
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
  std::optional<std::vector<std::uint32_t>> checked;
  if (same_table && !workspaces_moved && moved.empty()) checked = rows_to_check(kept, kept.changes, changes);

  if (!same_table) {
    remake_rows(*this, kept, chats, index, fresh, card_now);
  } else {
    std::vector<std::uint32_t> stale;
    auto check = [&](std::uint32_t i) {
      if (!fresh(*(*chats)[i], kept.rows[i])) stale.push_back(i);
    };
    if (checked)
      for (std::uint32_t i : *checked) check(i);
    else
      for (std::uint32_t i = 0; i < chats->size(); ++i) check(i);
    if (!stale.empty()) remake_stale_rows(*this, kept, *chats, stale, index, card_now);
  }

  // The rows whose model a live harness may relabel, from the rows this call checked or made.
  if (checked) {
    std::vector<std::uint32_t> live;
    for (std::uint32_t i : *checked)
      if (kept.rows[i].model && kept.rows[i].live) live.push_back(i);
    kept.live = std::move(live);
  } else {
    kept.live.clear();
    for (std::size_t i = 0; i < kept.rows.size(); ++i)
      if (kept.rows[i].model && kept.rows[i].live) kept.live.push_back(static_cast<std::uint32_t>(i));
  }
  kept.changes = changes;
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
