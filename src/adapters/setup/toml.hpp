#pragma once
// A small TOML reader that remembers where every header and key-value line sits in the text, so that the
// MCP entries of a configuration file can be edited by splicing spans while every other byte stays as the
// user wrote it. Only what the edits and the entry reader need is kept.

#include <cstddef>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "support/error.hpp"

namespace qz::adapters::setup::toml {

struct Item {
  enum class Kind { none, string, integer, floating, boolean, datetime, array, inline_table, table, array_of_tables };
  Kind kind = Kind::none;
  std::string str;  // string value
  bool boolean = false;
  std::vector<Item> elems;                            // array elements, or the tables of an array of tables
  std::vector<std::pair<std::string, Item>> members;  // tables, in document order
  // Positions in `members` by key, kept by `add` so that reading a large table stays linear.
  std::unordered_map<std::string, std::size_t> index;
  // How a table came to be: named only as the parent of something else, made by dotted keys, or by a header.
  bool implicit = false;
  bool dotted = false;
  bool header = false;

  Item* find(std::string_view key);
  const Item* find(std::string_view key) const;
  // Appends a member and indexes it; returns it.
  Item& add(std::string key, Item value);
  bool is_table_like() const { return kind == Kind::table || kind == Kind::inline_table; }
};

// A `[table]` or `[[array]]` header line and the body after it, up to the next header.
struct Header {
  std::vector<std::string> path;
  bool array = false;
  std::size_t begin = 0;  // start of the header's line
  std::size_t end = 0;    // start of the next header's line, or the end of the text
};

// A member of an inline table: from the first byte of its key to the last byte of its value.
struct InlineMember {
  std::vector<std::string> key;
  std::size_t begin = 0;
  std::size_t end = 0;
};

// One `key = value` line.
struct KeyValue {
  std::vector<std::string> table;  // path of the enclosing header (empty at the root)
  std::vector<std::string> key;    // the dotted key's segments
  std::size_t line_begin = 0;      // start of its line
  std::size_t line_end = 0;        // past the line feed that ends the line holding the value's end
  std::size_t key_begin = 0;
  std::size_t value_begin = 0;
  std::size_t value_end = 0;
  // For an inline-table value: its braces and members.
  bool inline_table = false;
  std::size_t open_brace = 0;
  std::size_t close_brace = 0;
  std::vector<InlineMember> members;
};

struct Document {
  Item root;
  std::vector<Header> headers;
  std::vector<KeyValue> key_values;
};

// Errors are plain texts naming the line and column. A UTF-8 byte-order mark at the start is accepted and
// stays part of the text (spans count from the start of the text, the mark included).
Result<Document> parse(std::string_view text);

// The byte-order mark a document may start with.
inline constexpr std::string_view bom = "\xEF\xBB\xBF";

// A key as written in a document: bare when it can be, otherwise a basic string.
std::string key_text(std::string_view key);
// A basic string with the escapes a reader needs; invalid UTF-8 is written as U+FFFD.
std::string string_text(std::string_view s);
// A value in the default layout (inline tables and arrays on one line).
std::string value_text(const Item& v);

}  // namespace qz::adapters::setup::toml
