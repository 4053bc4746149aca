/*
 * Matches a line piece by piece against one fixed key order and spacing, then passes its text on
 * under the session's lock. A mismatch returns false before the line is moved from, so the caller
 * can still parse it in full.
 */
#include "adapters/agents/acp/chunk_line.hpp"

#include "support/json/exact.hpp"
#include "support/log.hpp"

namespace qz::adapters::agents::acp::adapter {

bool read_exact_chunk(std::string_view line, ExactChunk& out) {
  json::ExactReader r(line);
  if (!(r.lit(R"({"jsonrpc":"2.0","method":"session/update","params":{"sessionId":")") && r.plain(out.session_id) &&
        r.lit(R"(,"update":{"sessionUpdate":"agent_)")))
    return false;
  if (r.lit(R"(message_chunk")")) out.thought = false;
  else if (r.lit(R"(thought_chunk")")) out.thought = true;
  else return false;
  if (r.lit(R"(,"messageId":")")) {
    std::string_view id;
    if (!r.plain(id)) return false;
    out.message_id = id;
  }
  return r.lit(R"(,"content":{"type":"text","text":")") && r.text(out.text, out.scratch) && r.lit("}}}}") && r.end();
}

bool emit_exact_chunk(Shared& sh, std::string& line) {
  ExactChunk c;
  if (!read_exact_chunk(line, c)) return false;
  // The id is a view into the line, so it is copied before the line is moved away.
  std::optional<std::string> message_id;
  if (c.message_id) message_id.emplace(*c.message_id);
  std::lock_guard l(sh.m);
  // Replayed history counts as handled: returning false would send it through the general path.
  if (sh.loading_request) {
    log::debug("acp::replay", std::string("kept replayed `") +
                                  (c.thought ? "agent_thought_chunk" : "agent_message_chunk") +
                                  "` out of the timeline");
    return true;
  }
  text_chunk_locked(sh, c.thought, c.text, std::move(message_id), std::move(line));
  return true;
}

}  // namespace qz::adapters::agents::acp::adapter
