#include "sys/clone.hpp"

#include <sys/stat.h>

#include <cstdlib>
#include <cstring>

#include "support/text.hpp"
#include "sys/path_gate.hpp"

namespace qz::sys {

namespace fsys = std::filesystem;

namespace {

Runner default_runner(RunOptions opts) {
  return [opts](const std::string& p, const std::vector<std::string>& a) { return run_captured(p, a, opts); };
}

bool regular_file_at(const fsys::path& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

Result<void> clone_tree(const fsys::path& from, const fsys::path& to, const Runner& run) {
  const Runner& runner = run ? run : default_runner({});
  auto r = runner("cp", {"--reflink=always", "-R", "--", from.native(), to.native()});
  if (!r) {
    int err = r.error().os_error();
    char buf[256];
    return Error(ErrorKind::io,
                 std::string("cp: ") + (err ? strerror_r(err, buf, sizeof buf) : r.error().message().c_str()));
  }
  if (!r->success()) {
    std::string err = text::lossy_utf8(r->err);
    std::string first = err.substr(0, err.find('\n'));
    if (!first.empty() && first.back() == '\r') first.pop_back();
    return Error(ErrorKind::unavailable,
                 "copy-on-write clone not available here (" + std::string(text::trim(first)) + ")");
  }
  return {};
}

std::string find_git_program(const std::optional<std::string>& path_env, bool apple, const Runner& run) {
  if (!path_env) return "git";
  std::optional<fsys::path> first;
  std::string_view rest = *path_env;
  for (;;) {
    auto colon = rest.find(':');
    fsys::path candidate = fsys::path(std::string(rest.substr(0, colon))) / "git";
    if (regular_file_at(candidate)) {
      first = candidate;
      break;
    }
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  if (!first) return "git";
  // Compare component by component, so "/usr//bin/" names /usr/bin as well.
  if (first->lexically_normal() != fsys::path("/usr/bin/git") || !apple) return "git";
  auto r = run("/usr/bin/xcrun", {"--find", "git"});
  if (!r || !r->success()) return "git";
  std::string found(text::trim(text::lossy_utf8(r->out)));
  if (found.empty() || found[0] != '/' || !regular_file_at(found)) return "git";
  return found;
}

const std::string& git_program() {
  static const std::string git = [] {
    const std::optional<std::string> path = program_path();
#ifdef __APPLE__
    constexpr bool apple = true;
#else
    constexpr bool apple = false;
#endif
    return find_git_program(path, apple, default_runner({.capture_out = true, .capture_err = false}));
  }();
  return git;
}

}  // namespace qz::sys
