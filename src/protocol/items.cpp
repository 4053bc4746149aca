/*
 * Appends streamed text to transcript items in place; one overload unpacks the delta into a flag
 * and a text, the other picks the target field by the item's kind.
 */
#include "protocol/items.hpp"

namespace qz::protocol::items {

json::Value ItemPayload::to_value() const { return json::to_tree(*this); }

namespace {

// Keeps a stream in one block: "ab" then "c" gives "abc", but after an image a new text block
// starts.
void append_text_block(std::vector<ContentBlock>& content, std::string_view text) {
  if (!content.empty())
    if (auto* last = std::get_if<TextBlock>(&content.back())) {
      last->text += text;
      return;
    }
  content.emplace_back(TextBlock{std::string(text)});
}

}  // namespace

void apply_delta(ItemPayload& item, bool output, std::string_view text) {
  if (!output) {
    if (auto* m = std::get_if<UserMessage>(&item)) {
      append_text_block(m->content, text);
    } else if (auto* a = std::get_if<AgentMessage>(&item)) {
      append_text_block(a->content, text);
    } else if (auto* r = std::get_if<Reasoning>(&item)) {
      // Even an empty first piece turns an absent detail into an empty text.
      if (!r->detail) r->detail.emplace();
      *r->detail += text;
    }
  } else if (auto* c = std::get_if<CommandExec>(&item)) {
    c->output += text;
  } else if (auto* tc = std::get_if<ToolCall>(&item)) {
    tc->output += text;
  }
}

void apply_delta(ItemPayload& item, const ItemDelta& delta) {
  if (const auto* t = std::get_if<TextDelta>(&delta)) apply_delta(item, false, t->text);
  else apply_delta(item, true, std::get<OutputDelta>(delta).text);
}

}  // namespace qz::protocol::items
