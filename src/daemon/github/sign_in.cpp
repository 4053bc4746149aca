#include "daemon/github/sign_in.hpp"

#include <chrono>
#include <mutex>
#include <system_error>

#include "protocol/forge.hpp"
#include "support/json/json.hpp"
#include "support/text.hpp"
#include "sys/clone.hpp"
#include "sys/user.hpp"

namespace qz::github {

struct ApiUser {
  std::string login;
};
QZ_JSON_RECORD(ApiUser, (login), .named("User"))

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
constexpr auto kLoginTtl = std::chrono::seconds(30);

struct LoginCache {
  std::mutex mu;
  std::optional<std::pair<Clock::time_point, std::string>> entry;
};

LoginCache& cache() {
  static LoginCache c;
  return c;
}

std::optional<std::string> cached_login() {
  auto& c = cache();
  const auto now = cache_clock()();
  std::lock_guard lock(c.mu);
  if (!c.entry) return std::nullopt;
  // A moment in the future counts as age zero.
  if (c.entry->first > now || now - c.entry->first < kLoginTtl) return c.entry->second;
  return std::nullopt;
}

void store_login(const std::string& login) {
  auto& c = cache();
  const auto now = cache_clock()();
  std::lock_guard lock(c.mu);
  c.entry = std::make_pair(now, login);
}

// The first active account with a login that gh has stored for GitHub's host. Newer gh lists its accounts
// as JSON; older gh (Debian's 2.23) has no `--json` there and its plain status needs the network, so when the
// JSON form gives no listing, gh is asked offline for the token it holds and the user stored with it.
rt::awaitable<std::optional<std::string>> stored_login() {
  const std::string host(kGitHubHost);
  auto listing = run("gh", {"auth", "status", "--json", "hosts", "--hostname", host});
  CliResult listed = co_await std::move(listing);
  if (auto* out = std::get_if<CliOutput>(&listed); out && out->success) {
    if (auto status = json::from_text<protocol::forge::GhAuthStatus>(out->stdout_text); status.ok()) {
      auto found = status->hosts.find(host);
      if (found == status->hosts.end()) co_return std::nullopt;
      for (const auto& account : found->second)
        if (account.active && !account.login.empty()) co_return account.login;
      co_return std::nullopt;
    }
  }
  // Only whether gh holds a token matters; its text is not kept.
  auto token = run("gh", {"auth", "token", "--hostname", host});
  CliResult held = co_await std::move(token);
  auto* held_out = std::get_if<CliOutput>(&held);
  if (!held_out || !held_out->success || text::trim(held_out->stdout_text).empty()) co_return std::nullopt;
  auto user = run("gh", {"config", "get", "user", "--host", host});
  CliResult named = co_await std::move(user);
  auto* named_out = std::get_if<CliOutput>(&named);
  if (!named_out || !named_out->success) co_return std::nullopt;
  std::string login(text::trim(named_out->stdout_text));
  if (login.empty()) co_return std::nullopt;
  co_return login;
}

bool host_is_github(std::string_view host) {
  return host.size() == kGitHubHost.size() && text::ascii_lower(host) == kGitHubHost;
}

}  // namespace

std::string_view cli_state_name(CliState s) {
  switch (s) {
    case CliState::missing: return "missing";
    case CliState::signed_out: return "signed_out";
    case CliState::ready: return "ready";
  }
  return "missing";
}

void forget_login() {
  auto& c = cache();
  std::lock_guard lock(c.mu);
  c.entry.reset();
}

rt::awaitable<Login> login() {
  if (auto cached = cached_login()) co_return SignedIn{*cached};
  auto op = run("gh", {"api", "user"});
  CliResult ran = co_await std::move(op);
  if (auto* failed = std::get_if<CliError>(&ran)) {
    if (std::holds_alternative<NotInstalled>(*failed)) co_return LoginNotInstalled{};
    co_return LoginFailed{gh_run_error(*failed)};
  }
  const auto& out = std::get<CliOutput>(ran);
  if (out.success) {
    auto user = json::from_text<ApiUser>(out.stdout_text);
    if (!user.ok()) co_return LoginFailed{"gh answered something this gateway can't read: " + user.error().message()};
    store_login(user->login);
    co_return SignedIn{user->login};
  }
  if (is_auth_failure(out.stderr_text)) co_return LoginFailed{std::string(kGhSignedOut)};
  auto lookup = stored_login();
  auto stored = co_await std::move(lookup);
  if (stored) {
    store_login(*stored);
    co_return SignedIn{*stored};
  }
  co_return LoginFailed{gh_failure(out.stderr_text).message};
}

rt::awaitable<CliState> gh_cli() {
  auto op = login();
  Login l = co_await std::move(op);
  if (std::holds_alternative<LoginNotInstalled>(l)) co_return CliState::missing;
  if (std::holds_alternative<LoginFailed>(l)) co_return CliState::signed_out;
  co_return CliState::ready;
}

rt::awaitable<CliState> glab_cli() {
  auto op = run("glab", {"auth", "status"});
  CliResult ran = co_await std::move(op);
  if (auto* failed = std::get_if<CliError>(&ran))
    co_return std::holds_alternative<NotInstalled>(*failed) ? CliState::missing : CliState::signed_out;
  co_return std::get<CliOutput>(ran).success ? CliState::ready : CliState::signed_out;
}

std::optional<std::string> github_repo_of_url(std::string_view url) {
  std::string_view path;
  if (auto sep = url.find("://"); sep != std::string_view::npos) {
    const std::string scheme = text::ascii_lower(url.substr(0, sep));
    if (scheme != "ssh" && scheme != "git" && scheme != "http" && scheme != "https" && scheme != "git+ssh")
      return std::nullopt;
    std::string_view rest = url.substr(sep + 3);
    auto slash = rest.find('/');
    if (slash == std::string_view::npos) return std::nullopt;
    std::string_view host = rest.substr(0, slash);
    if (auto at = host.rfind('@'); at != std::string_view::npos) host.remove_prefix(at + 1);
    if (auto colon = host.find(':'); colon != std::string_view::npos) host = host.substr(0, colon);
    if (!host_is_github(host)) return std::nullopt;
    path = rest.substr(slash + 1);
  } else {
    auto colon = url.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    std::string_view host = url.substr(0, colon);
    if (auto at = host.rfind('@'); at != std::string_view::npos) host.remove_prefix(at + 1);
    if (!host_is_github(host)) return std::nullopt;
    path = url.substr(colon + 1);
  }
  while (path.starts_with('/')) path.remove_prefix(1);
  while (path.ends_with('/')) path.remove_suffix(1);
  if (path.size() >= 4 && path.ends_with(".git")) path.remove_suffix(4);
  auto slash = path.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  std::string_view owner = path.substr(0, slash), repo = path.substr(slash + 1);
  if (owner.empty() || repo.empty() || repo.find('/') != std::string_view::npos) return std::nullopt;
  return std::string(owner) + "/" + std::string(repo);
}

rt::awaitable<std::variant<std::string, GhError>> repo_for(std::string folder) {
  const std::string expanded = sys::expand_tilde(folder);
  std::error_code ec;
  if (expanded.find('\0') != std::string::npos || !fs::is_directory(expanded, ec))
    co_return GhError{expanded + " isn't a folder on this machine.", false};
  auto op =
      run(text::lossy_utf8(sys::git_program()), {"config", "--get-regexp", "^remote\\..*\\.url$"}, fs::path(expanded));
  CliResult ran = co_await std::move(op);
  if (auto* failed = std::get_if<CliError>(&ran)) {
    if (std::holds_alternative<NotInstalled>(*failed)) co_return GhError{"git isn't installed on this machine.", false};
    co_return GhError{gh_run_error(*failed), false};
  }
  // git exits 1 when no remote has a URL: the listing is read whatever the status.
  struct Remote {
    std::string name;
    std::string url;
  };
  std::vector<Remote> remotes;
  std::string_view listing = std::get<CliOutput>(ran).stdout_text;
  for (std::size_t start = 0; start < listing.size();) {
    auto nl = listing.find('\n', start);
    std::string_view line = listing.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    start = nl == std::string_view::npos ? listing.size() : nl + 1;
    if (line.ends_with('\r')) line.remove_suffix(1);
    auto space = line.find(' ');
    if (space == std::string_view::npos) continue;
    std::string_view key = line.substr(0, space);
    if (key.size() < 11 || !key.starts_with("remote.") || !key.ends_with(".url")) continue;
    remotes.push_back({std::string(key.substr(7, key.size() - 11)), std::string(text::trim(line.substr(space + 1)))});
  }
  for (const auto& r : remotes)
    if (r.name == "origin")
      if (auto name = github_repo_of_url(r.url)) co_return *name;
  for (const auto& r : remotes)
    if (auto name = github_repo_of_url(r.url)) co_return *name;
  co_return GhError{"This folder has no GitHub remote.", false};
}

rt::awaitable<std::variant<std::pair<std::string, std::string>, GhError>> ready_repo(std::string folder) {
  auto op = login();
  Login l = co_await std::move(op);
  if (std::holds_alternative<LoginNotInstalled>(l)) co_return GhError{std::string(kGhNotInstalled), false};
  if (auto* failed = std::get_if<LoginFailed>(&l)) co_return GhError{failed->message, false};
  std::string who = std::get<SignedIn>(l).login;
  auto lookup = repo_for(std::move(folder));
  auto repo = co_await std::move(lookup);
  if (auto* failed = std::get_if<GhError>(&repo)) co_return std::move(*failed);
  co_return std::make_pair(std::get<std::string>(std::move(repo)), std::move(who));
}

}  // namespace qz::github
