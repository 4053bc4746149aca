#pragma once
// slack/: Slack direct messages.
//
// Slack direct messages: the bot's settings in slack.json, the Web API calls (conversations.open,
// chat.postMessage), the chat and test messages and their rate limit (20 attempts in any 600 s).
//
// The daemon's Slack object is one of its areas (areas/areas.hpp), made over the data dir at start-up; tests
// build their own with a stand-in API and a clock they move. Its three locks (settings, DM channel,
// send record) are plain mutexes held for a few statements, never across a network wait, never two at once.
// The bot token never appears in a log line, an error text or a status.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/error.hpp"
#include "support/json/json.hpp"
#include "support/rt/types.hpp"

namespace qz::slack {

struct Config {
  std::string bot_token;  // a credential: never logged, never answered
  std::string user_id;
  std::string team;
  std::string machine;  // empty: the host's own name
  std::uint64_t set_at_ms = 0;
  bool operator==(const Config&) const = default;
};

struct SlackDaemonStatus {
  bool configured = false;
  std::optional<std::string> team;
  std::optional<std::string> user_id;
  std::optional<std::string> machine;
  std::optional<std::uint64_t> set_at_ms;
  bool operator==(const SlackDaemonStatus&) const = default;
};
QZ_JSON_RECORD(SlackDaemonStatus, (configured, team, user_id, machine, set_at_ms))

using SteadyClock = std::function<std::chrono::steady_clock::time_point()>;

struct Options {
  std::filesystem::path config_path;
  std::string api_base = "https://slack.com/api/";  // the method name follows directly
  SteadyClock now;                                  // none: the steady clock
  std::chrono::milliseconds timeout{15000};         // one API call, connecting to the whole reply
  std::string ca_file;                              // empty: the system's authorities
};

inline constexpr std::size_t kMaxDms = 20;
inline constexpr std::chrono::seconds kDmWindow{600};

// Text helpers of the messages.
std::string escape(std::string_view text);
std::string bold(std::string_view text);
// application/x-www-form-urlencoded with %20 for spaces.
std::string form_encode(const std::vector<std::pair<std::string, std::string>>& pairs);
// `saved` when not empty, else the host's label.
std::string machine_name(std::string_view saved);
SlackDaemonStatus status_of(const std::optional<Config>& config);

class Slack : public std::enable_shared_from_this<Slack> {
 public:
  explicit Slack(Options options);

  // The settings in force; the file is read at the first call only.
  std::optional<Config> load();
  // Checks and trims, writes slack.json owner-only and puts the settings in force. Failures: invalid_params
  // for a refused token or user id; io "saving the Slack settings: {os error}".
  Result<Config> set(std::string bot_token, std::string user_id, std::string team, std::optional<std::string> machine);
  // Removes slack.json (a missing one is no failure) and turns DMs off; on failure nothing changes.
  Result<void> clear();
  // Takes one of the 20 slots of the window, or refuses.
  bool take_slot();

  // One Web API call: the whole reply when its `ok` is true, else a short text naming the method.
  rt::awaitable<Result<json::Value>> call(std::string token, std::string method,
                                          std::vector<std::pair<std::string, std::string>> form);
  // One DM with the settings given.
  rt::awaitable<Result<void>> send(Config config, std::string text);
  // The DM about a chat that needs the user; failures are logged, never answered.
  rt::awaitable<void> notify(std::string session, std::string kind, std::string title,
                             std::optional<std::string> agent);
  // The DM of `slack.test`: the failure's text is the user's.
  rt::awaitable<Result<void>> send_test();

 private:
  std::chrono::steady_clock::time_point now() const;

  const Options opts_;
  std::mutex settings_mu_;
  bool loaded_ = false;
  std::optional<Config> settings_;
  std::mutex channel_mu_;
  std::optional<std::pair<std::string, std::string>> channel_;  // (user id, channel id)
  std::mutex sent_mu_;
  std::vector<std::chrono::steady_clock::time_point> sent_;  // oldest first
};

}  // namespace qz::slack
