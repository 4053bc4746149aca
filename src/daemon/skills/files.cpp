/*
 * Loads a skill folder into memory as a sorted list of files, derives its hash, size and
 * description from that list, and writes such a list back to disk. read_files sets the order the
 * rest depends on: hash_files takes files as they come, so two equal folders hash alike only
 * because both lists are sorted by path. Failures come back as text for the caller to wrap, and a
 * failed read gives no partial list.
 */
#include "daemon/skills/files.hpp"

#include <sodium.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <fstream>

#include "daemon/skills/store.hpp"
#include "support/text.hpp"
#include "sys/fs.hpp"

namespace qz::skills {

namespace {

// Applies at every depth. Skipped entries count towards neither the limits nor the hash, so adding
// or removing one leaves the folder's hash unchanged.
bool skipped(const std::string& name) { return name == ".git" || name == ".DS_Store" || name == ".quillory-skill"; }

std::string shown(const std::filesystem::path& p) {
  const char* h = std::getenv("HOME");
  if (h != nullptr && *h != '\0') return display(h, p);
  return text::lossy_utf8(p.native());
}

std::string err_text(int e) { return os_message(std::error_code(e, std::generic_category())); }

}  // namespace

ReadFiles read_files(const std::filesystem::path& folder) {
  namespace fs = std::filesystem;
  // The top folder is opened even if it is a link to a directory; only entries below it go through
  // the lstat test.
  std::vector<std::pair<fs::path, std::string>> stack{{folder, ""}};
  std::vector<LocalFile> out;
  std::uint64_t total = 0;
  while (!stack.empty()) {
    auto [dir, prefix] = std::move(stack.back());
    stack.pop_back();
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec) return shown(dir) + ": " + os_message(ec);
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) return shown(dir) + ": " + os_message(ec);
      const std::string name = it->path().filename().native();
      if (!text::is_valid_utf8(name)) return shown(dir) + ": a file name isn't UTF-8";
      if (skipped(name)) continue;
      const std::string rel = prefix.empty() ? name : prefix + "/" + name;
      struct stat st;
      // lstat doesn't follow links, so links, sockets and the like match neither branch below and
      // are left out without an error.
      if (::lstat(it->path().c_str(), &st) != 0) return rel + ": " + err_text(errno);
      if (S_ISDIR(st.st_mode)) {
        stack.emplace_back(it->path(), rel);
      } else if (S_ISREG(st.st_mode)) {
        // The size is added before the file is read, so an oversized file is never loaded. Exactly
        // 8 MiB and exactly 1000 files still pass.
        total += static_cast<std::uint64_t>(st.st_size);
        if (total > kMaxBytes) return "bigger than the 8 MB limit";
        if (out.size() >= kMaxFiles) return "more than 1000 files";
        auto data = sys::read_file(it->path());
        if (!data) return rel + ": " + err_text(data.error().os_error());
        out.push_back({rel, std::move(*data), (st.st_mode & 0111) != 0});
      }
    }
    // A failed increment can turn the iterator into the end iterator, which leaves the loop before
    // its own check. Without this test a listing cut short would pass as complete.
    if (ec) return shown(dir) + ": " + os_message(ec);
  }
  std::sort(out.begin(), out.end(), [](const LocalFile& a, const LocalFile& b) { return a.path < b.path; });
  if (std::none_of(out.begin(), out.end(), [](const LocalFile& f) { return f.path == "SKILL.md"; }))
    return std::string("no SKILL.md at the top of the folder");
  return out;
}

// Each file adds its path, a zero byte, the executable flag, its size as eight bytes with the
// lowest first, and its data. A size of 258 is written as 2, 1 and six zeros. The zero byte ends
// the path and the size bounds the data, so bytes can't shift from one file to the next and give
// the same stream. Hashes are kept in the manifest, so a change of layout makes stored ones stop
// matching.
std::string hash_files(const std::vector<LocalFile>& files) {
  crypto_hash_sha256_state st;
  crypto_hash_sha256_init(&st);
  for (const auto& f : files) {
    crypto_hash_sha256_update(&st, reinterpret_cast<const unsigned char*>(f.path.data()), f.path.size());
    unsigned char head[10] = {0, static_cast<unsigned char>(f.executable ? 1 : 0)};
    std::uint64_t n = f.data.size();
    for (int i = 0; i < 8; ++i) head[2 + i] = static_cast<unsigned char>(n >> (8 * i));
    crypto_hash_sha256_update(&st, head, sizeof head);
    crypto_hash_sha256_update(&st, reinterpret_cast<const unsigned char*>(f.data.data()), f.data.size());
  }
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256_final(&st, digest);
  return text::hex_encode(std::span<const std::uint8_t>(digest, sizeof digest));
}

std::uint64_t total_bytes(const std::vector<LocalFile>& files) {
  std::uint64_t n = 0;
  for (const auto& f : files) n += f.data.size();
  return n;
}

namespace {

bool is_ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

std::string_view strip(std::string_view s) { return text::trim(s); }

std::string_view strip_chars(std::string_view s, char q) {
  while (!s.empty() && s.front() == q) s.remove_prefix(1);
  while (!s.empty() && s.back() == q) s.remove_suffix(1);
  return s;
}

// Double quotes go first, then single ones, and they needn't be paired: "'a'" in double quotes
// ends as a, while "a" in single quotes keeps its double quotes.
std::string unquote(std::string_view s) { return std::string(strip_chars(strip_chars(strip(s), '"'), '\'')); }

// Blank lines count as continuation, so a description can span paragraphs; the caller drops the
// blank ones.
bool continuation(std::string_view line) {
  if (line.empty()) return true;
  if (line.front() == ' ' || line.front() == '\t') return true;
  return std::all_of(line.begin(), line.end(), is_ws);
}

}  // namespace

// A small line reader, not a YAML parser: only `name:` and `description:` at the very start of a
// line are seen. Text that doesn't open with "---" gives an empty result.
FrontMatter front_matter(std::string_view text) {
  FrontMatter fm;
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  if (!text.starts_with("---")) return fm;
  // What is left of the opening line becomes lines[0], which is why both loops below start at 1.
  text.remove_prefix(3);
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (true) {
    std::size_t nl = text.find('\n', start);
    std::string_view line = text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    if (nl != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  // Without a closing "---" this stays at the line count, and the whole text is read as front
  // matter.
  std::size_t end = lines.size();
  for (std::size_t i = 1; i < lines.size(); ++i)
    if (text::trim_end(lines[i]) == "---") {
      end = i;
      break;
    }
  for (std::size_t i = 1; i < end; ++i) {
    std::string_view line = lines[i];
    // The last `name:` wins, and an empty one clears an earlier value so that the caller's
    // fallback name applies.
    if (line.starts_with("name:")) {
      std::string v = unquote(line.substr(5));
      if (v.empty()) fm.name.reset();
      else fm.name = std::move(v);
    } else if (line.starts_with("description:")) {
      std::string_view v = strip(line.substr(12));
      // Matches ">" or "|" alone or with one more character, as in "|-". Both kinds are folded to
      // a single line: ">" followed by "  Reads" and "  logs" gives "Reads logs". Quotes are
      // stripped only from the non-block form.
      const bool block = (v.size() == 1 || v.size() == 2) && (v.front() == '>' || v.front() == '|');
      std::vector<std::string> parts;
      if (!block && !v.empty()) parts.emplace_back(v);
      while (i + 1 < end && continuation(lines[i + 1])) {
        ++i;
        std::string_view t = strip(lines[i]);
        if (!t.empty()) parts.emplace_back(t);
      }
      std::string joined;
      for (const auto& p : parts) {
        if (!joined.empty()) joined += ' ';
        joined += p;
      }
      fm.description = block ? joined : unquote(joined);
    }
  }
  return fm;
}

FrontMatter describe(const std::vector<LocalFile>& files) {
  for (const auto& f : files)
    if (f.path == "SKILL.md") return front_matter(text::lossy_utf8(f.data));
  return {};
}

bool is_symlink(const std::filesystem::path& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

// "a/b" passes; "/a", "a/" and "a//b" fail because each yields an empty segment, and "a/../b"
// fails for its "..".
bool valid_rel_path(std::string_view path) {
  if (path.empty() || path.find('\0') != std::string_view::npos || path.find('\\') != std::string_view::npos)
    return false;
  std::size_t start = 0;
  while (true) {
    std::size_t slash = path.find('/', start);
    std::string_view seg = path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (seg.empty() || seg == "." || seg == "..") return false;
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
}

// Expects relative paths such as read_files gives; an absolute one would replace `folder` in the
// join. Files written before a failure stay, so the caller has to clear the folder.
std::optional<std::string> write_files(const std::filesystem::path& folder, const std::vector<LocalFile>& files) {
  namespace fs = std::filesystem;
  for (const auto& f : files) {
    const fs::path target = folder / f.path;
    std::error_code ec;
    fs::create_directories(target.parent_path(), ec);
    if (ec) return text::lossy_utf8(target.parent_path().native()) + ": " + os_message(ec);
    {
      std::ofstream out(target, std::ios::binary | std::ios::trunc);
      if (!out) return text::lossy_utf8(target.native()) + ": " + err_text(errno);
      out.write(f.data.data(), static_cast<std::streamsize>(f.data.size()));
      // Closed before the test, because buffered data may only fail to reach the disk when it is
      // flushed.
      out.close();
      if (!out) return text::lossy_utf8(target.native()) + ": " + err_text(errno ? errno : EIO);
    }
    if (f.executable) {
      int r;
      do r = ::chmod(target.c_str(), 0755);
      while (r != 0 && errno == EINTR);
      if (r != 0) return text::lossy_utf8(target.native()) + ": " + err_text(errno);
    }
  }
  return std::nullopt;
}

}  // namespace qz::skills
