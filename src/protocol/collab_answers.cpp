/*
 * Packs a listing position into one base64 text and unpacks it again, giving none when the text is
 * malformed.
 */
#include "protocol/collab_answers.hpp"

#include <charconv>

#include "support/text.hpp"

namespace qz::protocol::collab {

std::string chats_cursor(const ChatsCursor& c) {
  return text::base64_encode(std::to_string(c.number) + "\n" + c.text, text::B64::url_nopad);
}

std::optional<ChatsCursor> read_chats_cursor(std::string_view cursor) {
  auto bytes = text::base64_decode(cursor, text::B64::url_nopad);
  if (!bytes) return std::nullopt;
  std::string_view plain(reinterpret_cast<const char*>(bytes->data()), bytes->size());
  if (!text::is_valid_utf8(plain)) return std::nullopt;
  // Splits at the first line feed, so the text part may hold more: "5\na\nb" gives 5 and "a\nb".
  const auto nl = plain.find('\n');
  if (nl == std::string_view::npos) return std::nullopt;
  // The number may carry a "+" before its digits, never a "-".
  const std::size_t digits = plain.starts_with('+') ? 1 : 0;
  if (nl == digits) return std::nullopt;
  ChatsCursor c;
  auto [end, ec] = std::from_chars(plain.data() + digits, plain.data() + nl, c.number);
  // Refuses "5x", where parsing stops early, and numbers beyond 64 bits.
  if (ec != std::errc() || end != plain.data() + nl) return std::nullopt;
  c.text = plain.substr(nl + 1);
  return c;
}

}  // namespace qz::protocol::collab
