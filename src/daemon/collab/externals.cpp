/*
 * Admits agents from outside the daemon as participants. `attach` makes all its checks before
 * anything is stored, then `register_external` writes the row and only afterwards asks the
 * collaboration for a token. Each step waits for the one before, and a failure ends the sequence.
 */
#include "daemon/collab/externals.hpp"

#include <algorithm>

#include "daemon/harness/registry/resolve.hpp"
#include "daemon/collab/collab.hpp"
#include "daemon/collab/db_blocking.hpp"
#include "core/db/collab_store.hpp"
#include "support/text.hpp"

namespace qz::collab {

// `parts->collab` must be set; `attach` checks that before calling.
rt::awaitable<Result<std::string>> register_external(PartsPtr parts, std::string id, std::string title) {
  auto collab = parts->collab;
  auto writing =
      db_blocking(parts->db, [id, title](core::db::MessageStore& d) { return d.upsert_external(id, title); });
  auto written = co_await std::move(writing);
  if (!written.ok()) co_return written.error();
  co_return collab->attach_external(id, title);
}

// The narrow alphabet also keeps "/" out of the id, so a handle built from it splits back at the
// right place.
bool is_participant_name(std::string_view name) {
  if (name.empty() || name.size() > 32) return false;
  return std::all_of(name.begin(), name.end(),
                     [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'; });
}

rt::awaitable<Result<Attached, CollabError>> attach(PartsPtr parts, std::string name,
                                                    std::optional<std::string> title) {
  auto collab = parts->collab;
  if (!collab) co_return CollabError::disabled();
  if (collab->settings().external == "off")
    co_return CollabError::invalid_params(
        "agents outside Quillory are off on this machine (Options \xE2\x86\x92 Agents \xE2\x86\x92 Collaboration)");
  if (!is_participant_name(name))
    co_return CollabError::invalid_params("`" + name + "` isn't a name: use 1-32 of a-z, 0-9 and -");
  if (agent_registry::resolve(name).ok())
    co_return CollabError::invalid_params("`" + name +
                                          "` is a Quillory agent's id; pick another name so its chats "
                                          "aren't mistaken for that agent's");
  // "bob" gets the id "ext-bob" but is shown as plain "bob", which is why a name equal to an
  // agent's id is refused above.
  const std::string id = "ext-" + name;
  std::string shown(title ? text::trim(*title) : std::string_view());
  // Covers both a missing title and one of white space alone.
  if (shown.empty()) shown = name;

  auto registering = register_external(parts, id, shown);
  auto registered = co_await std::move(registering);
  if (!registered.ok()) co_return CollabError::internal(registered.error().to_string());
  co_return Attached{std::move(*registered), collab->this_machine() + "/" + id};
}

}  // namespace qz::collab
