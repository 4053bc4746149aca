#pragma once
// GitHub issues through `gh`: its JSON read into records, one issue fetched, rows made for clients, and the
// three issue operations clients call (is gh ready, a repository's issue list kept 60 s, one issue with its
// comments). Everything is async on the runner; the list cache's mutex is held only to look up or store.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "daemon/github/runner.hpp"
#include "protocol/forge.hpp"
#include "protocol/issues.hpp"
#include "support/json/json.hpp"

namespace qz::github {

using protocol::forge::GhIssue;

inline constexpr std::string_view kDetailFields = "number,title,body,url,state,labels,updatedAt,assignees,comments";
inline constexpr std::string_view kRowFields = "number,title,state,labels,updatedAt,url,assignees";

// Milliseconds since the epoch of gh's ISO 8601 time stamps; none for what does not read or lies before 1970.
std::optional<std::uint64_t> utc_to_ms(std::string_view text);

// The client's row of an issue as seen by the signed-in `me` (empty when unknown).
protocol::issues::IssueSummary summary(const GhIssue& issue, std::string_view me);

// The reader's verdict on gh's standard output, or the failure's sentence.
template <class T>
std::variant<T, GhError> read_gh_output(const CliResult& ran) {
  if (auto* failed = std::get_if<CliError>(&ran)) return GhError{gh_run_error(*failed), false};
  const auto& out = std::get<CliOutput>(ran);
  if (!out.success) return gh_failure(out.stderr_text);
  auto read = json::from_text<T>(out.stdout_text);
  if (!read.ok()) return GhError{"gh answered something this gateway can't read: " + read.error().message(), false};
  return std::move(*read);
}

// Runs gh with `args` (no working folder) and reads its output as one T.
template <class T>
rt::awaitable<std::variant<T, GhError>> gh_json(std::vector<std::string> args) {
  auto op = run("gh", std::move(args));
  CliResult ran = co_await std::move(op);
  co_return read_gh_output<T>(ran);
}

rt::awaitable<std::variant<GhIssue, GhError>> view(std::string repo, std::string fields, std::uint64_t number);

// The operations behind `issue.status`, `issue.list` and `issue.get`.
rt::awaitable<protocol::issues::IssueStatus> status(std::optional<std::string> path);
rt::awaitable<std::variant<protocol::issues::IssueList, GhError>> list(std::string path, std::string query, bool mine,
                                                                       std::uint32_t limit);
rt::awaitable<std::variant<protocol::issues::IssueDetail, GhError>> get(std::string path, std::uint64_t number);

// Forgets every cached issue list (tests start from nothing).
void forget_lists();

}  // namespace qz::github
