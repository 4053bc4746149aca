#pragma once
// slack.json in the data dir: the Slack connection for direct-message notifications. Exists only while
// Slack notifications are configured.

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>

#include "support/error.hpp"
#include "support/json/record.hpp"

namespace qz::core::settings::slack {

struct Config {
  std::string bot_token;  // a credential: never logged
  std::string user_id;
  std::string team;
  std::optional<std::string> machine;
  std::uint64_t set_at_ms = 0;
  bool operator==(const Config&) const = default;
};
QZ_JSON_RECORD(Config, (bot_token, user_id, team, machine, set_at_ms), .needed_in_array("machine"))

// "slack.json" in one data dir. Any thread may call; the calls block (file reads and writes).
class ConfigFile {
 public:
  explicit ConfigFile(std::filesystem::path data_dir);

  std::filesystem::path path() const;

  // The configuration, read once and cached; none when the file is missing, unreadable or malformed (the
  // last with a warning).
  std::optional<Config> load();
  // Writes the file (creating its folder) and replaces the cached configuration on success.
  Result<void> save(const Config& config);
  // Removes the file (an absent file is no failure) and clears the cache.
  Result<void> clear();

 private:
  const std::filesystem::path path_;
  std::mutex m_;
  bool cache_loaded_ = false;
  std::optional<Config> cache_;
};

}  // namespace qz::core::settings::slack
