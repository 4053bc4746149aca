// File-change items that OpenCode reports without a diff get one from the session's own change list: once
// when the change completes, and once more at the end of the turn for those still without one.

#include "adapters/agents/opencode/map.hpp"
#include "adapters/agents/opencode/routes.hpp"
#include "adapters/agents/opencode/shared.hpp"
#include "support/json/json.hpp"
#include "support/log.hpp"

namespace qz::adapters::agents::opencode {

namespace it = protocol::items;

namespace map {

namespace {

// Matches when the two are equal or when `file` is a suffix of `path` made of whole segments. With
// file "src/a.cpp", the path "/w/src/a.cpp" matches, while "/w/mysrc/a.cpp" does not, because the
// character before the suffix is "y" and not "/".
bool diff_entry_matches(const std::string& path, const json::Value& entry) {
  if (!entry.is_object() || !entry.contains("file") || !entry["file"].is_string()) return false;
  const auto& file = entry["file"].get_ref<const std::string&>();
  if (path == file) return true;
  // The strict size test keeps both subtractions from wrapping below zero: at least one character
  // stands before the suffix.
  return path.size() > file.size() && path.compare(path.size() - file.size(), file.size(), file) == 0 &&
         path[path.size() - file.size() - 1] == '/';
}

}  // namespace

// Returns true only when it has written a diff. On false the item is unchanged, so a caller can
// keep it and try again with a later list.
bool fill_diff_from_session(it::ItemPayload& item, const std::vector<json::Value>& entries) {
  auto* change = std::get_if<it::FileChange>(&item);
  if (change == nullptr || !change->diff.unified.empty() || change->paths.empty() || entries.empty()) return false;
  std::string text;
  for (const auto& path : change->paths)
    for (const auto& entry : entries) {
      if (!diff_entry_matches(path, entry)) continue;
      const auto& patch = entry["patch"];
      if (!patch.is_string() || patch.get_ref<const std::string&>().empty()) continue;
      text += normalize_patch(patch.get_ref<const std::string&>());
      // Keeps the next patch's first line from being joined to the last line of this one.
      if (!text.empty() && text.back() != '\n') text += '\n';
    }
  if (text.empty()) return false;
  change->diff.unified = std::move(text);
  return true;
}

}  // namespace map

namespace adapter {

namespace ev = protocol::events;

rt::awaitable<it::ItemPayload> fill_file_change_diff(http::Client client, std::shared_ptr<SessionCtx> s,
                                                     it::ItemPayload item) {
  std::optional<std::string> since;
  {
    // The lock covers just the copy and is gone before the `co_await` below, so no other user of
    // the session waits on the request.
    std::lock_guard l(s->m);
    since = s->turn_message_id;
  }
  if (!since) co_return item;
  auto answer = co_await client.call(routes::session_diff(s->opencode_id, s->directory, *since, s->diff_limit));
  if (!answer.ok()) {
    log::debug(kTarget, "opencode: GET /session/{id}/diff failed for session " + s->opencode_id + ": " +
                            answer.error().to_string());
    co_return item;
  }
  map::fill_diff_from_session(item, http::elements(std::move(answer).value()));
  co_return item;
}

rt::awaitable<std::map<std::string, it::ItemPayload>> flush_pending_diffs(std::shared_ptr<SessionCtx> s,
                                                                          http::Client client) {
  std::map<std::string, it::ItemPayload> taken;
  std::optional<std::string> since;
  {
    std::lock_guard l(s->m);
    // The swap takes the items in one step. Those put aside while the request runs land in the
    // emptied map and wait for a later fill.
    taken.swap(s->pending_diffs);
    since = s->turn_message_id;
  }
  if (taken.empty() || !since) co_return std::map<std::string, it::ItemPayload>{};
  auto answer = co_await client.call(routes::session_diff(s->opencode_id, s->directory, *since, s->diff_limit));
  if (!answer.ok()) {
    log::debug(kTarget, "opencode: turn-end GET /session/{id}/diff failed for session " + s->opencode_id + ": " +
                            answer.error().to_string());
    co_return taken;
  }
  // Must come before the next line, which moves the value out of the answer.
  std::string raw = json::dump(answer.value());
  auto entries = http::elements(std::move(answer).value());
  std::map<std::string, it::ItemPayload> unfilled;
  for (auto& [id, item] : taken) {
    if (map::fill_diff_from_session(item, entries)) s->emit(ev::ItemCompleted{id, std::move(item)}, raw);
    else unfilled.emplace(id, std::move(item));
  }
  co_return unfilled;
}

// True means that an idle report was being held and the last pending item has just got its diff,
// so the caller has to finish the turn. False also covers the case where some items were filled
// but others still wait.
bool fill_pending_from_message(const std::shared_ptr<SessionCtx>& s, const json::Value& info, const std::string& raw) {
  if (!info.is_object() || !info.contains("summary") || !info["summary"].is_object()) return false;
  const auto& summary = info["summary"];
  if (!summary.contains("diffs") || !summary["diffs"].is_array()) return false;
  std::vector<json::Value> entries(summary["diffs"].begin(), summary["diffs"].end());
  std::vector<std::pair<std::string, it::ItemPayload>> filled;
  bool ends = false;
  {
    std::lock_guard l(s->m);
    // Only the message that opened the current turn counts: the summary of another user message
    // would list some other turn's changes. An empty `turn_message_id` equals no string, so it is
    // refused here too.
    if (!info.contains("id") || !info["id"].is_string() || s->turn_message_id != info["id"].get<std::string>())
      return false;
    for (auto f = s->pending_diffs.begin(); f != s->pending_diffs.end();) {
      if (map::fill_diff_from_session(f->second, entries)) {
        filled.emplace_back(f->first, std::move(f->second));
        f = s->pending_diffs.erase(f);
      } else {
        ++f;
      }
    }
    ends = s->idle_waiting && s->pending_diffs.empty();
  }
  for (auto& [id, item] : filled) s->emit(ev::ItemCompleted{id, std::move(item)}, raw);
  return ends;
}

}  // namespace adapter

}  // namespace qz::adapters::agents::opencode
