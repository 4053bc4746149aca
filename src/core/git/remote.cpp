#include "core/git/remote.hpp"

#include <charconv>

#include "core/worktree/git.hpp"
#include "support/text.hpp"

namespace qz::core::git {

namespace fs = std::filesystem;

namespace {

std::optional<std::string> query(const fs::path& dir, std::vector<std::string> args) {
  auto r = worktree::run(worktree::git_cmd(dir, std::move(args)));
  if (!r.ok()) return std::nullopt;
  return std::move(*r);
}

std::optional<std::string> trimmed(std::optional<std::string> text) {
  if (!text) return std::nullopt;
  std::string_view t = text::trim(*text);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

std::vector<std::string> lines(std::string_view text) {
  std::vector<std::string> out;
  std::size_t pos = 0;
  while (pos < text.size()) {
    auto nl = text.find('\n', pos);
    std::string_view line = text.substr(pos, nl == text.npos ? text.npos : nl - pos);
    line = text::trim(line);
    if (!line.empty()) out.emplace_back(line);
    if (nl == text.npos) break;
    pos = nl + 1;
  }
  return out;
}

bool host_is(std::string_view host, std::string_view label, std::string_view public_host) {
  if (host == public_host) return true;
  if (host.size() > label.size() && host.starts_with(label) && host[label.size()] == '.') return true;
  return host.size() > public_host.size() && host.ends_with(public_host) &&
         host[host.size() - public_host.size() - 1] == '.';
}

}  // namespace

std::optional<std::string> remote_name(const fs::path& dir) {
  auto out = query(dir, {"remote"});
  if (!out) return std::nullopt;
  auto names = lines(*out);
  for (const auto& n : names)
    if (n == "origin") return n;
  if (names.size() == 1) return names.front();
  return std::nullopt;
}

std::optional<std::string> remote_url(const fs::path& dir, std::string_view name) {
  if (name.starts_with('-')) return std::nullopt;
  return trimmed(query(dir, {"remote", "get-url", "--end-of-options", std::string(name)}));
}

std::optional<std::string> current_branch(const fs::path& dir) {
  auto b = trimmed(query(dir, {"rev-parse", "--abbrev-ref", "HEAD"}));
  if (b && *b == "HEAD") return std::nullopt;
  return b;
}

std::optional<std::string> upstream(const fs::path& dir) {
  return trimmed(query(dir, {"rev-parse", "--abbrev-ref", "--symbolic-full-name", "@{upstream}"}));
}

std::optional<std::uint32_t> ahead_of(const fs::path& dir, std::string_view base) {
  if (base.starts_with('-')) return std::nullopt;
  auto out = trimmed(query(dir, {"rev-list", "--count", "--end-of-options", std::string(base) + "..HEAD"}));
  if (!out) return std::nullopt;
  std::string_view digits = *out;
  if (digits.starts_with('+')) digits.remove_prefix(1);
  std::uint32_t n = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  if (ec != std::errc() || end != digits.data() + digits.size() || digits.empty()) return std::nullopt;
  return n;
}

std::vector<std::string> subjects_since(const fs::path& dir, std::string_view base) {
  if (base.starts_with('-')) return {};
  auto out = query(dir, {"log", "--reverse", "--format=%s", "--end-of-options", std::string(base) + "..HEAD"});
  if (!out) return {};
  return lines(*out);
}

Remote parse_remote(std::string_view address) {
  std::string_view a = text::trim(address);
  std::string_view host, path;
  if (auto sep = a.find("://"); sep != a.npos) {
    const std::string scheme = text::ascii_lower(a.substr(0, sep));
    if (scheme != "ssh" && scheme != "git" && scheme != "http" && scheme != "https" && scheme != "git+ssh") return {};
    std::string_view rest = a.substr(sep + 3);
    auto slash = rest.find('/');
    if (slash == rest.npos) return {};
    std::string_view authority = rest.substr(0, slash);
    path = rest.substr(slash + 1);
    if (auto at = authority.rfind('@'); at != authority.npos) authority.remove_prefix(at + 1);
    host = authority.substr(0, authority.find(':'));
  } else {
    if (a.empty() || a.front() == '.' || a.front() == '/' || a.front() == '~') return {};
    auto colon = a.find(':');
    if (colon == a.npos) return {};
    host = a.substr(0, colon);
    path = a.substr(colon + 1);
    if (auto at = host.rfind('@'); at != host.npos) host.remove_prefix(at + 1);
  }
  host = text::trim(host);
  if (host.empty()) return {};

  Remote out;
  out.host = text::ascii_lower(host);
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  if (path.ends_with(".git")) path.remove_suffix(4);
  if (path.find('/') != path.npos) out.path = std::string(path);
  if (host_is(*out.host, "github", kGithubHost)) out.kind = ForgeKind::github;
  else if (host_is(*out.host, "gitlab", kGitlabHost)) out.kind = ForgeKind::gitlab;
  return out;
}

std::optional<std::string> compare_url(const Remote& remote, std::string_view base, std::string_view branch) {
  if (!remote.host || !remote.path) return std::nullopt;
  // A branch name may hold "#", "&", "?" or "%", which would end or split the link's path or query.
  auto url_part = [](std::string_view name) { return text::percent_encode(name, "/"); };
  if (base.starts_with("origin/")) base.remove_prefix(7);
  const std::string repo = "https://" + *remote.host + "/" + *remote.path;
  switch (remote.kind) {
    case ForgeKind::github: return repo + "/compare/" + url_part(base) + "..." + url_part(branch) + "?expand=1";
    case ForgeKind::gitlab:
      return repo + "/-/merge_requests/new?merge_request[source_branch]=" + url_part(branch) +
             "&merge_request[target_branch]=" + url_part(base);
    case ForgeKind::other: break;
  }
  return std::nullopt;
}

}  // namespace qz::core::git
