/*
 * Answers issue queries by running gh and turning its records into client rows. The list and
 * detail operations first await the repository and the signed-in login, and stop if that fails;
 * the list then consults a process-wide cache keyed by repository, filter, query and limit. A miss
 * runs the search, with a parallel lookup when the query is a number, then sorts, merges and
 * stores the rows. Time stamps become epoch milliseconds, so rows and comments can be ordered as
 * integers.
 */
#include "daemon/github/issues.hpp"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <tuple>

#include "daemon/github/sign_in.hpp"
#include "support/rt/rt.hpp"
#include "support/rt/task.hpp"
#include "support/text.hpp"

namespace qz::github {

namespace {

namespace pi = protocol::issues;
using Clock = std::chrono::steady_clock;
constexpr auto kListTtl = std::chrono::seconds(60);

// Reads the whole text as one decimal or gives nothing. from_chars takes a minus but no plus, so
// one plus is dropped first; trailing characters, as in "12x", and values beyond 64 bits are
// refused.
std::optional<std::int64_t> signed_int(std::string_view s) {
  if (s.starts_with('+')) s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// Rounds toward minus infinity where C++ division truncates toward zero: floor_div(-1, 400) is -1,
// not 0. This keeps the year within an era between 0 and 399 for negative years too.
std::int64_t floor_div(std::int64_t a, std::int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

// A decimal issue number: digits after at most one "+", within 64 unsigned bits.
std::optional<std::uint64_t> issue_number(std::string_view s) {
  if (s.starts_with('+')) s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  for (char c : s)
    if (c < '0' || c > '9') return std::nullopt;
  std::uint64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // Text made of digits can still overflow: 18446744073709551616 is out of range here and so
  // counts as no number.
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

using ListKey = std::tuple<std::string, bool, std::string, std::uint32_t>;

// The mutex guards the map. Lists are copied in and out under it, so no reference into the map
// outlives the lock.
struct ListCache {
  std::mutex mu;
  std::optional<std::map<ListKey, std::pair<Clock::time_point, pi::IssueList>>> lists;
};

ListCache& lists() {
  static ListCache c;
  return c;
}

std::optional<pi::IssueList> cached_list(const ListKey& key) {
  auto& c = lists();
  const auto now = cache_clock()();
  std::lock_guard lock(c.mu);
  if (!c.lists) return std::nullopt;
  auto it = c.lists->find(key);
  // An entry exactly 60 s old already counts as expired. It is left in the map until the next
  // store removes it.
  if (it == c.lists->end() || now - it->second.first >= kListTtl) return std::nullopt;
  return it->second.second;
}

void store_list(const ListKey& key, const pi::IssueList& list) {
  auto& c = lists();
  const auto now = cache_clock()();
  std::lock_guard lock(c.mu);
  if (!c.lists) c.lists.emplace();
  // Expired lists are dropped on each store, so queries asked once don't pile up.
  std::erase_if(*c.lists, [&](const auto& entry) { return now - entry.second.first >= kListTtl; });
  (*c.lists)[key] = {now, list};
}

}  // namespace

// Takes the time apart from the right: zone, then fraction, then clock fields. A missing zone
// counts as UTC, missing seconds count as 0, and a fraction is dropped, so the result is a whole
// number of seconds.
std::optional<std::uint64_t> utc_to_ms(std::string_view text) {
  auto t = text.find('T');
  if (t == std::string_view::npos) return std::nullopt;
  auto date = ::qz::text::split(text.substr(0, t), '-');
  if (date.size() < 3) return std::nullopt;
  auto year = signed_int(date[0]), month = signed_int(date[1]), day = signed_int(date[2]);
  if (!year || !month || !day) return std::nullopt;

  std::string_view time = text.substr(t + 1);
  std::int64_t zone = 0;
  if (!time.empty() && time.back() == 'Z') {
    time.remove_suffix(1);
  } else if (auto sign = time.find_last_of("+-"); sign != std::string_view::npos) {
    std::string_view offset = time.substr(sign + 1);
    std::optional<std::int64_t> hours, minutes = 0;
    if (auto colon = offset.find(':'); colon != std::string_view::npos) {
      hours = signed_int(offset.substr(0, colon));
      minutes = signed_int(offset.substr(colon + 1));
    } else {
      hours = signed_int(offset);
    }
    if (!hours || !minutes) return std::nullopt;
    const std::int64_t seconds = *hours * 3600 + *minutes * 60;
    // A time ahead of UTC has to be moved back: "10:00:00+02:00" gives a zone of -7200 and so
    // 08:00 UTC.
    zone = time[sign] == '+' ? -seconds : seconds;
    time = time.substr(0, sign);
  }
  if (auto dot = time.find('.'); dot != std::string_view::npos) time = time.substr(0, dot);
  auto clock = ::qz::text::split(time, ':');
  if (clock.size() < 2) return std::nullopt;
  auto h = signed_int(clock[0]), m = signed_int(clock[1]);
  std::optional<std::int64_t> s = 0;
  if (clock.size() >= 3) s = signed_int(clock[2]);
  if (!h || !m || !s) return std::nullopt;

  // Years are counted from March, which puts the leap day at the year's end: January and February
  // become months 13 and 14 of the year before.
  const std::int64_t y = *month < 3 ? *year - 1 : *year;
  const std::int64_t era = floor_div(y, 400);
  const std::int64_t yoe = y - era * 400;
  const std::int64_t mp = *month < 3 ? *month + 12 : *month;
  // The first term is the number of days from 1 March to the start of month mp: 0 for March, 31
  // for April, 306 for January (mp 13). An era of 400 years has 146097 days.
  const std::int64_t days = (153 * mp - 457) / 5 + era * 146097 + 365 * yoe + yoe / 4 - yoe / 100 + *day;
  // The constant is this same count for 1 January 1970: y 1969, era 4, yoe 369 and mp 13 give 306
  // + 584388 + 134685 + 92 - 3 + 1 = 719469 days, times 86400000 ms.
  const std::int64_t ms = (*s + *h * 3600 + *m * 60 + zone + days * 86400) * 1000 - 62162121600000;
  if (ms < 0) return std::nullopt;
  return static_cast<std::uint64_t>(ms);
}

pi::IssueSummary summary(const GhIssue& issue, std::string_view me) {
  const bool open = text::ascii_lower(issue.state) == "open";
  pi::IssueSummary row;
  row.provider = pi::IssueProvider::github;
  row.key = "#" + std::to_string(issue.number);
  row.number = issue.number;
  row.title = issue.title;
  row.url = issue.url;
  row.state = open ? pi::IssueState::open : pi::IssueState::closed;
  row.state_label = open ? "open" : "closed";
  for (const auto& l : issue.labels) row.labels.push_back(l.name);
  // An unreadable time becomes 0, which sorts the row behind the dated ones of its state.
  row.updated_at_ms = utc_to_ms(issue.updated_at).value_or(0);
  const std::string me_lower = text::ascii_lower(me);
  for (const auto& a : issue.assignees)
    if (a.login.size() == me.size() && text::ascii_lower(a.login) == me_lower) row.assigned_to_me = true;
  return row;
}

// GitHub numbers issues and pull requests in one series, so a found record can be a pull request;
// its URL tells, which is why `fields` has to ask for url. A not-found message from gh is replaced
// by a sentence with the number and repository, and other errors pass through.
rt::awaitable<std::variant<GhIssue, GhError>> view(std::string repo, std::string fields, std::uint64_t number) {
  const std::string n = std::to_string(number);
  auto op = gh_json<GhIssue>({"issue", "view", n, "-R", repo, "--json", fields});
  auto found = co_await std::move(op);
  if (auto* failed = std::get_if<GhError>(&found)) {
    if (text::ascii_lower(failed->message).find("could not resolve to an issue") != std::string::npos)
      co_return GhError{"Issue #" + n + " wasn't found in " + repo + ".", true};
    co_return std::move(*failed);
  }
  auto& issue = std::get<GhIssue>(found);
  if (issue.url.find("/pull/") != std::string::npos)
    co_return GhError{"#" + n + " in " + repo + " is a pull request, not an issue.", true};
  co_return std::move(issue);
}

rt::awaitable<pi::IssueStatus> status(std::optional<std::string> path) {
  pi::IssueStatus out;
  auto op = login();
  Login l = co_await std::move(op);
  if (std::holds_alternative<LoginNotInstalled>(l)) {
    out.cli = pi::IssueCliState::missing;
    out.detail = std::string(kGhNotInstalled);
  } else if (auto* failed = std::get_if<LoginFailed>(&l)) {
    out.cli = pi::IssueCliState::signed_out;
    out.detail = failed->message;
  } else {
    out.cli = pi::IssueCliState::ready;
    out.login = std::get<SignedIn>(l).login;
  }
  if (path) {
    auto lookup = repo_for(*path);
    auto repo = co_await std::move(lookup);
    if (auto* name = std::get_if<std::string>(&repo)) out.repo = *name;
    else if (!out.detail) out.detail = std::get<GhError>(repo).message;
  }
  co_return out;
}

rt::awaitable<std::variant<pi::IssueList, GhError>> list(std::string path, std::string query, bool mine,
                                                         std::uint32_t limit) {
  // The repository is part of the cache key, so this step runs even when the list is then found in
  // the cache.
  auto ready = ready_repo(std::move(path));
  auto who = co_await std::move(ready);
  if (auto* failed = std::get_if<GhError>(&who)) co_return std::move(*failed);
  const std::string repo = std::get<std::pair<std::string, std::string>>(who).first;
  const std::string me = std::get<std::pair<std::string, std::string>>(who).second;

  const std::string q(text::trim(query));
  // Clamped before the key is built, so limits 0 and 1 share a cache entry, as do 100 and 500.
  limit = std::clamp<std::uint32_t>(limit, 1, 100);
  const ListKey key{repo, mine, q, limit};
  if (auto hit = cached_list(key)) co_return std::move(*hit);

  std::optional<std::uint64_t> direct;
  std::string search = q;
  {
    std::string_view rest = q;
    if (rest.starts_with('#')) rest.remove_prefix(1);
    // "#42" and "42" both search for "42" and look up issue 42. The key keeps the query as typed,
    // so the two are cached apart.
    if ((direct = issue_number(rest))) search = std::to_string(*direct);
  }
  std::vector<std::string> args = {
      "issue", "list", "-R", repo, "--json", std::string(kRowFields), "--limit", std::to_string(limit)};
  if (mine) args.insert(args.end(), {"--assignee", "@me"});
  // Without a query the list holds open issues; with one, closed issues are searched too unless
  // `mine` is set.
  if (q.empty()) args.insert(args.end(), {"--state", "open"});
  else args.insert(args.end(), {"--search", search, "--state", mine ? "open" : "all"});

  // The search and the direct lookup of a number run side by side; both are waited for.
  auto ex = co_await boost::asio::this_coro::executor;
  rt::TaskGroup helpers;
  std::optional<rt::JoinHandle<std::optional<GhIssue>>> looked_up;
  if (direct) {
    const std::uint64_t n = *direct;
    looked_up = helpers.spawn(ex, [repo, n]() -> rt::awaitable<std::optional<GhIssue>> {
      auto op = view(repo, std::string(kRowFields), n);
      auto found = co_await std::move(op);
      // A failed lookup, be it an unknown number or a pull request, just means no exact hit; the
      // search still decides the answer.
      if (auto* issue = std::get_if<GhIssue>(&found)) co_return std::move(*issue);
      co_return std::nullopt;
    });
  }
  auto searching = gh_json<std::vector<GhIssue>>(std::move(args));
  auto found = co_await std::move(searching);
  std::optional<GhIssue> exact;
  // The lookup is joined and the group stopped before the search result is checked, so a failed
  // search doesn't return while the helper is still at work.
  if (looked_up) exact = co_await looked_up->join();
  co_await helpers.stop();
  if (auto* failed = std::get_if<GhError>(&found)) co_return std::move(*failed);

  pi::IssueList out;
  out.repo = repo;
  for (const auto& issue : std::get<std::vector<GhIssue>>(found)) out.issues.push_back(summary(issue, me));
  // Open issues come first, then the latest update; equal rows keep the order gh gave them.
  std::stable_sort(out.issues.begin(), out.issues.end(), [](const pi::IssueSummary& a, const pi::IssueSummary& b) {
    const bool ao = a.state == pi::IssueState::open, bo = b.state == pi::IssueState::open;
    if (ao != bo) return ao;
    return a.updated_at_ms > b.updated_at_ms;
  });
  // The looked-up issue goes first whatever its state or age. Its row from the search is removed
  // beforehand to avoid a duplicate, and the tail is cut if needed: 30 other rows at limit 30
  // become 31, then 30 again.
  if (exact) {
    std::erase_if(out.issues, [&](const pi::IssueSummary& r) { return r.number == exact->number; });
    out.issues.insert(out.issues.begin(), summary(*exact, me));
    if (out.issues.size() > limit) out.issues.resize(limit);
  }
  // Errors have returned by now, so a failed search is not cached and the next call asks gh again.
  store_list(key, out);
  co_return out;
}

rt::awaitable<std::variant<pi::IssueDetail, GhError>> get(std::string path, std::uint64_t number) {
  auto ready = ready_repo(std::move(path));
  auto who = co_await std::move(ready);
  if (auto* failed = std::get_if<GhError>(&who)) co_return std::move(*failed);
  const std::string repo = std::get<std::pair<std::string, std::string>>(who).first;
  const std::string me = std::get<std::pair<std::string, std::string>>(who).second;
  auto op = view(repo, std::string(kDetailFields), number);
  auto found = co_await std::move(op);
  if (auto* failed = std::get_if<GhError>(&found)) co_return std::move(*failed);
  const auto& issue = std::get<GhIssue>(found);

  pi::IssueDetail out;
  // Fills the summary part of the detail through its base class, so list rows and details derive
  // these fields alike.
  static_cast<pi::IssueSummary&>(out) = summary(issue, me);
  out.body = issue.body;
  // A comment without an author gets an empty login. An unreadable time becomes 0, which puts the
  // comment first in the oldest-first order below.
  for (const auto& c : issue.comments)
    out.comments.push_back({c.author ? c.author->login : std::string(), c.body, utc_to_ms(c.created_at).value_or(0)});
  std::stable_sort(out.comments.begin(), out.comments.end(), [](const pi::IssueComment& a, const pi::IssueComment& b) {
    return a.created_at_ms < b.created_at_ms;
  });
  co_return out;
}

// The next store creates the map anew. A search already under way can still store its list after
// this call.
void forget_lists() {
  auto& c = lists();
  std::lock_guard lock(c.mu);
  c.lists.reset();
}

}  // namespace qz::github
