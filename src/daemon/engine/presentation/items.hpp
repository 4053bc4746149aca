#pragma once
// engine/presentation/: chats' items and names as clients are shown them.
//
// Items as clients receive them: every diff a complete git-style per-file diff with hunk headers, every
// tool call with a presentation filled from its raw input. Applied to copies on their way out; the event log
// and the database keep what the harness reported. Pure functions, callable from any thread.

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "protocol/items.hpp"
#include "support/json/value.hpp"

namespace qz::item_presentation {

// Rewrites a file change's diff and fills a tool call's presentation; other kinds are left alone.
void normalize_item(protocol::items::ItemPayload& item);

// Makes `diff` complete git-style text for the file at `path` (the item's or the approval subject's path).
void normalize_diff(protocol::items::UnifiedDiff& diff, std::string_view path);

// The path a "--- " or "+++ " header line names ("a/" and "b/" dropped), or none for /dev/null and blanks.
std::optional<std::string> header_path(std::string_view line);

// The first of `keys` whose value in the object `value` is a string with something besides white space.
std::optional<std::string> string(const json::Value& value, std::initializer_list<std::string_view> keys);

}  // namespace qz::item_presentation
