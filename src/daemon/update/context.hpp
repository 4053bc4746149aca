#pragma once
// What one update works on: the data dir and the user's service folder, the children's environment, the
// running executable and its version, and every duration the update waits for (tests shorten them).

#include <chrono>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "support/error.hpp"

namespace qz::update {

using std::chrono::milliseconds;

struct Timing {
  milliseconds call_limit{5000};      // one RPC to the daemon
  milliseconds probe_limit{5000};     // `--version` of an executable
  milliseconds health_budget{60000};  // until the restarted daemon reports the expected version
  milliseconds health_pause{500};
  milliseconds idle_poll{15000};      // between polls while waiting for idleness
  milliseconds idle_limit{86400000};  // the whole wait for idleness, from the first staging
  milliseconds lock_wait{300000};     // re-taking the update lock after a wait
  milliseconds lock_pause{1000};
  // One release request, so that a server that never answers ends the run: a text asset, and the archive.
  milliseconds text_limit{60000};
  milliseconds download_limit{1800000};
};

struct Context {
  std::filesystem::path data_dir;
  std::filesystem::path unit_dir;  // the user's systemd unit folder
  bool dry_run = false;            // QZ_SERVICE_DRY_RUN: no service manager is asked, no health check
  Timing timing;
  // Set over the inherited environment of every program the update runs.
  std::vector<std::pair<std::string, std::string>> child_env;
  std::filesystem::path self_exe;  // the running executable
  std::string own_version;         // its full version text
  std::string own_package;         // its release numbers alone

  // From this process: the data dir, the unit folder, the dry-run switch, /proc/self/exe, the build's
  // version. Fails only when no unit folder can be named (no HOME); `partial` then holds the rest.
  static Result<Context> from_environment(Context* partial = nullptr);

  std::filesystem::path bin() const { return data_dir / "bin"; }
  std::filesystem::path socket() const { return data_dir / "qz.sock"; }
};

}  // namespace qz::update
