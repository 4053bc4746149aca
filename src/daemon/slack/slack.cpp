/*
 * Sends Slack direct messages about chats and keeps the settings they need. `load` reads the
 * settings file once and then answers from memory, while `set` and `clear` change the file first
 * and the memory after. A message passes from `notify` or `send_test` through the rate limit of
 * `take_slot` to `send`, which finds the user's channel and posts by way of `call`. Settings,
 * cached channel and send times each have their own mutex; no two are held together, and none is
 * held across a `co_await`.
 */
#include "daemon/slack/slack.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "core/paths.hpp"
#include "core/settings/files.hpp"
#include "core/settings/slack_config.hpp"
#include "daemon/notify/host_label.hpp"
#include "daemon/notify/http_status.hpp"
#include "daemon/version/version.hpp"
#include "support/log.hpp"
#include "support/text.hpp"
#include "sys/fs.hpp"
#include "sys/http.hpp"

namespace qz::slack {

namespace fsys = std::filesystem;
using FileConfig = core::settings::slack::Config;

namespace {

constexpr std::string_view target = "qz::slack";
constexpr std::string_view kBotPrefix = "xoxb-";

// Explicit ASCII ranges, so the result doesn't depend on the locale; an empty id fails.
bool is_user_id(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  });
}

// Prefers the system's text for the error number; errors without one give their own message.
std::string os_text(const Error& e) {
  if (e.os_error() != 0) return std::strerror(e.os_error());
  return e.message();
}

// A file without a machine name gives an empty one, which `machine_name` replaces with the host's
// label when it is needed.
Config from_file(FileConfig f) {
  return {std::move(f.bot_token), std::move(f.user_id), std::move(f.team), f.machine.value_or(""), f.set_at_ms};
}

// The text includes the bot token, which is why `set` writes it with `write_private`.
std::string file_text(const Config& c) {
  FileConfig f{c.bot_token, c.user_id, c.team, c.machine, c.set_at_ms};
  return json::to_text(f, json::Layout::pretty);
}

}  // namespace

// Replaces the three characters Slack treats as control characters. A single pass never sees its
// own output, so "a<b" becomes "a&lt;b" and the new "&" isn't escaped again.
std::string escape(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  for (char c : in) {
    if (c == '&') out += "&amp;";
    else if (c == '<') out += "&lt;";
    else if (c == '>') out += "&gt;";
    else out += c;
  }
  return out;
}

// Asterisks inside the text would end the bold early, so they are taken out, and trimming comes
// after that because blanks next to the marks would break them: "* fix *now*" becomes "*fix now*".
std::string bold(std::string_view in) {
  std::string plain;
  for (char c : in)
    if (c != '*') plain += c;
  return "*" + escape(text::trim(plain)) + "*";
}

// Works byte by byte, so a space becomes %20 and the two UTF-8 bytes of "é" become %C3%A9. The
// bytes must be unsigned: a negative `char` shifted right would index outside `hex`.
std::string form_encode(const std::vector<std::pair<std::string, std::string>>& pairs) {
  static constexpr char hex[] = "0123456789ABCDEF";
  auto encode = [](std::string& out, std::string_view s) {
    for (unsigned char c : s) {
      if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
          c == '_' || c == '~') {
        out += static_cast<char>(c);
      } else {
        out += '%';
        out += hex[c >> 4];
        out += hex[c & 15];
      }
    }
  };
  std::string out;
  for (const auto& [k, v] : pairs) {
    if (!out.empty()) out += '&';
    encode(out, k);
    out += '=';
    encode(out, v);
  }
  return out;
}

// An empty name is never filled in when saving, so a machine that gets a new label shows it
// without new settings.
std::string machine_name(std::string_view saved) {
  if (!saved.empty()) return std::string(saved);
  return push::host_label();
}

// Leaves the bot token out; without settings the defaults are answered.
SlackDaemonStatus status_of(const std::optional<Config>& config) {
  SlackDaemonStatus s;
  if (!config) return s;
  s.configured = true;
  s.team = config->team;
  s.user_id = config->user_id;
  s.machine = machine_name(config->machine);
  s.set_at_ms = config->set_at_ms;
  return s;
}

Slack::Slack(Options options) : opts_(std::move(options)) {}

std::chrono::steady_clock::time_point Slack::now() const {
  return opts_.now ? opts_.now() : std::chrono::steady_clock::now();
}

// Returns a copy made under the lock, so callers can keep it across suspension points while `set`
// or `clear` changes the original.
std::optional<Config> Slack::load() {
  std::lock_guard lock(settings_mu_);
  if (loaded_) return settings_;
  // Marked before reading, so a missing or broken file isn't read, or warned about, for each
  // message. Edits to the file after this go unseen by this object; `set` and `clear` replace the
  // memory directly.
  loaded_ = true;
  auto text = sys::read_file(opts_.config_path);
  if (!text.ok() || !text::is_valid_utf8(*text)) return settings_;
  auto parsed = json::from_text<FileConfig>(*text);
  if (!parsed.ok()) {
    // A quoted string in the reader's message may be the token.
    std::string error = core::settings::without_quoted(parsed.error().to_string());
    log::warn(target, "slack: unreadable config, DMs off",
              {log::kv("error", error), log::kv("path", opts_.config_path.string())});
    return settings_;
  }
  settings_ = from_file(std::move(*parsed));
  return settings_;
}

// Nothing changes until the input has passed, and memory follows only after the file is written,
// so a failed save leaves the old settings in use.
Result<Config> Slack::set(std::string bot_token, std::string user_id, std::string team,
                          std::optional<std::string> machine) {
  const std::string token(text::trim(bot_token));
  const std::string user(text::trim(user_id));
  // The length includes the prefix: "xoxb-1234" has 9 characters and is refused. White space
  // within the token would otherwise end up in the Authorization header.
  if (token.size() < 10 || token.compare(0, kBotPrefix.size(), kBotPrefix) != 0 || ::qz::text::has_white_space(token))
    return Error(ErrorKind::invalid_params,
                 "bot_token must be a Slack bot token (" + std::string(kBotPrefix) + "\u2026).");
  if (!is_user_id(user)) return Error(ErrorKind::invalid_params, "user_id must be a Slack user id.");
  Config c{token, user, std::string(text::trim(team)), machine ? std::string(text::trim(*machine)) : std::string(),
           core::now_ms()};

  if (opts_.config_path.has_parent_path()) {
    std::error_code ec;
    fsys::create_directories(opts_.config_path.parent_path(), ec);
    if (ec) return Error(ErrorKind::io, "saving the Slack settings: " + ec.message());
  }
  if (auto w = sys::write_private(opts_.config_path, file_text(c)); !w.ok())
    return Error(ErrorKind::io, "saving the Slack settings: " + os_text(w.error()));
  {
    std::lock_guard lock(settings_mu_);
    loaded_ = true;
    settings_ = c;
  }
  std::lock_guard lock(channel_mu_);
  // The cached channel was opened with the previous token and may not exist for the new one, even
  // if the user id is the same.
  channel_.reset();
  return c;
}

Result<void> Slack::clear() {
  std::error_code ec;
  fsys::remove(opts_.config_path, ec);
  // A file that is already gone counts as cleared, so clearing twice succeeds.
  if (ec && ec.value() != ENOENT) return Error(ErrorKind::io, "removing the Slack settings: " + ec.message());
  {
    std::lock_guard lock(settings_mu_);
    // Also set when nothing was loaded yet, so a later `load` answers none without going to the
    // file.
    loaded_ = true;
    settings_.reset();
  }
  std::lock_guard lock(channel_mu_);
  channel_.reset();
  return {};
}

// A sliding window over the times of accepted messages. With 20 sent between minutes 0 and 5, a
// call at minute 6 is refused, and one at minute 10 gets through because the first has just left
// the window. Refused calls aren't recorded and don't lengthen the wait; a slot stays used even if
// the sending fails.
bool Slack::take_slot() {
  const auto t = now();
  std::lock_guard lock(sent_mu_);
  while (!sent_.empty() && t - sent_.front() >= kDmWindow) sent_.erase(sent_.begin());
  if (sent_.size() >= kMaxDms) return false;
  sent_.push_back(t);
  return true;
}

// Posts one form to a Slack method and gives back the reply when its "ok" is true. The arguments
// are taken by value because the coroutine can outlive what the caller built them from. Error
// texts name the method and never include the token.
rt::awaitable<Result<json::Value>> Slack::call(std::string token, std::string method,
                                               std::vector<std::pair<std::string, std::string>> form) {
  sys::http::Request req;
  req.method = "POST";
  req.url = opts_.api_base + method;
  req.headers = {{"Authorization", "Bearer " + token},
                 {"Content-Type", "application/x-www-form-urlencoded"},
                 {"User-Agent", "qz/" + std::string(version::program)}};
  req.body = form_encode(form);
  req.timeout = opts_.timeout;
  req.ca_file = opts_.ca_file;
  auto sending = sys::http::send(std::move(req));
  auto sent = co_await std::move(sending);
  if (!sent.ok()) {
    if (sent.error().kind() == ErrorKind::timeout) co_return Error(ErrorKind::timeout, method + ": timed out");
    co_return Error(ErrorKind::io, method + ": can't reach Slack");
  }
  // Checked before the body is parsed, so a rate limit is named as such whatever the body holds.
  if (sent->status == 429) co_return Error(ErrorKind::refused, method + ": rate limited by Slack");
  auto reply = json::parse(sent->body);
  if (!reply.ok() || !text::is_valid_utf8(sent->body))
    co_return Error(ErrorKind::parse, method + ": HTTP " + notify_http::status_text(sent->status) + " and no reply");
  const json::Value& v = *reply;
  // Slack reports most failures inside an ordinary reply, so the body decides and not the HTTP
  // status. Only a boolean true passes; otherwise the "error" string is used, or "unknown_error"
  // if there is none.
  if (v.is_object() && v.contains("ok") && v["ok"].is_boolean() && v["ok"].get<bool>()) co_return std::move(*reply);
  std::string why = "unknown_error";
  if (v.is_object() && v.contains("error") && v["error"].is_string()) why = v["error"].get<std::string>();
  co_return Error(ErrorKind::refused, method + ": " + why);
}

// Opens the conversation only when no channel is cached for this user, so a usual message costs
// one request instead of two.
rt::awaitable<Result<void>> Slack::send(Config config, std::string message) {
  std::optional<std::string> channel;
  {
    std::lock_guard lock(channel_mu_);
    // The user id is stored along with the channel, so a message for another user never goes to
    // the old conversation.
    if (channel_ && channel_->first == config.user_id) channel = channel_->second;
  }
  if (!channel) {
    auto opening = call(config.bot_token, "conversations.open", {{"users", config.user_id}});
    auto opened = co_await std::move(opening);
    if (!opened.ok()) co_return std::move(opened).error();
    const json::Value& v = *opened;
    // Each level is checked before the next is read, so an unexpected reply ends as a parse error.
    if (!v.is_object() || !v.contains("channel") || !v["channel"].is_object() || !v["channel"].contains("id") ||
        !v["channel"]["id"].is_string())
      co_return Error(ErrorKind::parse, "conversations.open: no channel");
    channel = v["channel"]["id"].get<std::string>();
    std::lock_guard lock(channel_mu_);
    channel_ = std::make_pair(config.user_id, *channel);
  }
  auto posting =
      call(config.bot_token, "chat.postMessage", {{"channel", *channel}, {"text", message}, {"mrkdwn", "true"}});
  auto posted = co_await std::move(posting);
  if (!posted.ok()) {
    // The next DM opens the conversation again: the channel may be what failed.
    std::lock_guard lock(channel_mu_);
    channel_.reset();
    co_return std::move(posted).error();
  }
  co_return Result<void>();
}

// Has no answer: failures are only logged. The slot is taken after the settings check, so an
// unconfigured machine uses none.
rt::awaitable<void> Slack::notify(std::string session, std::string kind, std::string title,
                                  std::optional<std::string> agent) {
  auto config = load();
  if (!config) co_return;
  if (!take_slot()) {
    log::warn(target, "slack: DM dropped, over 20 in 10 min", {log::kv("session", session)});
    co_return;
  }
  // Any kind other than "approval" and "failed" reads as finished.
  std::string_view phrase = kind == "approval" ? "needs your input on" : kind == "failed" ? "failed on" : "finished on";
  std::string shown_title(text::trim(title));
  if (shown_title.empty()) shown_title = "New chat";
  std::string machine(text::trim(machine_name(config->machine)));
  if (machine.empty()) machine = "a machine";
  // Title "Fix build", kind "approval" and machine "laptop" give "*Fix build* needs your input on
  // *laptop*"; an agent's name follows after a middle dot, escaped but not bold.
  std::string message = bold(shown_title) + " " + std::string(phrase) + " " + bold(machine);
  if (agent)
    if (auto name = text::trim(*agent); !name.empty()) message += " \u00b7 " + escape(name);
  auto sending = send(std::move(*config), std::move(message));
  auto sent = co_await std::move(sending);
  if (sent.ok()) log::info(target, "slack: DM sent", {log::kv("session", session), log::kv("kind", kind)});
  else log::warn(target, "slack: DM failed", {log::kv("session", session), log::kv("error", sent.error().message())});
}

// Goes through the same limit and the same `send` as real messages, but reports failures to the
// caller as well as the log.
rt::awaitable<Result<void>> Slack::send_test() {
  auto config = load();
  if (!config) co_return Error(ErrorKind::unavailable, "Slack DMs aren't set up on this machine.");
  if (!take_slot()) co_return Error(ErrorKind::refused, "Too many DMs from this machine; try again later.");
  std::string message =
      "Test from Quillory: chats on " + bold(machine_name(config->machine)) + " that need you will show up here.";
  // `config` is moved away here, so the message that reads its machine name has to be built
  // before.
  auto sending = send(std::move(*config), std::move(message));
  auto sent = co_await std::move(sending);
  if (!sent.ok()) {
    log::warn(target, "slack: test DM failed", {log::kv("error", sent.error().message())});
    co_return sent;
  }
  co_return Result<void>();
}

}  // namespace qz::slack
