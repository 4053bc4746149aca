/*
 * Builds git commands with shared settings, runs them and parses their output. A command goes from
 * git_cmd through output, which leaves the exit code to the caller, to run_bytes, which turns a
 * failing exit into an error carrying git's stderr, and run, which also makes the text valid
 * UTF-8. The validators check names given by callers before those names are used in other
 * commands. The rest compares paths by component and ties temporary folders and worktrees to an
 * object's lifetime.
 */
#include "core/worktree/git.hpp"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "core/worktree/checkout.hpp"
#include "support/text.hpp"

namespace qz::core::worktree {

namespace fs = std::filesystem;

sys::Command git_cmd(const fs::path& dir) {
  sys::Command cmd;
  cmd.program = "git";
  cmd.cwd = dir;
  // Keeps git from starting an fsmonitor program or hooks that the repository's configuration
  // names. These are options of git itself, so they must come before the subcommand.
  cmd.args = {"-c", "core.fsmonitor=false", "-c", "core.hooksPath=/dev/null"};
  // A read never stops for a credential or a pager, nor takes the index lock to refresh the index (status),
  // which would make the user's or an agent's own git commands fail meanwhile.
  cmd.env = {{"GIT_TERMINAL_PROMPT", "0"}, {"GIT_PAGER", "cat"}, {"GIT_OPTIONAL_LOCKS", "0"}};
  return cmd;
}

sys::Command git_cmd(const fs::path& dir, std::vector<std::string> args) {
  sys::Command cmd = git_cmd(dir);
  for (auto& a : args) cmd.args.push_back(std::move(a));
  return cmd;
}

// The views point into `text`, which must outlive them. Empty fields are dropped ("a", NUL, NUL,
// "b" gives a and b), so a caller may read a field's first or last byte unchecked; a last field
// without its NUL is kept.
std::vector<std::string_view> nul_fields(std::string_view text) {
  std::vector<std::string_view> out;
  while (!text.empty()) {
    const auto nul = text.find('\0');
    if (nul != 0) out.push_back(text.substr(0, nul));
    text = nul == std::string_view::npos ? std::string_view() : text.substr(nul + 1);
  }
  return out;
}

Result<sys::Exited> output(const sys::Command& cmd, std::string spawning, const std::optional<std::string>& input) {
  auto r = sys::run_command(cmd, input);
  // An error that already carries a context, such as "waiting", came after the start and must not
  // be labelled as a failure to spawn.
  if (!r.ok() && r.error().contexts().empty()) return std::move(r).context(std::move(spawning));
  return r;
}

// Output stays byte for byte, as needed for file names that are handed back to git or the file
// system.
Result<std::string> run_bytes(const sys::Command& cmd) {
  QZ_TRY(auto done, output(cmd, "spawning git"));
  if (!done.success()) return Error(std::string(text::trim(text::lossy_utf8(done.err))));
  return std::move(done.out);
}

// Bytes that aren't UTF-8 are replaced, so a name read this way may no longer match the file on
// disk.
Result<std::string> run(const sys::Command& cmd) {
  QZ_TRY(auto out, run_bytes(cmd));
  return text::lossy_utf8(out);
}

std::string debug_quote(std::string_view s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          char b[8];
          std::snprintf(b, sizeof b, "\\u{%x}", c);
          out += b;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}

Result<fs::path> canonicalize_repo(const fs::path& path) {
  std::error_code ec;
  fs::path p = fs::canonical(path, ec);
  if (ec) return Error::from_errno("resolving repo path " + path.native(), ec.value());
  return p;
}

// "refs/heads/a/b" gives "a/b"; tags, remote refs and names already short come back unchanged. The
// view points into `name`.
std::string_view short_branch_name(std::string_view name) {
  if (name.size() >= 11 && name.starts_with("refs/heads/")) return name.substr(11);
  return name;
}

namespace {

// The empty test must stay first, since front() on an empty view is undefined.
Result<void> refuse_flag_like(std::string_view what, std::string_view value) {
  if (value.empty()) return Error(ErrorKind::invalid_params, std::string(what) + " must not be empty");
  if (value.front() == '-')
    return Error(ErrorKind::invalid_params,
                 std::string(what) + " must not start with '-' (would be parsed as a git flag): " + debug_quote(value));
  // A process argument ends at a NUL: git would act on a shorter name than the one recorded.
  if (value.find('\0') != std::string_view::npos)
    return Error(ErrorKind::invalid_params, std::string(what) + " must not contain a NUL byte: " + debug_quote(value));
  return {};
}

}  // namespace

Result<void> validate_branch_name(const fs::path& repo, std::string_view branch) {
  QZ_TRY_VOID(refuse_flag_like("branch", branch));
  std::size_t start = 0;
  for (;;) {
    auto slash = branch.find('/', start);
    std::string_view piece = branch.substr(start, slash == std::string_view::npos ? branch.npos : slash - start);
    // Empty pieces come from "/a", "a//b" and "a/". These are refused before any git process is
    // started.
    if (piece.empty() || piece == ".." || piece.front() == '.')
      return Error(
          ErrorKind::invalid_params,
          "branch name must not contain empty, '.', '..' or dot-leading path components: " + debug_quote(branch));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  QZ_TRY(auto done,
         output(git_cmd(repo, {"check-ref-format", "--branch", std::string(branch)}), "spawning git check-ref-format"));
  if (!done.success())
    return Error(ErrorKind::invalid_params, "invalid branch name '" + std::string(branch) +
                                                "': " + std::string(text::trim(text::lossy_utf8(done.err))));
  // git expands "@{-N}" to the branch checked out N switches ago; a name must stand for itself.
  const std::string printed = text::lossy_utf8(done.out);
  if (const auto named = text::trim(printed); named != branch)
    return Error(ErrorKind::invalid_params, "invalid branch name '" + std::string(branch) +
                                                "': it stands for the branch '" + std::string(named) + "'");
  return {};
}

// With "^{commit}", a tag pointing to a commit passes while a tree or blob is refused.
Result<void> validate_base_ref(const fs::path& repo, std::string_view base) {
  QZ_TRY_VOID(refuse_flag_like("base_ref", base));
  QZ_TRY(auto done,
         output(git_cmd(repo, {"rev-parse", "--verify", "--end-of-options", std::string(base) + "^{commit}"}),
                "spawning git rev-parse --verify"));
  if (!done.success())
    return Error(ErrorKind::invalid_params, "base_ref '" + std::string(base) + "' does not resolve to a commit: " +
                                                std::string(text::trim(text::lossy_utf8(done.err))));
  return {};
}

// Any nonzero exit reads as "doesn't exist"; an error is returned only when git couldn't be run.
Result<bool> ref_exists(const fs::path& repo, std::string_view full_ref) {
  QZ_TRY(auto done,
         output(git_cmd(repo, {"show-ref", "--verify", "--quiet", "--end-of-options", std::string(full_ref)}),
                "spawning git show-ref"));
  return done.exit_code == 0;
}

std::vector<RawWorktreeEntry> parse_worktree_list(std::string_view text) {
  std::vector<RawWorktreeEntry> out;
  RawWorktreeEntry cur;
  bool open = false;
  // Stores the entry only if it has a path, then resets `cur`, so that no branch or prunable flag
  // leaks into the next one.
  auto close = [&] {
    if (open && !cur.path.empty()) out.push_back(std::move(cur));
    cur = {};
    open = false;
  };
  std::size_t pos = 0;
  // `<=` allows a last empty line at the end of the text, which closes the open entry; the close()
  // after the loop covers text without a final newline.
  while (pos <= text.size()) {
    auto nl = text.find('\n', pos);
    std::string_view line = text.substr(pos, nl == text.npos ? text.npos : nl - pos);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) {
      close();
    } else if (line.starts_with("worktree ")) {
      open = true;
      cur.path = std::string(line.substr(9));
    } else if (line.starts_with("HEAD ")) {
      open = true;
      cur.head = std::string(line.substr(5));
    } else if (line.starts_with("branch refs/heads/")) {
      open = true;
      cur.branch = std::string(line.substr(18));
    } else if (line.size() >= 8 && line.starts_with("prunable")) {
      open = true;
      cur.prunable = true;
    }
    if (nl == text.npos) break;
    pos = nl + 1;
  }
  close();
  return out;
}

// Both sides are normalized, so a symlinked spelling matches, and so does a worktree whose folder
// has already been deleted.
std::optional<RawWorktreeEntry> worktree_entry_at(std::string_view porcelain, const fs::path& path) {
  const fs::path target = checkout::normalize(path);
  for (auto& e : parse_worktree_list(porcelain))
    if (checkout::normalize(e.path) == target) return std::move(e);
  return std::nullopt;
}

// The process id separates running processes, the counter separates calls within one clock tick,
// and the time separates a later process that gets the same id.
std::string unique_suffix() {
  static std::atomic<std::uint64_t> counter{0};
  std::uint64_t n = counter.fetch_add(1);
  auto ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  if (ns < 0) ns = 0;
  return std::to_string(::getpid()) + "-" + std::to_string(ns) + "-" + std::to_string(n);
}

// git's removal also drops the worktree's registration, so it goes first. remove_all then clears
// what is left if git failed; errors are dropped, as a destructor has no way to return them.
TempWorktreeGuard::~TempWorktreeGuard() {
  (void)sys::run_command(git_cmd(repo_, {"worktree", "remove", "--force", "--end-of-options", path_.native()}));
  std::error_code ec;
  fs::remove_all(path_, ec);
}

// Compares whole components, so /a/bc is not within /a/b, while a path is within itself. It is
// purely textual: symlinks and ".." must be resolved beforehand.
bool path_within(const fs::path& inner, const fs::path& outer) {
  auto i = inner.begin();
  for (auto o = outer.begin(); o != outer.end(); ++o, ++i) {
    if (o->empty() && std::next(o) == outer.end()) break;  // trailing slash
    if (i == inner.end() || *i != *o) return false;
  }
  return true;
}

// On failure path_ stays empty, which is what users of the object must test for.
PrivateTempDir::PrivateTempDir(std::string_view prefix) {
  std::error_code ec;
  std::string tmpl = (fs::temp_directory_path(ec) / (std::string(prefix) + "-XXXXXX")).native();
  // mkdtemp replaces the X's in `tmpl` itself, so path_ is set from it only afterwards.
  if (::mkdtemp(tmpl.data()) != nullptr) path_ = tmpl;  // mkdtemp makes it 0700
}

PrivateTempDir::~PrivateTempDir() {
  std::error_code ec;
  if (!path_.empty()) fs::remove_all(path_, ec);
}

// Containment both ways makes "/a" and "/a/" equal, which comparing the paths directly would not.
bool same_path(const fs::path& a, const fs::path& b) { return path_within(a, b) && path_within(b, a); }

}  // namespace qz::core::worktree
