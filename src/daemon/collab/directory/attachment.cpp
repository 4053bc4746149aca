/*
 * Turns a chat the engine holds into one block of text: a header line, then its transcript cut to
 * a budget. The chat is looked up first, then a reader on another machine gets its grant, and only
 * then is the conversation rendered, so an unknown chat or a malformed reader handle ends the call
 * before anything is granted.
 */
#include "daemon/collab/directory/attachment.hpp"

#include <cstdio>

#include "daemon/collab/directory/status.hpp"
#include "daemon/collab/transcript/read.hpp"
#include "core/db/collab_store.hpp"
#include "daemon/engine/chats/chats.hpp"
#include "daemon/engine/subs/registry.hpp"
#include "support/rt/rt.hpp"

namespace qz::collab {

std::string attachment_header(const std::string& title, const std::string& agent_name, const std::string& machine_name,
                              std::time_t now) {
  // `localtime_r` fills this local struct instead of a shared one, so calls on several threads
  // don't overwrite each other's time.
  std::tm local{};
  ::localtime_r(&now, &local);
  char clock[8];
  std::snprintf(clock, sizeof clock, "%02d:%02d", local.tm_hour, local.tm_min);
  // The escapes are the UTF-8 bytes of the dash. The space after \x94 also ends the escape; a hex
  // digit there would be read as part of it.
  return "[Chat \"" + title + "\" \xE2\x80\x94 " + agent_name + " on " + machine_name +
         ", attached by the user as read-only context. Its conversation as of " + clock + ":]";
}

rt::awaitable<Result<Attachment, CollabError>> attachment(PartsPtr parts, std::string session_id,
                                                          std::optional<std::string> reader) {
  auto state = collab_of(*parts);
  if (auto* off = std::get_if<CollabError>(&state)) co_return std::move(*off);
  auto collab = std::get<std::shared_ptr<Collab>>(std::move(state));
  auto meta = parts->chats->table().get_session(session_id);
  if (!meta) co_return CollabError::unknown("unknown session " + session_id);
  const std::string handle = collab->this_machine() + "/" + meta->id;
  if (reader) {
    auto parsed = collab->parse_handle(*reader);
    if (auto* bad = std::get_if<CollabError>(&parsed)) co_return std::move(*bad);
    const auto& h = std::get<handles::Handle>(parsed);
    // A reader on this machine gets no grant.
    if (h.machine != collab->this_machine()) {
      // Written to collab_grants.json under the grants' lock: off the worker.
      const std::string reader_handle = h.text();
      auto granting =
          rt::spawn_blocking([collab, reader_handle, handle] { collab->grant_read(reader_handle, handle); });
      // Awaited so that the grant is in place before the text is returned. It remains if the
      // rendering then fails.
      co_await std::move(granting);
    }
  }
  const std::string agent_id = agent_id_of(*meta);
  const std::string agent_name = parts->agent_names(agent_id);
  // The budget covers the conversation only. The header is added afterwards, so the whole text can
  // be longer than the budget.
  auto rendering = transcript::transcript_of(*meta, event_log_of(*parts, *meta), kAttachmentBudget, parts->agent_names);
  auto rendered = co_await std::move(rendering);
  if (!rendered.ok()) co_return std::move(rendered).error();
  Attachment out;
  out.handle = handle;
  out.session_id = meta->id;
  out.title = meta->title;
  out.agent_id = agent_id;
  out.machine_name = collab->machine_name();
  // The clock is read after the rendering, so the time in the header is when the text was
  // finished.
  out.text =
      attachment_header(meta->title, agent_name, collab->machine_name(), std::time(nullptr)) + "\n\n" + rendered->text;
  out.truncated = rendered->truncated;
  co_return out;
}

}  // namespace qz::collab
