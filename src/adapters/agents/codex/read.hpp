#pragma once
// Reading the app-server's JSON the way every Codex mapping does: a member of the wrong type counts as
// missing, a "count" is a non-negative integer, and nothing here throws.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "support/json/value.hpp"

namespace qz::adapters::agents::codex::read {

// The member `key` of `v` when `v` is an object holding it; else null.
inline const json::Value* member(const json::Value& v, std::string_view key) {
  if (!v.is_object()) return nullptr;
  auto it = v.find(key);
  return it == v.end() ? nullptr : &*it;
}

// The member's string, when it is one.
inline std::optional<std::string> str(const json::Value& v, std::string_view key) {
  const auto* m = member(v, key);
  if (m == nullptr || !m->is_string()) return std::nullopt;
  return m->get<std::string>();
}

// The member's string, else the empty text.
inline std::string text(const json::Value& v, std::string_view key) { return str(v, key).value_or(std::string()); }

// A JSON number that is a non-negative integer.
inline std::optional<std::uint64_t> count(const json::Value* v) {
  if (v == nullptr) return std::nullopt;
  if (v->is_number_unsigned()) return v->get<std::uint64_t>();
  if (v->is_number_integer()) {
    auto n = v->get<std::int64_t>();
    if (n >= 0) return static_cast<std::uint64_t>(n);
  }
  return std::nullopt;
}

inline std::optional<std::uint64_t> count(const json::Value& v, std::string_view key) { return count(member(v, key)); }

// A JSON integer within the signed 64-bit range.
inline std::optional<std::int64_t> integer(const json::Value* v) {
  if (v == nullptr) return std::nullopt;
  if (v->is_number_unsigned()) {
    auto u = v->get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
    return static_cast<std::int64_t>(u);
  }
  if (v->is_number_integer()) return v->get<std::int64_t>();
  return std::nullopt;
}

// The value at a JSON pointer, or null when the path is missing or malformed.
inline const json::Value* at(const json::Value& v, std::string_view pointer) {
  const json::Value* cur = &v;
  std::size_t i = 0;
  while (i < pointer.size()) {
    if (pointer[i] != '/') return nullptr;
    auto next = pointer.find('/', i + 1);
    std::string_view key =
        pointer.substr(i + 1, next == std::string_view::npos ? std::string_view::npos : next - i - 1);
    cur = member(*cur, key);
    if (cur == nullptr) return nullptr;
    if (next == std::string_view::npos) break;
    i = next;
  }
  return cur;
}

inline std::optional<std::string> str_at(const json::Value& v, std::string_view pointer) {
  const auto* m = at(v, pointer);
  if (m == nullptr || !m->is_string()) return std::nullopt;
  return m->get<std::string>();
}

}  // namespace qz::adapters::agents::codex::read
