/*
 * Answers a client's request about a checkout path: commit, push, or gather the facts for a pull
 * request. The three path entry points go through in_folder, which checks the folder, runs the
 * work and flattens its result into one variant. The facts build up in layers: target finds
 * remote, base and branch, forge adds the upstream and commit subjects, and facts_at adds the
 * compare link and closing phrase. A failure in an inner layer is passed out unchanged.
 */
#include "core/git/forge.hpp"

#include <charconv>
#include <system_error>

#include "core/worktree/checkout.hpp"
#include "support/text.hpp"
#include "sys/fs.hpp"
#include "sys/user.hpp"

namespace qz::core::git {

namespace {

namespace fs = std::filesystem;

// Folds A to Z only and ignores the locale, so "Acme/App" equals "acme/app" while other bytes must
// match exactly.
bool ascii_iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// Accepts digits with an optional leading plus, which from_chars would not take itself. The value
// must fit 64 bits: 18446744073709551616 is refused.
bool issue_number(std::string_view s) {
  if (s.starts_with('+')) s.remove_prefix(1);
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  std::uint64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  return ec == std::errc() && end == s.data() + s.size();
}

// The work of one method in the folder a client's path names.
template <class F, class T = std::variant_alternative_t<0, std::invoke_result_t<F&, const fs::path&>>>
ForgeOutcome<T> in_folder(std::string_view path, F work) {
  // The result type T comes from the first alternative of what `work` returns, so a work function
  // has to list its success type first.
  auto dir = checkout_folder(path);
  if (auto* refused = std::get_if<NotAFolder>(&dir)) return std::move(*refused);
  auto done = work(std::get<fs::path>(dir));
  if (auto* failed = std::get_if<GitFailure>(&done)) return std::move(*failed);
  return std::get<T>(std::move(done));
}

}  // namespace

std::variant<fs::path, NotAFolder> checkout_folder(std::string_view path) {
  std::string expanded = sys::expand_tilde(path);
  std::error_code ec;
  // The error_code form does not throw, so a path that cannot be examined counts as no folder. The
  // refusal carries the expanded path, not the text the client sent.
  if (sys::has_nul(expanded) || !fs::is_directory(expanded, ec)) return NotAFolder{std::move(expanded)};
  return fs::path(expanded);
}

std::variant<Target, GitFailure> target(const fs::path& dir) {
  Target t;
  // Without a remote name or URL, t.remote keeps its default and the work goes on; only the base
  // lookup below can fail.
  if (auto name = remote_name(dir))
    if (auto url = remote_url(dir, *name)) t.remote = parse_remote(*url);
  auto base = core::checkout::resolve_base(dir, std::nullopt);
  if (!base.ok()) return GitFailure{base.error().to_string(), {}};
  t.base = std::move(base->first);
  t.branch = current_branch(dir);
  return t;
}

std::variant<Forge, GitFailure> forge(const fs::path& dir) {
  auto t = target(dir);
  if (auto* failed = std::get_if<GitFailure>(&t)) return std::move(*failed);
  Forge out{std::get<Target>(std::move(t)), upstream(dir), std::nullopt, {}};
  if (out.upstream) out.ahead = ahead_of(dir, *out.upstream);
  // Reads the base from `out`, since the target was moved there.
  out.subjects = subjects_since(dir, out.target.base);
  return out;
}

std::optional<std::string> closes(const protocol::issues::IssueLink& link, const std::optional<std::string>& repo) {
  const std::string key(text::trim(link.key));
  if (link.provider == protocol::issues::IssueProvider::linear) {
    if (key.empty()) return std::nullopt;
    return "Closes " + key;
  }
  // An address of host/acme/app/issues/12, its scheme removed, splits into host, acme, app, issues
  // and 12. From a checkout of "Acme/App", or one with no known repo, that gives "Closes #12";
  // from "acme/web" it gives "Closes acme/app#12", as a bare number would point at the wrong
  // repository.
  std::string_view url = link.url;
  if (auto at = url.find("://"); at != std::string_view::npos) url.remove_prefix(at + 3);
  std::vector<std::string_view> parts;
  for (std::size_t start = 0;;) {
    auto slash = url.find('/', start);
    parts.push_back(url.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  if (parts.size() >= 5 && parts[3] == "issues" && issue_number(parts[4])) {
    const std::string issue_repo = std::string(parts[1]) + "/" + std::string(parts[2]);
    if (!repo || ascii_iequal(*repo, issue_repo)) return "Closes #" + std::string(parts[4]);
    return "Closes " + issue_repo + "#" + std::string(parts[4]);
  }
  // Reached when the address does not have the issue form; a key such as "#12" then still gives
  // "Closes #12", and other keys give no phrase.
  if (key.starts_with('#')) return "Closes #" + key.substr(1);
  return std::nullopt;
}

ForgeOutcome<Committed> commit_at(std::string_view path, const std::string& message,
                                  const std::optional<std::vector<std::string>>& files) {
  return in_folder(path, [&](const fs::path& dir) { return commit(dir, message, files); });
}

ForgeOutcome<Pushed> push_at(std::string_view path) {
  return in_folder(path, [](const fs::path& dir) { return push(dir); });
}

ForgeOutcome<ForgeFacts> facts_at(std::string_view path, const std::optional<protocol::issues::IssueLink>& issue) {
  return in_folder(path, [&](const fs::path& dir) -> std::variant<ForgeFacts, GitFailure> {
    auto found = forge(dir);
    if (auto* failed = std::get_if<GitFailure>(&found)) return std::move(*failed);
    ForgeFacts out{std::get<Forge>(std::move(found)), {}, std::nullopt, std::nullopt};
    // A reference into `out`, so `out` has to stay in place until the links below are built. `cli`
    // is left empty here.
    const Target& t = out.forge.target;
    if (t.branch) out.compare_url = compare_url(t.remote, t.base, *t.branch);
    if (issue) out.closes = closes(*issue, t.remote.path);
    return out;
  });
}

}  // namespace qz::core::git
