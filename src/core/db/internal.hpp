#pragma once
// Helpers shared by the row-operation files (not part of the public interface).

#include <optional>
#include <string_view>
#include <vector>

#include "core/db/sqlite.hpp"
#include "support/error.hpp"

namespace qz::core::db::detail {

// Reads every row with `read`; the first failure (stepping or reading) fails the whole list with `ctx`.
// `expected`: the rows there probably are, reserved up front (large rows are not moved as the list grows).
template <class F>
auto collect(sql::Stmt& s, F&& read, const char* ctx, std::size_t expected = 0)
    -> Result<std::vector<decltype(read(s))>> {
  std::vector<decltype(read(s))> out;
  out.reserve(expected);
  for (;;) {
    auto row = s.step();
    if (!row.ok()) return std::move(row).error().context(ctx);
    if (!*row) return out;
    auto v = read(s);
    if (s.failed()) return s.take_error().context(ctx);
    out.push_back(std::move(v));
  }
}

// Reads at most one row: none when there is none.
template <class F>
auto first(sql::Stmt& s, F&& read) -> Result<std::optional<decltype(read(s))>> {
  QZ_TRY(bool row, s.step());
  if (!row) return std::optional<decltype(read(s))>{};
  auto v = read(s);
  if (s.failed()) return s.take_error();
  return std::optional<decltype(read(s))>(std::move(v));
}

// Deletes the worktree row of a folder; the caller holds the connection's mutex.
Result<void> delete_worktree_row(sql::Connection& conn, std::string_view path);

}  // namespace qz::core::db::detail
