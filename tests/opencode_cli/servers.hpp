#pragma once
// The environment a daemon under test gives `opencode serve`, and the server processes it started, found by
// the home folder it gave them.

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "common/proc_helpers.hpp"
#include "sys/fs.hpp"

namespace qz::testing {

// Everything under `home`, offline: no model list fetch, no update check, no package registry.
inline std::vector<std::string> opencode_serve_env(const std::filesystem::path& home, const std::string& config) {
  const char* path = std::getenv("PATH");
  return {
      "PATH=" + std::filesystem::path(QZ_OPENCODE_CLI).parent_path().string() + (path ? std::string(":") + path : ""),
      "HOME=" + home.string(),
      "XDG_CONFIG_HOME=" + (home / ".config").string(),
      "XDG_DATA_HOME=" + (home / ".local/share").string(),
      "XDG_STATE_HOME=" + (home / ".local/state").string(),
      "XDG_CACHE_HOME=" + (home / ".cache").string(),
      "OPENCODE_DISABLE_MODELS_FETCH=true",
      "OPENCODE_DISABLE_AUTOUPDATE=true",
      "npm_config_registry=http://127.0.0.1:9/",
      "npm_config_offline=true",
      "OPENCODE_CONFIG_CONTENT=" + config};
}

inline std::vector<int> opencode_servers_of(const std::filesystem::path& home) {
  std::vector<int> out;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename();
    if (name.empty() || !std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; })) continue;
    auto args = sys::read_file(entry.path() / "cmdline");
    if (!args.ok()) continue;
    const std::string program = args->substr(0, args->find('\0'));
    if (std::filesystem::path(program).filename() != "opencode" ||
        args->find(std::string("\0serve\0", 7)) == std::string::npos)
      continue;
    auto env = sys::read_file(entry.path() / "environ");
    if (env.ok() && env->find("HOME=" + home.string() + '\0') != std::string::npos) out.push_back(std::stoi(name));
  }
  return out;
}

// OpenCode takes a lock (a folder under its state home) for the background install of its plugin package at
// every start, and leaves it behind when it is stopped before that install ends: it releases it on no
// signal. The next server then waits for the lock to go stale, a minute, before it answers. A test that
// starts servers again after stopping some (a daemon's restart, a catalog probe) clears what they left.
inline void clear_opencode_locks(const std::filesystem::path& home) {
  std::error_code ec;
  std::filesystem::remove_all(home / ".local/state/opencode/locks", ec);
}

// The servers left once the brief catalog probes that creating chats starts have ended: waits until exactly
// one is listed (at most `limit`), then answers the listing.
inline std::vector<int> settled_servers_of(const std::filesystem::path& home,
                                           std::chrono::milliseconds limit = std::chrono::seconds(60)) {
  std::vector<int> now;
  eventually(
      [&] {
        now = opencode_servers_of(home);
        return now.size() == 1;
      },
      limit);
  return now;
}

}  // namespace qz::testing
