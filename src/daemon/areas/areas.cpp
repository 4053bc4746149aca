/*
 * Assembles the services beside the engine, keeping the ones the caller gives and making the rest
 * in dependency order. Detection and the catalogs come first, because the sign-in and install jobs
 * get callbacks that mark them stale when a harness changes. The jobs and the catalogs share one
 * task group, which stop() ends after the skill fetches.
 */
#include "daemon/areas/areas.hpp"

#include "daemon/harness/login.hpp"
#include "daemon/harness/install/installs.hpp"
#include "daemon/harness/models/catalogs.hpp"
#include "daemon/harness/status/detection.hpp"
#include "daemon/skills/store.hpp"
#include "daemon/slack/slack.hpp"
#include "support/rt/task.hpp"

namespace qz::areas {

// The parts are filled in the body, not in the initialiser list: tasks_ is declared after parts_,
// and several parts are handed a reference to it.
Areas::Areas(const std::filesystem::path& data_dir, Parts given) : data_dir_(data_dir), parts_(std::move(given)) {
  auto& p = parts_;
  if (!p.skills) p.skills = std::make_shared<skills::Skills>(data_dir / "skills");
  if (!p.slack) {
    slack::Options options;
    options.config_path = data_dir / "slack.json";
    p.slack = std::make_shared<slack::Slack>(std::move(options));
  }
  if (!p.detection) p.detection = std::make_shared<harness_status::Detection>();
  if (!p.catalogs)
    p.catalogs = std::make_shared<harness_models::Catalogs>(
        tasks_, harness_models::Catalogs::family_probe(), [data_dir] { return data_dir; },
        harness_models::Catalogs::Limits{});
  // Must follow the two blocks above: kept() reads the detection and catalogs pointers, which
  // could still be empty before them.
  const harness::Kept stale = kept();
  if (!p.logins)
    p.logins = std::make_shared<harness::Logins>(
        tasks_, harness::LoginLimits{}, [stale] { stale.detection_stale(); },
        [stale](const std::string& id) { stale.forget(id); });
  if (!p.installs)
    p.installs = std::make_shared<harness_install::Installs>(
        tasks_, harness_install::Limits{},
        [detection = p.detection](std::string id) { return detection->detect_one(std::move(id)); },
        [stale](const std::string& id) { stale.forget_catalogs(id); }, [stale] { stale.detection_stale(); });
}

rt::awaitable<void> Areas::stop() {
  auto fetches = parts_.skills->stop();
  co_await std::move(fetches);
  auto stopping = tasks_.stop();
  co_await std::move(stopping);
}

}  // namespace qz::areas
