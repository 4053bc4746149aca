#pragma once
// Readers shared by the harness usage readers.

#include <cstdint>
#include <optional>
#include <string_view>

namespace qz::adapters::agents::claude::usage {

// An RFC 3339-like timestamp ("2024-02-29T00:00:00.5Z", a space for the "T", an optional zone offset, no
// zone meaning UTC) as Unix milliseconds; none outside that grammar, before 1970 or past 64 bits. A day
// past its month's end counts on into the next month.
std::optional<std::int64_t> rfc3339_to_ms(std::string_view text);

}  // namespace qz::adapters::agents::claude::usage
