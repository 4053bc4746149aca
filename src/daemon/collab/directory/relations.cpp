/*
 * Finds the children and parents of chats, here and on linked machines. Local lookups use an index
 * built from the session table and kept in the Collab under the registry's list version;
 * all_children_of() adds what the linked machines report. Remote asks go through ask_linked(),
 * which bounds the wait and turns a failure into no answer, so an unreachable machine shortens a
 * listing instead of failing it. PeerRelations offers the same remote calls reduced to handles.
 */
#include "daemon/collab/directory/relations.hpp"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <string_view>

#include "daemon/collab/peers/codec.hpp"
#include "daemon/collab/directory/status.hpp"
#include "core/db/collab_store.hpp"
#include "daemon/engine/chats/chats.hpp"
#include "daemon/engine/subs/registry.hpp"
#include "protocol/collab_link.hpp"
#include "protocol/params/collab.hpp"
#include "support/log.hpp"
#include "support/rt/rt.hpp"

namespace qz::collab {

namespace {

constexpr std::string_view kRelationsLog = "qz::collab";
constexpr std::chrono::milliseconds kAnsweringLimit{5000};

using protocol::collab::CollabStatus;
using protocol::session::SessionMeta;

// Builds both maps in one pass. `children` is keyed by the parent as the child records it, so a
// chat with id "s7" and parent "s1" on "m1" is listed under "m1/s1", even if that parent is on
// another machine or archived. Archived chats themselves are in neither map. Children keep the
// order of list_sessions().
std::shared_ptr<const TreeIndex> build_index(const Parts& parts) {
  auto index = std::make_shared<TreeIndex>();
  for (auto& meta : parts.chats->table().list_sessions()) {
    if (meta.archived) continue;
    if (meta.parent) index->children[meta.parent->machine + "/" + meta.parent->session_id].push_back(meta.id);
    // Copied first, because the chat is moved into the map in the same call that needs its id as
    // the key.
    std::string id = meta.id;
    index->chats.emplace(std::move(id), std::move(meta));
  }
  return index;
}

// A call to a linked machine bounded by the answering limit: its answer, or none when the call failed (logged
// when `log_failure`, unless the answer only did not read) or the limit passed (never logged).
template <class Answer, class Params>
rt::awaitable<std::optional<Answer>> ask_linked(std::shared_ptr<peers::Connections> connections, std::string machine,
                                                std::string method, Params params, bool log_failure) {
  const auto limit = answering_limit(*connections);
  auto op = rt::with_timeout(limit, peers::call_as<Answer>(connections, machine, method, std::move(params)));
  auto answered = co_await std::move(op);
  // The outer result fails when the limit passed, the inner one when the call itself failed;
  // callers see none for both.
  if (!answered.ok()) co_return std::nullopt;
  if (!answered->ok()) {
    if (log_failure && !answered->error().unreadable) {
      auto error = answered->error().text();
      log::debug(kRelationsLog, "collab.children_of: link didn't answer",
                 {log::kv("machine", machine), log::kv("error", error)});
    }
    co_return std::nullopt;
  }
  co_return std::move(*answered).value();
}

}  // namespace

std::chrono::milliseconds answering_bound() {
  // Worked out on the first call and kept for the life of the process, so changing the environment
  // variable later has no effect.
  static const std::chrono::milliseconds bound = [] {
    std::uint64_t ms = 0;
    if (const char* v = std::getenv("QZ_ANSWERING_LIMIT_MS")) {
      const std::string_view text(v);
      auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), ms);
      // The whole text must be a number from 1 to 86400000, one day in milliseconds. "2500" gives
      // 2.5 seconds; "2500ms", "0", "-1" and an empty value fall back to 5000.
      if (ec == std::errc() && end == text.data() + text.size() && ms > 0 && ms <= 86'400'000)
        return std::chrono::milliseconds(ms);
    }
    return kAnsweringLimit;
  }();
  return bound;
}

// The shorter of the two wins: with a bound of 5000 ms and a call deadline of 3000 ms the limit is
// 3000 ms.
std::chrono::milliseconds answering_limit(const peers::Connections& connections) {
  return std::min(answering_bound(), connections.deadlines().call);
}

std::vector<SessionMeta> children_of(const Parts& parts, Collab& collab, const std::string& machine,
                                     const std::string& session_id) {
  // Read before the table is, so that a change made during the build leaves the index filed under
  // the older version instead of passing for current.
  const std::uint64_t version = parts.subs->list_version();
  auto index = collab.tree_index().at(version);
  if (!index) {
    index = build_index(parts);
    collab.tree_index().offer(version, index);
  }
  std::vector<SessionMeta> out;
  auto it = index->children.find(machine + "/" + session_id);
  if (it == index->children.end()) return out;
  for (const auto& id : it->second)
    if (auto chat = index->chats.find(id); chat != index->chats.end()) out.push_back(chat->second);
  return out;
}

// An empty list can mean no children or no answer; callers can't tell the two apart.
rt::awaitable<std::vector<CollabStatus>> children_on(std::shared_ptr<peers::Connections> connections,
                                                     std::string machine, std::string parent_handle) {
  auto asking = ask_linked<protocol::collab::CollabChildren>(
      connections, machine, "collab.children_of", protocol::params::CollabChildrenOfParams{std::move(parent_handle)},
      true);
  auto answer = co_await std::move(asking);
  if (!answer) co_return std::vector<CollabStatus>{};
  co_return std::move(answer->children);
}

// Failures aren't logged here, unlike in children_on().
rt::awaitable<std::optional<CollabStatus>> read_remote(std::shared_ptr<peers::Connections> connections,
                                                       handles::Handle handle, protocol::events::PeerRef via) {
  auto asking = ask_linked<CollabStatus>(connections, handle.machine, "collab.read",
                                         protocol::collab::ForwardedStatusRead{handle.text(), std::move(via)}, false);
  auto answer = co_await std::move(asking);
  co_return answer;
}

rt::awaitable<std::vector<CollabStatus>> all_children_of(PartsPtr parts, std::shared_ptr<Collab> collab,
                                                         std::string handle) {
  // Locals, not the coroutine's parameters, go into the lambdas (GCC 12).
  const PartsPtr held = parts;
  const std::shared_ptr<Collab> state = collab;
  const std::string parent = handle;
  // "m1/s7" splits at the first slash into machine "m1" and session "s7"; a bare "s7" is taken as
  // a chat of this machine. Linked machines are sent the handle unsplit.
  const auto slash = parent.find('/');
  const std::string machine = slash == std::string::npos ? state->this_machine() : parent.substr(0, slash);
  const std::string session_id = slash == std::string::npos ? parent : parent.substr(slash + 1);
  auto local = [held, state, machine, session_id] {
    std::vector<CollabStatus> rows;
    for (const auto& child : children_of(*held, *state, machine, session_id))
      rows.push_back(status_of(*held, *state, child));
    return rows;
  };
  auto listing = rt::spawn_blocking(std::move(local));
  std::vector<CollabStatus> out = co_await std::move(listing);

  const auto links = collab->peers().links();
  // One slot per link, all made before the asks start: each task writes only its own element and
  // the vector never grows under them. The slots also keep the rows in the links' order, whichever
  // machine answers first.
  auto found = std::make_shared<std::vector<std::vector<CollabStatus>>>(links.size());
  {
    rt::TaskGroup asks;
    auto connections = collab->peers().connections();
    for (std::size_t i = 0; i < links.size(); ++i) {
      const std::string linked = links[i].machine;
      asks.spawn(held->ex, [connections, found, i, linked, parent]() -> rt::awaitable<void> {
        auto asking = children_on(connections, linked, parent);
        (*found)[i] = co_await std::move(asking);
      });
    }
    // The slots may be read only after every ask has ended.
    auto waiting = asks.drain();
    co_await std::move(waiting);
  }
  for (auto& rows : *found) std::move(rows.begin(), rows.end(), std::back_inserter(out));
  co_return out;
}

// With parent questions turned off, parent_of() returns none without calling a linked machine,
// while children_on() still asks.
PeerRelations PeerRelations::for_gate(std::shared_ptr<peers::Connections> connections) {
  return PeerRelations(std::move(connections), false);
}

rt::awaitable<std::vector<std::string>> PeerRelations::children_on(std::string machine, std::string target) {
  // The qualification is needed: inside the class the plain name would find this method, which
  // hides the free function.
  auto asking = collab::children_on(connections_, std::move(machine), std::move(target));
  auto rows = co_await std::move(asking);
  std::vector<std::string> handles;
  for (auto& row : rows) handles.push_back(std::move(row.handle));
  co_return handles;
}

// None covers several cases alike: asking is off, the handle doesn't parse, the machine gave no
// usable answer, or the chat has no parent.
rt::awaitable<std::optional<std::string>> PeerRelations::parent_of(std::string handle, protocol::events::PeerRef via) {
  if (!ask_parents_) co_return std::nullopt;
  auto h = handles::Handle::parse(handle, "");
  if (!h) co_return std::nullopt;
  auto reading = read_remote(connections_, std::move(*h), std::move(via));
  auto status = co_await std::move(reading);
  if (!status || !status->parent) co_return std::nullopt;
  co_return status->parent->machine + "/" + status->parent->session_id;
}

}  // namespace qz::collab
