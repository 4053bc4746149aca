#pragma once
// The idle reaper's settings: the idle time from QZ_IDLE_REAP_SECS and the period of its passes. The
// reaper itself is the chats' (start_reaper, reap_idle in chats.hpp).

#include <chrono>
#include <cstdint>
#include <optional>

namespace qz::engine::reaper {

inline constexpr std::uint64_t kDefaultIdleSecs = 600;

// An unsigned 64-bit decimal after trimming white space at both ends, with an optional leading "+"; none
// for anything else (null, invalid UTF-8, empty, a sign "-", another character, out of range).
std::optional<std::uint64_t> parse_secs(const char* value);
// The idle time from the variable's text (null: unset); 0 turns reaping off.
std::uint64_t idle_secs(const char* value);
// A quarter of the idle time, at least 1 s and at most 60 s: 1 s for 1..3 s, S x 250 ms for 4..240 s,
// 60 s from 241 s on.
std::chrono::milliseconds tick(std::uint64_t idle_secs);

}  // namespace qz::engine::reaper
