/*
 * Turns a chat event into the words of a notification: kind_of decides whether the event notifies
 * at all, raw_summary picks the text, and push_title and push_summary make it fit to show. The
 * functions keep no state.
 */
#include "daemon/push/payload.hpp"

#include "support/text.hpp"

namespace qz::push {

namespace ev = protocol::events;
namespace ap = protocol::approvals;

std::optional<std::string_view> kind_of(const ev::EventPayload& payload) {
  if (std::holds_alternative<ev::ApprovalRequested>(payload)) return "approval";
  if (std::holds_alternative<ev::TurnFailed>(payload)) return "failed";
  if (std::holds_alternative<ev::TurnCompleted>(payload)) return "completed";
  return std::nullopt;
}

std::string raw_summary(const ev::EventPayload& payload, const std::optional<std::string>& agent_message) {
  if (const auto* failed = std::get_if<ev::TurnFailed>(&payload)) return failed->error;
  if (const auto* asked = std::get_if<ev::ApprovalRequested>(&payload)) {
    const ap::ApprovalSubject& subject = asked->request.subject;
    if (std::holds_alternative<ap::InteractionSubject>(subject)) return "Needs your answer";
    if (const auto* c = std::get_if<ap::CommandSubject>(&subject)) {
      std::string out = "Run: ";
      // The space goes before every argument but the first: {"git", "status"} gives "Run: git
      // status". Nothing is quoted, so the text is for reading, not for running.
      for (std::size_t i = 0; i < c->argv.size(); ++i) out += (i ? " " : "") + c->argv[i];
      return out;
    }
    if (const auto* w = std::get_if<ap::FileWriteSubject>(&subject)) return "Write: " + w->path;
    if (const auto* t = std::get_if<ap::ToolSubject>(&subject)) return "Use " + t->name;
    if (const auto* q = std::get_if<ap::QuestionSubject>(&subject)) return q->prompt;
    return {};
  }
  return agent_message.value_or("");
}

// Trimming only decides whether the title is blank; a title that is kept keeps its outer spaces.
std::string push_title(const std::string& title) { return text::trim(title).empty() ? std::string("New chat") : title; }

std::string push_summary(std::string_view raw) {
  std::string joined;
  for (const auto& word : text::split_white_space(raw)) {
    if (!joined.empty()) joined += ' ';
    joined += word;
  }
  if (text::scalar_count(joined) <= kMaxSummaryChars) return joined;
  std::size_t i = 0;
  // Advances by whole characters, not bytes, so the cut never splits a UTF-8 sequence. Of 130
  // characters 119 are kept, and the ellipsis makes 120.
  for (std::size_t n = 0; n < kMaxSummaryChars - 1 && i < joined.size(); ++n) i += text::decode_utf8(joined, i).len;
  std::string cut(text::trim_end(std::string_view(joined).substr(0, i)));
  return cut + "\u2026";
}

}  // namespace qz::push
