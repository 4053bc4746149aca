#pragma once
// The text of a message's content blocks, written into a buffer that keeps either the end of a growing
// text (TextTail, for transcripts, which keep the newest part) or its beginning (TextHead, for history
// items, which keep the first part). Neither ever splits a UTF-8 character.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "protocol/items.hpp"

namespace qz::collab::transcript {

struct TextTail {
  std::string buf;           // at most `max` bytes: a suffix of everything pushed, from a character start
  std::uint64_t pushed = 0;  // bytes pushed in all, those dropped since included
  std::uint64_t max = 0;

  explicit TextTail(std::uint64_t max_bytes) : max(max_bytes) {}
  void push(std::string_view s);
};

struct TextHead {
  std::string buf;
  std::uint64_t limit = 0;
  bool truncated = false;  // something was cut or left out

  explicit TextHead(std::uint64_t limit_bytes) : limit(limit_bytes) {}
  void push(std::string_view s);
};

// Writes the blocks in order, a line break between two written blocks; true when any was written. A text
// block empty once trimmed is not written; without `attachments` only text blocks are considered.
bool write_blocks(TextTail& sink, std::span<const protocol::items::ContentBlock> blocks, bool attachments);
bool write_blocks(TextHead& sink, std::span<const protocol::items::ContentBlock> blocks, bool attachments);

// Whether any text block holds more than white space.
bool has_text(std::span<const protocol::items::ContentBlock> blocks);

// The start of the first character at or after `i` (s.size() when none).
std::size_t next_char_start(std::string_view s, std::size_t i);

}  // namespace qz::collab::transcript
