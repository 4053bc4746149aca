#pragma once
// A `git` stand-in that kills the `qz` daemon running it at one exact step: the test arms it by making a
// file, and the first `git … worktree <subcommand>` after that (the daemon's git runs carry options before
// the subcommand) disarms it, kills the daemon and waits until it is gone, before or after the real git did
// the work. Every other run is the real git's. The daemon puts its login shell's PATH first, so the folder
// holding the stand-in goes first in that one (a .profile in the daemon's HOME).

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

namespace qz::testing {

// Writes `bin`/git. `after`: the real git runs first and the daemon dies before it hears of the result;
// otherwise the daemon dies instead of the step.
inline void write_daemon_killing_git(const std::filesystem::path& bin, const std::filesystem::path& armed,
                                     const std::string& subcommand, bool after) {
  std::string real = "git";
  if (FILE* p = ::popen("command -v git", "r")) {
    char line[4096];
    if (std::fgets(line, sizeof line, p)) real = line;
    ::pclose(p);
  }
  while (!real.empty() && (real.back() == '\n' || real.back() == '\r')) real.pop_back();
  const std::string a = armed.string();
  std::string script = "#!/bin/sh\n";
  script += "case \" $* \" in *\" worktree " + subcommand + " \"*) [ -e " + a + " ] && w=1;; esac\n";
  script += "if [ -n \"$w\" ] && rm " + a + " 2>/dev/null; then\n";
  if (after) script += "  " + real + " \"$@\"\n";
  script += R"sh(  p=$PPID
  while [ "$p" -gt 1 ]; do
    if [ "$(cat /proc/$p/comm)" = "qz" ]; then
      kill -9 "$p"
      while [ -d /proc/$p ] && ! grep -q '^State:[^a-zA-Z]*Z' /proc/$p/status 2>/dev/null; do sleep 0.01; done
      exit 1
    fi
    p=$(awk '/^PPid:/ {print $2}' /proc/$p/status)
  done
  exit 1
fi
exec )sh" + real +
            " \"$@\"\n";
  std::filesystem::create_directories(bin);
  std::ofstream(bin / "git") << script;
  std::filesystem::permissions(bin / "git", std::filesystem::perms::owner_all);
}

// Puts `bin` first on the login shell's PATH of a daemon whose HOME is `home`.
inline void put_first_on_login_path(const std::filesystem::path& home, const std::filesystem::path& bin) {
  std::filesystem::create_directories(home);
  std::ofstream(home / ".profile") << "PATH=" << bin.string() << ":$PATH\nexport PATH\n";
}

}  // namespace qz::testing
