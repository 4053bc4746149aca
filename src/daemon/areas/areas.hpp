#pragma once
// areas/: the areas beside the engine (skills, Slack, harness management) as one daemon makes them.
//
// The daemon's areas that live beside the engine: the skill store, Slack DMs, harness detection, the
// harnesses' sign-in and install jobs, and the model catalogs. The daemon's assembly (app/) makes them once
// over the data dir (tests make their own over a temp dir) and hands them to the requests' services and, the
// catalogs, to the engine's harness port. Their background tasks belong to groups of theirs, which stop()
// ends at the daemon's exit.
//
// Any thread may read the parts; stop() runs at shutdown, after the engine stopped (again, it finds nothing).

#include <filesystem>
#include <memory>

#include "daemon/harness/caches.hpp"
#include "support/rt/group.hpp"
#include "support/rt/types.hpp"

namespace qz::harness {
class Logins;
}

namespace qz::harness_install {
class Installs;
}

namespace qz::skills {
class Skills;
}

namespace qz::slack {
class Slack;
}

namespace qz::areas {

class Areas {
 public:
  // The parts a test gives instead of the daemon's own; an empty one is made over the data dir.
  struct Parts {
    std::shared_ptr<skills::Skills> skills;
    std::shared_ptr<slack::Slack> slack;
    std::shared_ptr<harness_status::Detection> detection;
    std::shared_ptr<harness_models::Catalogs> catalogs;
    std::shared_ptr<harness::Logins> logins;
    std::shared_ptr<harness_install::Installs> installs;
  };

  Areas(const std::filesystem::path& data_dir, Parts given = {});
  Areas(const Areas&) = delete;
  Areas& operator=(const Areas&) = delete;

  // The data dir they keep their files in.
  const std::filesystem::path& data_dir() const { return data_dir_; }
  // "skills" in the data dir, and the fetch jobs.
  const std::shared_ptr<skills::Skills>& skills() const { return parts_.skills; }
  // slack.json in the data dir, the Web API at Slack.
  const std::shared_ptr<slack::Slack>& slack() const { return parts_.slack; }
  // Which harnesses are installed and signed in, kept a while.
  const std::shared_ptr<harness_status::Detection>& detection() const { return parts_.detection; }
  // model-catalogs.json in the data dir, refreshed by probes.
  const std::shared_ptr<harness_models::Catalogs>& catalogs() const { return parts_.catalogs; }
  // Sign-in and sign-out jobs; each end makes detection stale.
  const std::shared_ptr<harness::Logins>& logins() const { return parts_.logins; }
  // Install and uninstall jobs; a change drops the harness's catalogs and makes detection stale.
  const std::shared_ptr<harness_install::Installs>& installs() const { return parts_.installs; }
  // What a change of a harness makes stale.
  harness::Kept kept() const { return {parts_.detection, parts_.catalogs}; }

  // Ends the areas' background work (skill fetches, probes, jobs) and waits for it.
  rt::awaitable<void> stop();

 private:
  const std::filesystem::path data_dir_;
  Parts parts_;
  // After the parts: it goes first, its tasks use them.
  rt::TaskGroup tasks_;
};

}  // namespace qz::areas
