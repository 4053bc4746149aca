// The prompt a claimed batch becomes: one part per message (header, reply line, text, footer naming the
// send tool as the recipient's harness calls it), a count line before two or more.

#include "adapters/harness.hpp"
#include "daemon/collab/delivery/delivery.hpp"

namespace qz::collab::delivery {

namespace {

std::string message_part(Host& host, const std::string& send_tool, const MessageRow& m) {
  std::string out;
  if (m.human) {
    out += "[Message " + m.id + " from You (the user), sent from the chat \"" + m.sender_ref.title + "\" on " +
           m.sender_ref.machine_name + "]";
  } else {
    out += "[Message " + m.id + " from " + host.describe(m.sender_ref) + "]";
  }
  if (m.reply_to) out += "\n[In reply to message " + *m.reply_to + "]";
  out += "\n\n" + m.text + "\n\n";
  if (m.human) {
    out += "[The user reads this conversation, so answer here. To message the chat they sent it from instead, "
           "call " +
           send_tool + " with to: " + m.sender_ref.handle + " and reply_to: " + m.id + ".]";
  } else {
    out += "[To answer, call " + send_tool + " with to: " + m.sender_ref.handle + " and reply_to: " + m.id +
           ". Nothing is sent back automatically.]";
  }
  return out;
}

}  // namespace

std::string render_prompt(Host& host, protocol::ids::Harness harness, const std::vector<MessageRow>& rows) {
  const std::string send_tool = adapters::harness::collab_tool_name(harness, "quillory", "send");
  std::string joined;
  for (const auto& row : rows) {
    if (!joined.empty()) joined += "\n\n";
    joined += message_part(host, send_tool, row);
  }
  if (rows.size() < 2) return joined;
  return "[" + std::to_string(rows.size()) + " messages arrived]\n\n" + joined;
}

}  // namespace qz::collab::delivery
