#pragma once
// Edits of single members of JSON objects in a file's text, in place: where the JSON reader found each
// member is kept, so an edit replaces, adds or takes out that member's bytes and every other byte stays as
// the user wrote it. New text is laid out as its neighbours are (one line, or one member a line with the
// file's indentation and line ends). Pure text work: nothing here blocks.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/error.hpp"
#include "support/json/value.hpp"

namespace qz::adapters::setup::json_edit {

// A member as written: its key from the opening quote to past the closing one, its value from its first
// byte to past its last.
struct Member {
  std::string key;
  std::size_t key_begin = 0, key_end = 0;
  std::size_t value_begin = 0, value_end = 0;
  json::Tok kind = json::Tok::null;
};

// An object's braces (their positions) and its members in text order, repeated keys included.
struct Object {
  std::size_t open = 0, close = 0;
  std::vector<Member> members;
};

// The object whose value starts at `at` (white space may come first); none when the value there is no
// object. With `whole`, nothing but white space may follow the value. A text that is no JSON is an error
// carrying the reader's description.
Result<std::optional<Object>> object_at(std::string_view text, std::size_t at, bool whole);

// How a file lays out what is added to it: taken from the outermost object's members.
struct Layout {
  bool multiline = true;    // one member a line
  std::string unit = "  ";  // one level of indentation
  std::string eol = "\n";
};
Layout layout_of(std::string_view text, const Object& root);

// A value's text in a layout, its lines (after the first) indented from `indent`.
std::string value_text(const json::Value& v, const Layout& layout, std::string_view indent);

struct Span {
  std::size_t begin, end;
  std::string text;
};
// The text with each span replaced; the spans do not overlap.
std::string apply(std::string_view text, std::vector<Span> spans);

// Takes out the members at `drop` (indexes into the members) with the separators that go with them: a member
// followed by another goes with its comma and the space before the next one's key, the last ones with the
// comma before them, and all of them with everything between the braces.
std::vector<Span> remove_members(const Object& o, const std::vector<std::size_t>& drop);
// A new member after the last one (or into the empty object), set off and indented as the last one is.
Span add_member(std::string_view text, const Layout& layout, const Object& o, std::string_view key,
                const json::Value& value);
// A member's value replaced, the new one indented from the member's line.
Span replace_value(std::string_view text, const Layout& layout, const Object& o, std::size_t member,
                   const json::Value& value);

}  // namespace qz::adapters::setup::json_edit
