#pragma once
// slack.json in the data dir: the Slack connection for direct-message notifications. Exists only while
// Slack notifications are configured.

#include <cstdint>
#include <filesystem>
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

// The data dir `qz serve` hands over (the first one given stays); core::data_dir() until then.
void set_data_dir(std::filesystem::path dir);
std::filesystem::path config_path();

// The configuration, read once and cached; none when the file is missing, unreadable or malformed (the
// last with a warning).
std::optional<Config> load();
// Writes the file (creating its folder) and replaces the cached configuration on success.
Result<void> save(const Config& config);
// Removes the file (an absent file is no failure) and clears the cache.
Result<void> clear();

}  // namespace qz::core::settings::slack
