#pragma once
// The JSON Schema check of a form answer. Drafts 4 and 7 of JSON Schema (draft 7 unless the schema's
// "$schema" names draft 4); local references only: a schema that refers to another document is refused.

#include <optional>
#include <string>

#include "support/error.hpp"
#include "support/json/value.hpp"

namespace qz::protocol::interactions {

// Compiles `schema` afresh and validates `instance` against it. Error: the schema is refused, or the check
// could not be run (no thread for it). Otherwise none when the instance is valid, or the JSON Pointer
// (RFC 6901) of the first failing value, "" for the instance itself. Patterns and formats are matched with a
// bounded amount of work: a value (or member name) whose match would take more fails. Blocks for the
// length of the check, on a thread of its own; call it off the event loop.
Result<std::optional<std::string>> check_against_schema(const json::Value& schema, const json::Value& instance);

}  // namespace qz::protocol::interactions
