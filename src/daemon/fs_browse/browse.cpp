/*
 * Lists the sub-folders of a directory and creates single new folders. Both entry points resolve
 * their directory with realpath first, then work on the raw bytes of the resolved path and use
 * lossy UTF-8 for the text they answer. A successful creation ends in the listing code, so both
 * give the same shape of answer. Failures come back as error values, and those from the file
 * system put the path before the reason.
 */
#include "daemon/fs_browse/browse.hpp"

#include <dirent.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "daemon/collab/lowercase.hpp"
#include "support/text.hpp"

namespace qz::fs_browse {

namespace {

constexpr std::string_view kNulInPath = "file name contained an unexpected NUL byte";

Error refused(std::string message) { return Error(ErrorKind::refused, std::move(message)); }

struct Canonical {
  std::string path;  // raw bytes
  int err = 0;       // 0, or the errno of the failed resolution (-1: a NUL byte)
};

// A NUL is looked for first because realpath takes a C string and would resolve just the part
// before it. Given a null buffer, realpath allocates its result with malloc, hence the free
// deleter.
Canonical canonical(const std::string& chosen) {
  if (chosen.find('\0') != std::string::npos) return {{}, -1};
  std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(chosen.c_str(), nullptr), &std::free);
  if (!resolved) return {{}, errno};
  return {resolved.get(), 0};
}

struct CloseDir {
  void operator()(DIR* d) const { ::closedir(d); }
};

std::string error_text(int err) { return err < 0 ? std::string(kNulInPath) : os_error_text(err); }

std::string join(const std::string& dir, std::string_view name) {
  std::string out = dir;
  // The root already ends in a slash, so "/" and "etc" give "/etc", not "//etc".
  if (out.empty() || out.back() != '/') out += '/';
  out += name;
  return out;
}

// Expects an absolute path without a trailing slash, as realpath gives: "/srv/data" gives "/srv",
// while "/srv" has its last slash at 0 and gives "/".
std::optional<std::string> parent_of(const std::string& canonical_path) {
  if (canonical_path == "/") return std::nullopt;
  auto slash = canonical_path.rfind('/');
  if (slash == 0) return "/";
  return text::lossy_utf8(canonical_path.substr(0, slash));
}

}  // namespace

std::string os_error_text(int err) {
  return std::string(std::strerror(err)) + " (os error " + std::to_string(err) + ")";
}

std::string quoted(std::string_view s) {
  std::string out = "\"";
  for (std::size_t i = 0; i < s.size();) {
    auto c = text::decode_utf8(s, i);
    // A decoded length of 0 still advances one byte, otherwise the loop would not end.
    std::size_t len = c.len ? c.len : 1;
    char32_t cp = c.cp;
    switch (cp) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      case '\n': out += "\\n"; break;
      case 0: out += "\\0"; break;
      default:
        if (cp < 0x20 || cp == 0x7f || (cp >= 0x80 && cp < 0xa0)) {
          char hex[16];
          std::snprintf(hex, sizeof hex, "\\u{%x}", static_cast<unsigned>(cp));
          out += hex;
        } else {
          out.append(s.substr(i, len));
        }
    }
    i += len;
  }
  out += '"';
  return out;
}

Result<FolderListing> list_dirs(const std::optional<std::string>& path) {
  std::string chosen;
  if (path && !text::trim(*path).empty()) {
    chosen = std::string(text::trim(*path));
  } else if (const char* home = std::getenv("HOME"); home && text::is_valid_utf8(home)) {
    chosen = home;
  } else {
    chosen = ".";
  }
  Canonical dir = canonical(chosen);
  if (dir.err) return refused(chosen + ": " + error_text(dir.err));
  struct stat st {};
  if (::stat(dir.path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
    return refused(text::lossy_utf8(dir.path) + ": not a directory");
  std::unique_ptr<DIR, CloseDir> d(::opendir(dir.path.c_str()));
  if (!d) return refused(text::lossy_utf8(dir.path) + ": " + os_error_text(errno));

  const std::string dir_text = text::lossy_utf8(dir.path);
  struct Kept {
    std::string key;
    std::string name;
    std::string path;
  };
  std::vector<Kept> kept;
  while (dirent* e = ::readdir(d.get())) {
    std::string_view raw = e->d_name;
    if (raw == "." || raw == "..") continue;
    std::string name = text::lossy_utf8(raw);
    if (name.starts_with('.')) continue;
    struct stat entry {};
    // stat gets the raw name, since the lossy text of a name that isn't UTF-8 would point to a
    // different entry. It follows symbolic links, so a link to a directory is kept, while a
    // dangling link fails and is skipped.
    if (::stat(join(dir.path, raw).c_str(), &entry) != 0 || !S_ISDIR(entry.st_mode)) continue;
    kept.push_back({collab::lower_unicode(name), name, join(dir_text, name)});
  }
  std::stable_sort(kept.begin(), kept.end(), [](const Kept& a, const Kept& b) { return a.key < b.key; });

  FolderListing out{dir_text, parent_of(dir.path), {}};
  out.dirs.reserve(kept.size());
  for (auto& k : kept) out.dirs.push_back({std::move(k.name), std::move(k.path)});
  return out;
}

Result<FolderListing> make_dir(std::string_view parent, std::string_view name) {
  const std::string_view trimmed = text::trim(name);
  // The explicit length 3 makes the NUL part of the refused set; without it the literal would end
  // at once and be empty.
  if (trimmed.empty() || trimmed == "." || trimmed == ".." ||
      trimmed.find_first_of(std::string_view("\0/\\", 3)) != std::string_view::npos)
    return Error(ErrorKind::invalid_params, "invalid folder name: " + quoted(trimmed));
  const std::string parent_text(text::trim(parent));
  Canonical dir = canonical(parent_text);
  if (dir.err) return refused(parent_text + ": " + error_text(dir.err));
  const std::string made = join(dir.path, trimmed);
  // The process's umask reduces the 0777. An entry that already exists makes mkdir fail, so it is
  // refused, not listed.
  if (::mkdir(made.c_str(), 0777) != 0) return refused(text::lossy_utf8(made) + ": " + os_error_text(errno));
  return list_dirs(text::lossy_utf8(made));
}

}  // namespace qz::fs_browse
