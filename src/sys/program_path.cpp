#include "sys/program_path.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <mutex>
#include <string_view>

#include "sys/path_gate.hpp"

namespace qz::sys {

namespace {

struct Found {
  std::string path_env;  // the PATH it was found along
  std::string file;
};

struct Kept {
  std::mutex m;
  std::map<std::string, Found, std::less<>> found;
};

Kept& kept() {
  static Kept* k = new Kept;  // lives until the process ends: children start until then
  return *k;
}

// What the child's PATH search would start first, as far as it can be known here.
std::optional<std::string> search(std::string_view name, std::string_view path_env) {
  for (;;) {
    const auto colon = path_env.find(':');
    const std::string_view dir = path_env.substr(0, colon);
    if (dir.empty() || dir.front() != '/') return std::nullopt;
    std::string file(dir);
    if (file.back() != '/') file += '/';
    file += name;
    struct stat st {};
    // What exec would refuse (absent, a folder, not executable) the search passes over, as exec's does.
    if (::stat(file.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
        ::faccessat(AT_FDCWD, file.c_str(), X_OK, AT_EACCESS) == 0)
      return file;
    if (colon == std::string_view::npos) return std::nullopt;
    path_env.remove_prefix(colon + 1);
  }
}

}  // namespace

std::optional<std::string> program_on_path(const std::string& name) {
  if (name.empty() || name.find('/') != std::string::npos) return std::nullopt;
  // The daemon's PATH: the one adopted from the login shell, else the environment's.
  const std::optional<std::string> path = program_path();
  if (!path) return std::nullopt;
  const std::string& path_env = *path;
  auto& k = kept();
  {
    std::lock_guard l(k.m);
    if (auto it = k.found.find(name); it != k.found.end() && it->second.path_env == path_env) return it->second.file;
  }
  auto file = search(name, path_env);
  std::lock_guard l(k.m);
  if (file) k.found[name] = Found{path_env, *file};
  else k.found.erase(name);
  return file;
}

void forget_program(const std::string& name) {
  auto& k = kept();
  std::lock_guard l(k.m);
  k.found.erase(name);
}

}  // namespace qz::sys
