/*
 * Holds the rules the rest of the skills area builds on: how an operation fails, where the store
 * lies, which names are allowed and how paths are compared and shown. Failures leave as a thrown
 * `Refused`, through `refuse` or `io_fail`, so callers of `load`, `save` and `store_dir` need no
 * error checks. Path comparison and display both work on the components that `parts` yields.
 */
#include "daemon/skills/store.hpp"

#include <cstdlib>
#include <vector>

#include "support/rt/rt.hpp"
#include "support/text.hpp"

namespace qz::skills {

namespace {

// Drops the empty component a trailing slash gives and "." segments, so "/a/./b/" becomes "/",
// "a", "b". It works on text alone: ".." and links are not resolved.
std::vector<std::string> parts(const fsys::path& p) {
  std::vector<std::string> out;
  for (const auto& c : p) {
    const std::string s = c.native();
    if (s.empty() || s == ".") continue;
    out.push_back(s);
  }
  return out;
}

}  // namespace

void refuse(ErrorKind kind, std::string message) { throw Refused{Error(kind, std::move(message))}; }

Skills::Skills(fsys::path root) : root_(std::move(root)) {}

rt::awaitable<void> Skills::stop() {
  auto stopping = fetches_.stop();
  co_await std::move(stopping);
}

// The folder is created first because `canonical` fails on a path that doesn't exist.
fsys::path Skills::store_dir() const {
  const fsys::path store = root_ / "store";
  std::error_code ec;
  fsys::create_directories(store, ec);
  if (ec) io_fail(store, ec);
  fsys::path canon = fsys::canonical(store, ec);
  if (ec) io_fail(store, ec);
  return canon;
}

fsys::path home() {
  const char* h = std::getenv("HOME");
  if (h == nullptr || *h == '\0') refuse(kFailed, "the gateway has no HOME directory");
  return fsys::path(h);
}

// 1 to 64 ASCII letters, digits, dots, hyphens or underscores, without a leading dot. Names become
// single path components, so "..", hidden names and anything with a slash must fail here.
bool valid_name(std::string_view name) {
  if (name.empty() || name.size() > 64 || name.front() == '.') return false;
  for (unsigned char c : name) {
    const bool ok =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

std::string os_message(const std::error_code& ec) {
  return ec.message() + " (os error " + std::to_string(ec.value()) + ")";
}

Error io_err(const fsys::path& path, const std::error_code& ec) {
  return Error(kFailed, text::lossy_utf8(path.native()) + ": " + os_message(ec));
}

void io_fail(const fsys::path& path, const std::error_code& ec) { throw Refused{io_err(path, ec)}; }

Manifest Skills::load() const {
  auto m = core::settings::skill_store::load(root_);
  if (!m) refuse(kFailed, m.error().message());
  return std::move(*m);
}

void Skills::save(const Manifest& manifest) const {
  if (auto r = core::settings::skill_store::save(root_, manifest); !r.ok()) refuse(kFailed, r.error().message());
}

bool same_path(const fsys::path& a, const fsys::path& b) { return parts(a) == parts(b); }

// Compares whole components, so "/home/ann" is no prefix of "/home/anna".
bool starts_with_path(const fsys::path& path, const fsys::path& prefix) {
  const auto p = parts(path), q = parts(prefix);
  if (q.size() > p.size()) return false;
  for (std::size_t i = 0; i < q.size(); ++i)
    if (p[i] != q[i]) return false;
  // An absolute prefix must meet an absolute path.
  return path.is_absolute() == prefix.is_absolute();
}

bool is_dir(const fsys::path& path) {
  std::error_code ec;
  return fsys::is_directory(path, ec);
}

// With home "/home/ann", the path "/home/ann/x/./y" shows as "~/x/y", and home itself as "~/".
std::string display(const fsys::path& home, const fsys::path& path) {
  if (starts_with_path(path, home)) {
    const auto p = parts(path), h = parts(home);
    std::string rest;
    for (std::size_t i = h.size(); i < p.size(); ++i) {
      if (!rest.empty()) rest += '/';
      rest += p[i];
    }
    return text::lossy_utf8("~/" + rest);
  }
  return text::lossy_utf8(path.native());
}

// Only makes up a path; nothing is created or looked up on disk.
fsys::path unique(const fsys::path& folder, std::string_view prefix) {
  return folder / (std::string(prefix) + "-" + text::uuid_v4_simple().substr(0, 8));
}

}  // namespace qz::skills
