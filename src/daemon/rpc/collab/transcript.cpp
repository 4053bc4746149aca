/*
 * Builds the text of one chat's conversation for attaching to another chat. The handler first
 * needs the collaboration state, then the chat's stored record; it grants a reader on another
 * machine its access, and only then renders the event log within kAttachmentBudget. Each failure
 * on the way leaves as an RPC error through to_rpc.
 */
#include "daemon/rpc/collab/transcript.hpp"

#include <cstdio>

#include "daemon/collab/transcript/read.hpp"
#include "daemon/engine/engine.hpp"
#include "daemon/rpc/collab/chat_view.hpp"
#include "support/rt/rt.hpp"

namespace qz::rpc::collab {

using qz::collab::CollabError;

std::string attachment_header(const std::string& title, const std::string& agent_name, const std::string& machine_name,
                              std::time_t now) {
  std::tm local{};
  ::localtime_r(&now, &local);
  // "HH:MM" takes five characters and a terminator; 9 hours 5 minutes gives "09:05".
  char clock[8];
  std::snprintf(clock, sizeof clock, "%02d:%02d", local.tm_hour, local.tm_min);
  // The escaped bytes are an em dash in UTF-8. The space after \x94 ends the escape: a hex digit
  // there would be read as part of it.
  return "[Chat \"" + title + "\" \xE2\x80\x94 " + agent_name + " on " + machine_name +
         ", attached by the user as read-only context. Its conversation as of " + clock + ":]";
}

rt::awaitable<Outcome> transcript_method(RequestCtx ctx, protocol::params::CollabTranscriptParams p) {
  auto engine = ctx.engine;
  auto state = collab_of(*engine);
  if (auto* off = std::get_if<CollabError>(&state)) co_return Outcome(qz::collab::to_rpc(std::move(*off)));
  auto collab = std::get<CollabPtr>(std::move(state));
  auto meta = engine->chats().get_session(p.session_id);
  if (!meta) co_return Outcome(qz::collab::to_rpc(CollabError::unknown("unknown session " + p.session_id)));
  const std::string handle = collab->this_machine() + "/" + meta->id;
  if (p.reader) {
    auto reader = collab->parse_handle(*p.reader);
    if (auto* bad = std::get_if<CollabError>(&reader)) co_return Outcome(qz::collab::to_rpc(std::move(*bad)));
    const auto& h = std::get<qz::collab::handles::Handle>(reader);
    // A malformed handle has ended the request by now, and a reader on this machine gets no grant
    // here.
    if (h.machine != collab->this_machine()) {
      // Written to collab_grants.json under the grants' lock: off the worker.
      auto granting = rt::spawn_blocking([collab, reader = h.text(), handle] { collab->grant_read(reader, handle); });
      // Awaited before rendering, so the grant call has finished by the time the reply names the
      // handle.
      co_await std::move(granting);
    }
  }
  const std::string agent_id = agent_id_of(*meta);
  const std::string agent_name = agent_display_name(*engine, agent_id);
  auto rendering = qz::collab::transcript::transcript_of(*meta, event_log_of(*engine, *meta), kAttachmentBudget,
                                                         agent_names(engine));
  auto rendered = co_await std::move(rendering);
  if (!rendered.ok()) co_return Outcome(qz::collab::to_rpc(std::move(rendered).error()));
  json::Value out = json::Value::object();
  out["handle"] = handle;
  out["session_id"] = meta->id;
  out["title"] = meta->title;
  out["agent_id"] = agent_id;
  out["machine_name"] = collab->machine_name();
  // The clock is read after the rendering finished, so the header's time is never earlier than the
  // text.
  out["text"] = attachment_header(meta->title, agent_name, collab->machine_name(), std::time(nullptr)) + "\n\n" +
                rendered->text;
  out["truncated"] = rendered->truncated;
  co_return Outcome(std::move(out));
}

}  // namespace qz::rpc::collab
