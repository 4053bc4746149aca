// Account usage: the sign-in Claude Code would use here, and the vendor's OAuth usage endpoint.

#include <cstdlib>
#include <filesystem>

#include "adapters/agents/claude/control.hpp"
#include "adapters/agents/claude/login_store.hpp"
#include "adapters/agents/claude/usage.hpp"
#include "support/json/json.hpp"
#include "support/rt/task.hpp"
#include "support/text.hpp"
#include "sys/fs.hpp"
#include "sys/http.hpp"

namespace qz::adapters::agents::claude::usage {

namespace fs = std::filesystem;
using protocol::events::UsageInfo;

namespace {

constexpr std::string_view kHeldApiKey = "the gateway-held ANTHROPIC_API_KEY";
constexpr std::string_view kHeldToken = "the gateway-held CLAUDE_CODE_OAUTH_TOKEN";
constexpr std::string_view kEnvApiKey = "ANTHROPIC_API_KEY in the gateway's environment";
constexpr std::string_view kEnvToken = "CLAUDE_CODE_OAUTH_TOKEN in the gateway's environment";
constexpr std::string_view kFileSource = "the Claude Code credentials file";
constexpr std::string_view kKeychainSource = "the Claude Code keychain login";

bool blank(std::string_view s) { return qz::text::trim(s).empty(); }

const std::string* held(const session_spec::EnvPairs& env, std::string_view name) {
  for (const auto& [k, v] : env)
    if (k == name) return &v;
  return nullptr;
}

// A daemon variable that is valid UTF-8 and not blank.
std::optional<std::string> daemon_var(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  std::string_view s(v);
  if (!qz::text::is_valid_utf8(s) || blank(s)) return std::nullopt;
  return std::string(s);
}

std::optional<fs::path> config_dir() {
  const char* dir = std::getenv("CLAUDE_CONFIG_DIR");
  if (dir != nullptr && *dir != '\0') return fs::path(dir);
  const char* home = std::getenv("HOME");
  if (home == nullptr) return std::nullopt;
  return fs::path(home) / ".claude";
}

using control::member;

std::optional<std::uint64_t> non_negative_integer(const json::Value* v) {
  if (v == nullptr) return std::nullopt;
  if (v->is_number_unsigned()) return v->get<std::uint64_t>();
  if (v->is_number_integer() && v->get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(v->get<std::int64_t>());
  return std::nullopt;
}

std::uint64_t now_ms() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

struct Answer {
  long status = 0;
  std::string body;
};

// The bearer token goes to this origin only: no redirect is followed, and only over HTTPS unless plain HTTP
// is allowed.
sys::http::Request usage_request(const Endpoint& endpoint, const std::string& token) {
  sys::http::Request r;
  r.url = endpoint.origin + "/api/oauth/usage";
  r.headers = {
      {"Authorization", "Bearer " + token}, {"anthropic-beta", "oauth-2025-04-20"}, {"accept", "application/json"}};
  r.protocols = endpoint.allow_plain_http ? "http,https" : "https";
  r.redirects = sys::http::Redirects::refuse;
  r.timeout = endpoint.timeout;
  r.ca_file = endpoint.ca_file;
  r.environment_proxy = true;
  return r;
}

// One GET of the usage endpoint, at most the endpoint's time limit.
rt::awaitable<Result<Answer>> fetch(Endpoint endpoint, std::string token) {
  auto request = usage_request(endpoint, token);
  const std::string url = request.url;
  auto sending = sys::http::send(std::move(request));
  auto sent = co_await std::move(sending);
  if (!sent.ok()) co_return Error("reaching " + url + ": " + ::qz::adapters::setup::without_url(sent.error()));
  Answer answer;
  answer.status = sent.value().status;
  answer.body = std::move(sent.value().body);
  co_return answer;
}

Result<UsageInfo> read_usage(Result<Answer> got, bool& no_windows) {
  if (!got.ok()) return std::move(got).error();
  const long status = got.value().status;
  if (status == 401 || status == 403)
    return Error("the account rejected Claude Code's sign-in token (HTTP " + std::to_string(status) + ")");
  if (status < 200 || status > 299) return Error("the usage endpoint answered HTTP " + std::to_string(status));
  auto decoded = json::parse(got.value().body);
  if (!decoded.ok()) return std::move(decoded).error().context("decoding the usage endpoint's answer");
  auto mapped = map_oauth_usage(decoded.value());
  if (!mapped) {
    no_windows = true;
    return UsageInfo{};
  }
  return *mapped;
}

using AccountUsage = ::qz::adapters::setup::AccountUsage;

// What the credential settles without asking the endpoint, or the sign-in to ask it with.
std::variant<AccountUsage, OAuthSignIn> settle(const Credential& credential) {
  if (std::holds_alternative<Missing>(credential))
    return AccountUsage(std::string("Claude Code isn't signed in on this machine."));
  if (auto* u = std::get_if<Unreadable>(&credential))
    return AccountUsage("Claude Code's login couldn't be read: " + u->error.to_string() + ".");
  if (auto* k = std::get_if<ApiKey>(&credential))
    return AccountUsage("Claude Code runs on " + k->source + " here; API billing has no rate-limit windows.");
  const auto& sign_in = std::get<OAuthSignIn>(credential);
  if (sign_in.expires_at_ms && *sign_in.expires_at_ms <= now_ms())
    return AccountUsage("The sign-in in " + sign_in.source + " has expired; run Claude Code once to renew it.");
  return sign_in;
}

AccountUsage usage_from(Result<Answer> got, const std::string& source) {
  bool no_windows = false;
  auto read = read_usage(std::move(got), no_windows);
  // The endpoint's texts go out as they are: harness usage backs off on "HTTP 429" in them.
  if (!read.ok()) return read.error().to_string();
  if (no_windows) return "The account behind " + source + " answered without account rate-limit windows.";
  return std::move(read).value();
}

rt::awaitable<AccountUsage> ask_endpoint(Endpoint endpoint, OAuthSignIn sign_in) {
  auto fetching = fetch(std::move(endpoint), sign_in.token);
  auto got = co_await std::move(fetching);
  co_return usage_from(std::move(got), sign_in.source);
}

// Built outside the coroutine: GCC 12 mishandles init-captures made inside coroutine frames.
auto credential_reader(session_spec::EnvPairs env, KeychainReader keychain) {
  return [env = std::move(env), keychain] { return find_credential(env, keychain); };
}

}  // namespace

Credential stored_oauth(const json::Value& login, std::string source) {
  const json::Value* oauth = member(login, "claudeAiOauth");
  const json::Value* token = oauth ? member(*oauth, "accessToken") : nullptr;
  if (token == nullptr || !token->is_string() || token->get_ref<const std::string&>().empty()) return Missing{};
  return OAuthSignIn{token->get<std::string>(), non_negative_integer(member(*oauth, "expiresAt")), std::move(source)};
}

Credential find_credential(const session_spec::EnvPairs& env) {
  return find_credential(env, &login_store::macos::read);
}

Credential find_credential(const session_spec::EnvPairs& env, KeychainReader keychain) {
  if (const std::string* key = held(env, "ANTHROPIC_API_KEY"); key && !blank(*key))
    return ApiKey{std::string(kHeldApiKey)};
  if (const std::string* token = held(env, "CLAUDE_CODE_OAUTH_TOKEN"); token && !blank(*token))
    return OAuthSignIn{*token, std::nullopt, std::string(kHeldToken)};
  if (daemon_var("ANTHROPIC_API_KEY")) return ApiKey{std::string(kEnvApiKey)};
  if (auto token = daemon_var("CLAUDE_CODE_OAUTH_TOKEN"))
    return OAuthSignIn{*token, std::nullopt, std::string(kEnvToken)};

  if (auto dir = config_dir()) {
    fs::path file = *dir / ".credentials.json";
    std::error_code ec;
    if (fs::is_regular_file(file, ec)) {
      auto bytes = sys::read_file(file);
      if (!bytes.ok()) return Unreadable{std::move(bytes).error().context("reading " + file.string())};
      auto login = json::parse(bytes.value());
      if (!login.ok()) return Unreadable{std::move(login).error().context(file.string() + " is not JSON")};
      return stored_oauth(login.value(), std::string(kFileSource));
    }
  }

  auto stored = keychain();
  if (!stored.ok()) return Unreadable{std::move(stored).error()};
  if (!stored.value()) return Missing{};
  std::string text = qz::text::lossy_utf8(*stored.value());
  auto login = json::parse(qz::text::trim(text));
  if (!login.ok())
    return Unreadable{std::move(login).error().context("the keychain item 'Claude Code-credentials' is not JSON")};
  return stored_oauth(login.value(), std::string(kKeychainSource));
}

std::optional<UsageInfo> map_oauth_usage(const json::Value& answer) {
  UsageInfo info;
  bool any = false;
  auto window = [&](const char* key, std::optional<double>& pct, std::optional<std::uint64_t>& resets) {
    const json::Value* w = member(answer, key);
    if (w == nullptr || !w->is_object()) return;
    if (const json::Value* u = member(*w, "utilization"); u && u->is_number()) {
      pct = u->get<double>();
      any = true;
    }
    if (const json::Value* r = member(*w, "resets_at"); r && r->is_string())
      if (auto ms = rfc3339_to_ms(r->get_ref<const std::string&>())) resets = static_cast<std::uint64_t>(*ms);
  };
  window("five_hour", info.session_used_pct, info.session_resets_at_ms);
  window("seven_day", info.weekly_used_pct, info.weekly_resets_at_ms);
  if (!any) return std::nullopt;
  return info;
}

Endpoint daemon_endpoint() {
  Endpoint endpoint;
  if (auto origin = daemon_var("QZ_CLAUDE_USAGE_ORIGIN")) {
    std::string trimmed(qz::text::trim(*origin));
    while (!trimmed.empty() && trimmed.back() == '/') trimmed.pop_back();
    endpoint.origin = std::move(trimmed);
  }
  if (auto ca = daemon_var("QZ_CLAUDE_USAGE_CA_FILE")) endpoint.ca_file = std::move(*ca);
  return endpoint;
}

rt::awaitable<::qz::adapters::setup::AccountUsage> account_usage(session_spec::EnvPairs env) {
  auto reading = account_usage_with(std::move(env), daemon_endpoint(), &login_store::macos::read);
  auto r = co_await std::move(reading);
  co_return r;
}

rt::awaitable<::qz::adapters::setup::AccountUsage> account_usage_with(session_spec::EnvPairs env, Endpoint endpoint,
                                                                      KeychainReader keychain) {
  // File and keychain reads block: they run on the blocking pool. The request runs on the runtime.
  auto reading = rt::spawn_blocking(credential_reader(std::move(env), keychain));
  auto credential = co_await std::move(reading);
  auto settled = settle(credential);
  if (auto* done = std::get_if<AccountUsage>(&settled)) co_return std::move(*done);
  auto asking = ask_endpoint(std::move(endpoint), std::get<OAuthSignIn>(std::move(settled)));
  auto usage = co_await std::move(asking);
  co_return usage;
}

}  // namespace qz::adapters::agents::claude::usage
