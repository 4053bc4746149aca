#pragma once
// Whether a JSON text is already in the writer's own form: exactly the bytes that writing its tree gives
// (dump(parse(text)) == text). Such a text can be passed on as it stands, with no tree built. Any other
// text (white space, a key given twice, an escape or a number form the writer never writes, a number beyond
// 64 bits) is answered none, and so is a text that is no JSON at all: its reader then writes it again, or
// says why it fails.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace qz::json {

struct WrittenValue {
  std::size_t end = 0;                  // one past the value's last byte
  std::optional<std::uint64_t> member;  // the outer object's `key` member, when it is an unsigned integer
};

// The value that starts at text[start] when its text is the writer's own form and opens fewer than
// `max_depth` levels of nesting (the parser's limit); none otherwise. `key`, when not empty, names a member
// of the outermost object to report; it must need no escape.
std::optional<WrittenValue> written_value(std::string_view text, std::size_t start, int max_depth,
                                          std::string_view key = {});

// The same for a string alone, at its opening quote text[start]: one past its closing quote, or none.
std::optional<std::size_t> written_string(std::string_view text, std::size_t start);

}  // namespace qz::json
