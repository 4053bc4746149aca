/*
 * Turns content blocks into plain text and feeds it piece by piece into a bounded sink. Both
 * write_blocks overloads forward to one template, so the two sinks get the same wording and
 * separators and differ only in which end they keep. The template never checks for space: each
 * push does its own cutting and counting.
 */
#include "daemon/collab/transcript/text.hpp"

#include <type_traits>
#include <variant>

#include "support/text.hpp"

namespace qz::collab::transcript {

namespace items = protocol::items;

// Skips UTF-8 continuation bytes (10xxxxxx). In "aé", 3 bytes long, i = 2 lies inside é and gives
// 3, while i = 1 is already a start.
std::size_t next_char_start(std::string_view s, std::size_t i) {
  while (i < s.size() && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) ++i;
  return i < s.size() ? i : s.size();
}

void TextTail::push(std::string_view s) {
  pushed += s.size();
  if (s.size() < max) {
    const std::uint64_t room = max - s.size();
    // With max 10, 8 bytes held and 5 coming in, room is 5 and the first 3 bytes go, or a few more
    // when that cut falls inside a character.
    if (buf.size() > room) buf.erase(0, next_char_start(buf, buf.size() - room));
    buf.append(s);
    return;
  }
  // The new piece alone fills the budget, so nothing older can stay.
  buf.clear();
  buf.append(s.substr(next_char_start(s, s.size() - max)));
}

void TextHead::push(std::string_view s) {
  // The sizes are compared first because the subtraction is unsigned and would wrap.
  const std::uint64_t room = buf.size() < limit ? limit - buf.size() : 0;
  if (s.size() <= room) {
    buf.append(s);
    return;
  }
  buf.append(text::cut_at_boundary(s, room));
  truncated = true;
}

namespace {

void separate(TextTail& sink) { sink.push("\n"); }
void separate(TextHead& sink) {
  if (sink.buf.size() < sink.limit) sink.buf.push_back('\n');
  else sink.truncated = true;
}

template <class Sink>
bool write_into(Sink& sink, std::span<const items::ContentBlock> blocks, bool attachments) {
  bool written = false;
  for (const auto& block : blocks) {
    const auto* t = std::get_if<items::TextBlock>(&block);
    std::string_view trimmed = t ? text::trim(t->text) : std::string_view();
    if (t ? trimmed.empty() : !attachments) continue;
    // Separating before a block, not after, leaves no line break at either end.
    if (written) separate(sink);
    written = true;
    block.visit([&](const auto& b) {
      using B = std::decay_t<decltype(b)>;
      if constexpr (std::is_same_v<B, items::TextBlock>) {
        sink.push(trimmed);
      } else if constexpr (std::is_same_v<B, items::ImageBlock>) {
        sink.push("[image]");
      } else if constexpr (std::is_same_v<B, items::FileReferenceBlock>) {
        sink.push("[attached file ");
        sink.push(b.path);
        sink.push("]");
      } else if constexpr (std::is_same_v<B, items::IssueReferenceBlock>) {
        sink.push("[attached issue ");
        sink.push(b.key);
        sink.push(": ");
        sink.push(b.title);
        sink.push("]");
      } else if constexpr (std::is_same_v<B, items::SlackReferenceBlock>) {
        sink.push("[attached Slack thread in ");
        sink.push(b.channel);
        sink.push(": ");
        sink.push(b.title);
        sink.push("]");
      } else {
        // A new block type fails to compile here instead of being written as a chat.
        static_assert(std::is_same_v<B, items::ChatReferenceBlock>);
        sink.push("[attached chat \"");
        sink.push(b.title);
        sink.push("\"]");
      }
    });
  }
  return written;
}

}  // namespace

bool write_blocks(TextTail& sink, std::span<const items::ContentBlock> blocks, bool attachments) {
  return write_into(sink, blocks, attachments);
}
bool write_blocks(TextHead& sink, std::span<const items::ContentBlock> blocks, bool attachments) {
  return write_into(sink, blocks, attachments);
}

bool has_text(std::span<const items::ContentBlock> blocks) {
  for (const auto& block : blocks)
    if (const auto* t = std::get_if<items::TextBlock>(&block); t && !text::trim(t->text).empty()) return true;
  return false;
}

}  // namespace qz::collab::transcript
