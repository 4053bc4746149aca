#include "sys/user.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "support/text.hpp"

namespace qz::sys {

Account account() {
  Account out;
  uid_t uid = ::getuid();
  std::vector<char> buf(4096, '\0');
  struct passwd pw;
  struct passwd* found = nullptr;
  for (;;) {
    int err = ::getpwuid_r(uid, &pw, buf.data(), buf.size(), &found);
    if (err == ERANGE && buf.size() <= 1048575) {
      buf.assign(buf.size() * 2, '\0');
      continue;
    }
    if (err != 0 || found == nullptr) return out;
    break;
  }
  if (pw.pw_dir && pw.pw_dir[0] != '\0') out.home = std::filesystem::path(pw.pw_dir);
  if (pw.pw_shell && pw.pw_shell[0] != '\0') out.shell = text::lossy_utf8(pw.pw_shell);
  return out;
}

std::vector<std::filesystem::path> home_dir_candidates() {
  std::vector<std::filesystem::path> out;
  if (const char* home = std::getenv("HOME"); home && home[0] != '\0') out.emplace_back(home);
  if (auto h = account().home; h && !h->empty()) out.push_back(*h);
  return out;
}

std::string expand_tilde(std::string_view path) {
  const char* home = std::getenv("HOME");
  if (path == "~") return home ? text::lossy_utf8(home) : std::string(path);
  if (path.starts_with("~/")) {
    if (!home) return std::string(path);
    return (std::filesystem::path(text::lossy_utf8(home)) / std::string(path.substr(2))).string();
  }
  return std::string(path);
}

}  // namespace qz::sys
