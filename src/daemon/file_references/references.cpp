/*
 * Proves that a file named by a client lies in the chat's workspace, and builds the text a harness
 * reads from a steer's blocks. Directories and files go through realpath first, so equality and
 * containment are judged component by component on resolved paths and not on the spelling sent.
 * lower_steer sends each file block through validate_reference and then format_reference, and
 * appends the other blocks' texts after the mentions. Nothing is kept between calls: a result
 * describes the file system at the moment of the check.
 */
#include "daemon/file_references/references.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "support/text.hpp"

namespace qz::file_references {

namespace fs = std::filesystem;
namespace it = protocol::items;

namespace {

std::string shown(const fs::path& p) { return text::lossy_utf8(p.native()); }

// realpath(3): absolute, "." and ".." gone, every symbolic link resolved; the errno text otherwise.
Result<fs::path> canonical(std::string_view path) {
  // realpath takes a C string, so without this check "a\0b" would be resolved as "a", a path the
  // caller did not send.
  if (path.find('\0') != std::string_view::npos) return Error(ErrorKind::invalid_params, "path holds a NUL byte");
  std::string p(path);
  char* resolved = ::realpath(p.c_str(), nullptr);
  if (resolved == nullptr) {
    int err = errno;
    return Error(ErrorKind::io, std::strerror(err));
  }
  // Given a null buffer, realpath allocates the result with malloc; it is copied and then freed
  // here.
  fs::path out(resolved);
  std::free(resolved);
  return out;
}

// The four-iterator std::equal also compares lengths, so "/a" and "/a/b" differ instead of
// matching on the shared part.
bool same_components(const fs::path& a, const fs::path& b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end());
}

// A purely lexical prefix test, so both paths must be canonical already. Going by component keeps
// "/a/bc" out of the root "/a/b", which a plain string prefix would let in. The root counts as
// under itself.
bool under(const fs::path& p, const fs::path& root) {
  auto r = root.begin();
  auto q = p.begin();
  for (; r != root.end(); ++r, ++q) {
    // "/" ends in an empty component after a trailing separator; realpath gives none but be exact.
    if (r->empty()) continue;
    if (q == p.end() || *q != *r) return false;
  }
  return true;
}

// Relative, not empty, no ".." anywhere and no leading "."; inner "." and repeated separators are allowed.
bool relative_without_traversal(std::string_view path) {
  if (path.empty() || path.front() == '/') return false;
  bool first = true;
  bool any = false;
  std::size_t start = 0;
  // With <=, the empty part after a trailing slash is visited as well: "a/" gives "a" and then "".
  while (start <= path.size()) {
    auto slash = path.find('/', start);
    auto part = path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (part == "..") return false;
    if (part == "." && first) return false;
    if (!part.empty() && part != ".") any = true;
    first = false;
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return any;
}

// Needs `len` to be the length of a valid sequence at `i`; nothing is checked here. Bytes C3 A9
// with length 2 give (3 << 6) | 0x29 = 0xE9.
char32_t decode_at(std::string_view s, std::size_t i, std::size_t len) {
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[i + k]); };
  switch (len) {
    case 1: return b(0);
    case 2: return (char32_t(b(0) & 0x1F) << 6) | (b(1) & 0x3F);
    case 3: return (char32_t(b(0) & 0x0F) << 12) | (char32_t(b(1) & 0x3F) << 6) | (b(2) & 0x3F);
    default:
      return (char32_t(b(0) & 0x07) << 18) | (char32_t(b(1) & 0x3F) << 12) | (char32_t(b(2) & 0x3F) << 6) |
             (b(3) & 0x3F);
  }
}

// Decodes whole characters because white space outside ASCII asks for quotes too, and that cannot
// be seen from single bytes.
bool needs_quotes(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    std::size_t len = text::utf8_sequence_at(s, i);
    if (len == 0) len = 1;  // not reached on lossy output
    char32_t c = decode_at(s, i, len);
    if (c == '"' || c == '\\' || text::is_white_space(c)) return true;
    i += len;
  }
  return false;
}

}  // namespace

Result<fs::path> canonical_dir(std::string_view path) {
  auto c = canonical(path);
  if (!c.ok()) return Error(ErrorKind::io, text::lossy_utf8(path) + ": " + c.error().message());
  struct stat st;
  // The directory may vanish between realpath and stat; a failed stat then gives the same refusal
  // as a path that is something else.
  if (::stat(c->c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
    return Error(ErrorKind::invalid_params, shown(*c) + ": not a directory");
  return std::move(c).value();
}

// An alternate that cannot be resolved fails the whole call; it is not quietly left out.
Result<ResolvedWorkspace> ResolvedWorkspace::make(std::string_view root, std::optional<std::string_view> alternate) {
  ResolvedWorkspace ws;
  QZ_TRY(ws.root, canonical_dir(root));
  if (alternate) {
    QZ_TRY(auto alt, canonical_dir(*alternate));
    // Compared after resolving, so an alternate that is a symbolic link to the root is dropped as
    // a duplicate.
    if (!same_components(alt, ws.root)) ws.alternate = std::move(alt);
  }
  return ws;
}

Result<fs::path> validate_reference(const ResolvedWorkspace& ws, std::string_view workspace_path,
                                    std::string_view path) {
  const std::string shown_path = text::lossy_utf8(path);
  // The text is checked before any file-system call, so a malformed path is refused whatever
  // exists on disk.
  if (!relative_without_traversal(path))
    return Error(ErrorKind::invalid_params,
                 "file reference path `" + shown_path + "` must be a relative path without traversal");
  QZ_TRY(auto named, canonical_dir(workspace_path));
  if (!same_components(named, ws.root) && !(ws.alternate && same_components(named, *ws.alternate)))
    return Error(ErrorKind::invalid_params, "file reference workspace `" + shown(named) +
                                                "` does not match session workspace `" + shown(ws.root) + "`");
  // The root is used even when the reference named the alternate: with root /w, "src/a.c" becomes
  // /w/src/a.c.
  const fs::path joined = ws.root / fs::path(std::string(path));
  auto file = canonical(joined.native());
  if (!file.ok())
    return Error(ErrorKind::invalid_params, "file reference `" + shown(joined) + "`: " + file.error().message());
  // A path without ".." can still leave through a symbolic link: if /w/out points to /srv, "out/a"
  // resolves to /srv/a and is refused here.
  if (!under(*file, ws.root))
    return Error(ErrorKind::invalid_params, "file reference `" + shown_path + "` escapes the session workspace");
  struct stat st;
  if (::stat(file->c_str(), &st) != 0) {
    int err = errno;
    return Error(ErrorKind::invalid_params, "file reference `" + shown(joined) + "`: " + std::strerror(err));
  }
  // Directories, sockets, pipes and devices end here; a link to a regular file inside the root
  // passes, as it was resolved above.
  if (!S_ISREG(st.st_mode))
    return Error(ErrorKind::invalid_params, "file reference `" + shown_path + "` is not a file");
  return std::move(file).value();
}

std::string format_reference(std::string_view path_bytes) {
  std::string t = text::lossy_utf8(path_bytes);
  if (!needs_quotes(t)) return "@" + t;
  std::string out = "@\"";
  // Escaping byte by byte cannot split a character, since UTF-8 uses no byte below 0x80 inside a
  // longer sequence. The path /a b"c becomes @"/a b\"c".
  for (char c : t) {
    if (c == '\\') out += "\\\\";
    else if (c == '"') out += "\\\"";
    else out += c;
  }
  out += '"';
  return out;
}

Result<LoweredSteer> lower_steer(const std::optional<ResolvedWorkspace>& workspace, const std::string& text,
                                 const std::vector<it::ContentBlock>& references) {
  std::vector<std::string> mentions;
  // Points into `references`, which outlives this vector, so the texts are copied once, into the
  // output.
  std::vector<const std::string*> texts;
  for (const auto& block : references) {
    if (const auto* f = block.get_if<it::FileReferenceBlock>()) {
      // The workspace is required only once a file block turns up; a steer with other blocks works
      // without one.
      if (!workspace) return Error(ErrorKind::invalid_params, "a file reference needs the session's workspace");
      QZ_TRY(auto file, validate_reference(*workspace, f->workspace_path, f->path));
      mentions.push_back(format_reference(file.native()));
    } else if (const auto* i = block.get_if<it::IssueReferenceBlock>()) {
      texts.push_back(&i->text);
    } else if (const auto* s = block.get_if<it::SlackReferenceBlock>()) {
      texts.push_back(&s->text);
    } else if (const auto* c = block.get_if<it::ChatReferenceBlock>()) {
      texts.push_back(&c->text);
    } else {
      return Error(ErrorKind::invalid_params,
                   "session.steer file_references accepts only file_reference, issue_reference, slack_reference "
                   "and chat_reference blocks");
    }
  }
  LoweredSteer out;
  out.text = text;
  // Mentions come before the other texts whatever the order of the blocks. Text "fix" with an
  // issue text "T" and the file /w/a.c gives "fix", a blank line, "File references:", "- @/w/a.c",
  // a blank line and "T". The blank line is left out when nothing precedes it.
  if (!mentions.empty()) {
    if (!out.text.empty()) out.text += "\n\n";
    out.text += "File references:\n";
    for (std::size_t i = 0; i < mentions.size(); ++i) {
      if (i > 0) out.text += '\n';
      out.text += "- " + mentions[i];
    }
  }
  for (const auto* t : texts) {
    if (!out.text.empty()) out.text += "\n\n";
    out.text += *t;
  }
  out.blocks.reserve(references.size() + 1);
  // The log gets the text as typed, even when empty, and the blocks in their given order, not the
  // lowered form.
  out.blocks.emplace_back(it::TextBlock{text});
  out.blocks.insert(out.blocks.end(), references.begin(), references.end());
  return out;
}

}  // namespace qz::file_references
