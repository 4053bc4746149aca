/*
 * Reads a repository's setup with a small line parser and does the file work it asks for. Loading
 * tries the TOML file first and falls back to the include list; parsing strips comments, joins
 * arrays that span lines and hands each value to the string or array parser. The copy patterns
 * then filter git's list of ignored files, while clone entries go to cp one folder at a time. Both
 * kinds of work skip a path that runs through a symbolic link in the worktree, and the variables
 * for the shell commands are built at the end.
 */
#include "core/worktree/setup.hpp"

#include <sys/stat.h>

#include <charconv>

#include "core/worktree/git.hpp"
#include "support/text.hpp"
#include "sys/command.hpp"
#include "sys/fs.hpp"

namespace qz::core::worktree_setup {

namespace fs = std::filesystem;

namespace {

std::string_view trimmed(std::string_view s) { return text::trim(s); }

Error line_error(std::size_t n, std::string_view what) {
  return Error(ErrorKind::parse, "line " + std::to_string(n) + ": " + std::string(what));
}

// The views point into text, which must outlive them. Empty lines in the middle are kept, so that
// index plus one is the line number shown in errors; only an empty piece after the last line feed
// is dropped. "a\r\n\nb\n" gives "a", "" and "b".
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t pos = 0;
  while (pos <= text.size()) {
    auto nl = text.find('\n', pos);
    std::string_view line = text.substr(pos, nl == text.npos ? text.npos : nl - pos);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (nl == text.npos) {
      if (!line.empty()) out.push_back(line);
      break;
    }
    out.push_back(line);
    pos = nl + 1;
  }
  return out;
}

}  // namespace

// A # inside quotes is text, so the scan remembers which quote is open: in copy = ["a#b"] # note
// the cut falls at the second #. In a double-quoted string a backslash skips the next character,
// so an escaped quote does not end it. Each line starts with no quote open.
std::string strip_comment(std::string_view line) {
  char quote = 0;
  for (std::size_t i = 0; i < line.size(); ++i) {
    char c = line[i];
    if (quote != 0) {
      if (c == '\\') ++i;
      else if (c == quote) quote = 0;
    } else if (c == '"' || c == '\'') {
      quote = c;
    } else if (c == '#') {
      return std::string(line.substr(0, i));
    }
  }
  return std::string(line);
}

// An unknown escape keeps its backslash, so \d stays \d, and a lone backslash at the end is kept
// as well.
std::string unescape(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '\\' || i + 1 == s.size()) {
      out += s[i];
      continue;
    }
    char n = s[++i];
    if (n == 'n') out += '\n';
    else if (n == 't') out += '\t';
    else if (n == '"' || n == '\\') out += n;
    else (out += '\\') += n;
  }
  return out;
}

// Single quotes give the raw text, so '\n' is a backslash and an n, while double quotes are
// unescaped. The size test keeps a lone quote from counting as both the opening and the closing
// one.
Result<std::string> parse_string(std::string_view value) {
  auto v = trimmed(value);
  if (v.size() >= 2 && v.front() == '\'' && v.back() == '\'') return std::string(v.substr(1, v.size() - 2));
  if (v.size() >= 2 && v.front() == '"' && v.back() == '"') return unescape(v.substr(1, v.size() - 2));
  return Error(ErrorKind::parse, "expected a quoted string, got `" + std::string(v) + "`");
}

// Eats rest from the left, one item and one comma per turn. A trailing comma is fine because the
// loop ends on an empty rest: ["a",] gives one item and [] gives none. Two commas in a row fail,
// since the second stands where a quote is expected.
Result<std::vector<std::string>> parse_string_array(std::string_view value) {
  auto v = trimmed(value);
  if (v.size() < 2 || v.front() != '[' || v.back() != ']')
    return Error(ErrorKind::parse, "expected an array of strings, got `" + std::string(v) + "`");
  std::string_view rest = trimmed(v.substr(1, v.size() - 2));
  std::vector<std::string> out;
  auto skip_ws = [&] { rest = text::trim_start(rest); };
  while (!rest.empty()) {
    char q = rest.front();
    if (q != '"' && q != '\'')
      return Error(ErrorKind::parse, "expected a quoted string at `" + std::string(rest) + "`");
    // Ends on the closing quote. In double quotes a backslash steps over the next character, so
    // "a\"b" is one item. A backslash at the very end carries i past the size, which is why the
    // test below uses >= and not ==.
    std::size_t i = 1;
    for (; i < rest.size() && rest[i] != q; ++i)
      if (q == '"' && rest[i] == '\\') ++i;
    if (i >= rest.size()) return Error(ErrorKind::parse, "unterminated string in array");
    std::string_view item = rest.substr(1, i - 1);
    out.push_back(q == '"' ? unescape(item) : std::string(item));
    rest = rest.substr(i + 1);
    skip_ws();
    if (rest.empty()) break;
    if (rest.front() != ',')
      return Error(ErrorKind::parse, "expected `,` between array items at `" + std::string(rest) + "`");
    rest = rest.substr(1);
    skip_ws();
  }
  return out;
}

// Stops at the first error. A key given twice keeps its last value.
Result<WorktreeSetup> parse(std::string_view text) {
  WorktreeSetup out;
  auto lines = split_lines(text);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const std::size_t n = i + 1;
    // Copied into a string at once, because the trimmed view points into the temporary that
    // strip_comment returns.
    std::string body(trimmed(strip_comment(lines[i])));
    if (body.empty()) continue;
    if (body.front() == '[') return line_error(n, "tables are not supported; keys sit at the top level");
    auto eq = body.find('=');
    if (eq == std::string::npos) return line_error(n, "expected `key = value`");
    std::string key(trimmed(std::string_view(body).substr(0, eq)));
    std::string value(trimmed(std::string_view(body).substr(eq + 1)));
    if (!value.empty() && value.front() == '[' && value.find(']') == std::string::npos) {
      while (i + 1 < lines.size()) {
        ++i;
        value += ' ';
        value += trimmed(strip_comment(lines[i]));
        if (lines[i].find(']') != std::string_view::npos) break;
      }
    }
    auto ctx = [&](std::string_view what) { return "line " + std::to_string(n) + ": " + std::string(what); };
    if (key == "copy" || key == "clone") {
      auto arr = parse_string_array(value);
      if (!arr.ok()) return std::move(arr).error().context(ctx("`" + key + "`"));
      (key == "copy" ? out.copy : out.clone) = std::move(*arr);
    } else if (key == "setup" || key == "teardown") {
      auto s = parse_string(value);
      if (!s.ok()) return std::move(s).error().context(ctx("`" + key + "`"));
      auto& field = key == "setup" ? out.setup : out.teardown;
      // A blank string counts as no command, so setup = " " does not make run_setup start a shell.
      field = trimmed(*s).empty() ? std::nullopt : std::optional(std::move(*s));
    } else if (key == "ports") {
      std::string_view digits = value;
      // from_chars accepts no plus sign, so one is taken off first. It also stops quietly at the
      // first character it can't read; comparing end with the end of digits is what rejects "10x".
      if (digits.starts_with('+')) digits.remove_prefix(1);
      std::uint32_t v = 0;
      auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
      if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size() || digits.front() == '-')
        return Error(ErrorKind::parse, "invalid digit or number out of range in `" + value + "`")
            .context(ctx("`ports` must be an integer"));
      // v has 32 bits, so 70000 is read and refused here with the limit named. After this check
      // the cast to 16 bits loses nothing.
      if (v > 1000) return line_error(n, "`ports` must be at most 1000");
      out.ports = static_cast<std::uint16_t>(v);
    } else {
      return line_error(n, "unknown key `" + key + "` (copy, clone, setup, teardown, ports)");
    }
  }
  return out;
}

// A setup file that is not valid UTF-8 is passed over like an unreadable one, and the include list
// is tried. A file that reads but does not parse ends with the error instead, so the include list
// never stands in for a broken setup file.
Result<std::optional<WorktreeSetup>> load(const fs::path& repo_root) {
  const fs::path file = repo_root / ".quillory" / "worktree.toml";
  auto bytes = sys::read_file(file);
  if (bytes.ok() && text::is_valid_utf8(*bytes)) {
    auto parsed = parse(*bytes);
    if (!parsed.ok()) return std::move(parsed).error().context("reading " + file.native());
    return std::optional(std::move(*parsed));
  }
  auto include = sys::read_file(repo_root / ".worktreeinclude");
  if (!include.ok() || !text::is_valid_utf8(*include)) return std::optional<WorktreeSetup>();
  WorktreeSetup out;
  out.from_include = true;
  for (auto line : split_lines(*include)) {
    auto t = trimmed(line);
    // A # is a comment only at the start of a line; "a#b" is a pattern. The list fills copy alone,
    // so it brings no commands, clones or ports.
    if (!t.empty() && t.front() != '#') out.copy.emplace_back(t);
  }
  return std::optional(std::move(out));
}

namespace {

bool match_segment(std::string_view p, std::string_view s) {
  // Iterative wildcard match with one backtrack point for '*'.
  std::size_t pi = 0, si = 0, star = std::string_view::npos, mark = 0;
  while (si < s.size()) {
    if (pi < p.size() && (p[pi] == '?' || p[pi] == s[si])) {
      ++pi, ++si;
    } else if (pi < p.size() && p[pi] == '*') {
      star = pi++;
      mark = si;
    } else if (star != std::string_view::npos) {
      // On a mismatch the last star takes one more character and matching resumes right behind it.
      // For "*.env" and "a.b.env" the first dot matches, then e meets b, and the star grows until
      // it holds "a.b".
      pi = star + 1;
      si = ++mark;
    } else {
      return false;
    }
  }
  while (pi < p.size() && p[pi] == '*') ++pi;
  return pi == p.size();
}

bool match_segments(const std::vector<std::string_view>& p, std::size_t pi, const std::vector<std::string_view>& s,
                    std::size_t si) {
  // Pattern and path must run out together: "/a" matches "a" but not "a/b".
  if (pi == p.size()) return si == s.size();
  if (p[pi] == "**") {
    for (std::size_t k = si; k <= s.size(); ++k)
      if (match_segments(p, pi + 1, s, k)) return true;
    return false;
  }
  return si < s.size() && match_segment(p[pi], s[si]) && match_segments(p, pi + 1, s, si + 1);
}

// Empty pieces are dropped, so "a//b/" gives "a" and "b".
std::vector<std::string_view> segments(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t pos = 0;
  while (pos <= s.size()) {
    auto slash = s.find('/', pos);
    auto piece = s.substr(pos, slash == s.npos ? s.npos : slash - pos);
    if (!piece.empty()) out.push_back(piece);
    if (slash == s.npos) break;
    pos = slash + 1;
  }
  return out;
}

}  // namespace

// Whether the pattern holds a slash is settled before its prefixes are removed; otherwise "./.env"
// would lose its slash and also match "sub/.env".
bool glob_match(std::string_view pattern, std::string_view path) {
  // "./.env" names the top-level file only, as "/.env" does.
  const bool anchored = pattern.find('/') != std::string_view::npos;
  while (pattern.starts_with("./")) pattern.remove_prefix(2);
  if (pattern.empty()) return false;
  while (pattern.starts_with('/')) pattern.remove_prefix(1);
  auto p = segments(pattern);
  auto s = segments(path);
  if (p.empty()) return false;
  if (!anchored) {
    if (p[0] == "**") return true;
    // Without a slash only the last segment counts: "*.pem" matches "a/b/key.pem".
    return !s.empty() && match_segment(p[0], s.back());
  }
  return match_segments(p, 0, s, 0);
}

namespace {

// True when a folder between `wt` and `rel`'s last part, or that part itself, is a symbolic link: the
// worktree holds another branch than the main checkout, and a link it tracks must not carry a copy out of it.
bool crosses_link(const fs::path& wt, const fs::path& rel) {
  fs::path at = wt;
  for (const auto& part : rel) {
    at /= part;
    std::error_code ec;
    auto st = fs::symlink_status(at, ec);
    // Nothing can exist below a missing part, so no link can follow and the walk may stop.
    if (ec || !fs::exists(st)) return false;
    if (fs::is_symlink(st)) return true;
  }
  return false;
}

}  // namespace

Result<std::vector<std::string>> copy_ignored(const fs::path& main, const fs::path& wt,
                                              const std::vector<std::string>& patterns) {
  std::vector<std::string> out;
  // Returns before git is started.
  if (patterns.empty()) return out;
  // Names as bytes: a name that isn't UTF-8 is still the name of the file to copy.
  auto listed =
      worktree::run_bytes(worktree::git_cmd(main, {"ls-files", "-z", "--others", "--ignored", "--exclude-standard"}));
  if (!listed.ok()) return std::move(listed).error().context("listing gitignored files");
  for (const std::string_view field : worktree::nul_fields(*listed)) {
    std::string entry(field);
    bool hit = false;
    for (const auto& p : patterns)
      if ((hit = glob_match(p, entry))) break;
    if (!hit) continue;
    std::error_code ec;
    // Looks at the entry itself without following it, so symbolic links in the main checkout, and
    // files gone since the listing, are passed over without an error.
    auto st = fs::symlink_status(main / entry, ec);
    if (ec || !fs::is_regular_file(st)) continue;
    const fs::path dest = wt / entry;
    // Has to come before create_directories, which would follow a linked folder and create the
    // rest of the path at the link's target.
    if (crosses_link(wt, entry)) continue;
    fs::create_directories(dest.parent_path(), ec);
    if (ec) return Error::from_errno(ec.message(), ec.value()).context("creating " + dest.parent_path().native());
    fs::copy_file(main / entry, dest, fs::copy_options::overwrite_existing, ec);
    // Runs only after a good copy, so ec still holds the first failure for the check below.
    if (!ec) fs::permissions(dest, st.permissions(), ec);
    if (ec) return Error(ErrorKind::io, ec.message()).context("copying " + text::lossy_utf8(entry));
    out.push_back(text::lossy_utf8(entry));
  }
  return out;
}

namespace {

// A copy-on-write clone with cp; never a plain copy.
Result<void> clone_tree(const fs::path& src, const fs::path& dst) {
  auto r =
      sys::run_command(sys::Command{"cp", {"--reflink=always", "-R", "--", src.native(), dst.native()}, {}, {}, false});
  if (!r.ok()) return std::move(r).error().context("cp");
  if (r->exit_code == 0) return {};
  std::string err = text::lossy_utf8(r->err);
  // Keeps only the first line, since cp can complain about each file in the tree. Without a line
  // feed, find gives npos and the whole text is taken.
  auto first = text::trim(std::string_view(err).substr(0, err.find('\n')));
  return Error(ErrorKind::unavailable, "copy-on-write clone not available here (" + std::string(first) + ")");
}

}  // namespace

Result<std::optional<std::string>> clone_dir(const fs::path& main, const fs::path& wt, std::string_view raw) {
  // The leading slashes must go, because joining main with an absolute path would replace main
  // altogether.
  std::string_view entry = raw;
  while (entry.starts_with('/')) entry.remove_prefix(1);
  while (entry.ends_with('/')) entry.remove_suffix(1);
  const std::string name(trimmed(raw));
  // Compares whole segments, so "a/../b" is refused while "a..b" is an ordinary name.
  bool climbs = false;
  for (std::size_t pos = 0; pos <= entry.size();) {
    auto slash = entry.find('/', pos);
    if (entry.substr(pos, slash == entry.npos ? entry.npos : slash - pos) == "..") climbs = true;
    if (slash == entry.npos) break;
    pos = slash + 1;
  }
  if (entry.empty() || climbs)
    return Error(ErrorKind::invalid_params, "clone entry `" + name + "` must be a path inside the repo");
  std::error_code ec;
  const fs::path src = main / std::string(entry), dst = wt / std::string(entry);
  if (!fs::is_directory(src, ec)) return std::optional(name + ": not in the main checkout");
  // symlink_status does not follow links, so a dangling link at dst also counts as being there
  // already.
  if (fs::exists(fs::symlink_status(dst, ec))) return std::optional(name + ": already in the worktree");
  // Checking the parent is enough, as dst itself was just found missing.
  if (crosses_link(wt, fs::path(std::string(entry)).parent_path()))
    return std::optional(name + ": a folder on its way is a symbolic link in the worktree");
  fs::create_directories(dst.parent_path(), ec);
  if (ec) return Error(ErrorKind::io, ec.message()).context("creating " + dst.parent_path().native());
  auto cloned = clone_tree(src, dst);
  if (cloned.ok()) return std::optional<std::string>();
  // dst did not exist before, so this removes only what the failed cp left; a half-filled folder
  // would count as already in the worktree next time. The failure becomes a note, which lets
  // run_setup go on.
  fs::remove_all(dst, ec);
  return std::optional(name + ": " + cloned.error().to_string());
}

std::vector<std::pair<std::string, std::string>> env_for(const fs::path& wt, std::optional<std::uint16_t> port_base) {
  fs::path last = wt.filename();
  // A path that ends in a slash, "." or ".." has no usable last part; the variable is then still
  // set, but empty.
  std::string name = last.empty() || last == "." || last == ".." ? "" : text::lossy_utf8(last.native());
  std::vector<std::pair<std::string, std::string>> out = {{"QUIL_WORKTREE", std::move(name)}};
  if (port_base) {
    out.emplace_back("PORT", std::to_string(*port_base));
    out.emplace_back("QUIL_PORT_BASE", std::to_string(*port_base));
  }
  return out;
}

}  // namespace qz::core::worktree_setup
