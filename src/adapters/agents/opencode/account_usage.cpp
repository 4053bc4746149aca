#include "adapters/agents/opencode/account_usage.hpp"

#include <cstdlib>
#include <filesystem>

#include "adapters/agents/claude/usage.hpp"
#include "support/json/json.hpp"
#include "support/rt/task.hpp"
#include "support/text.hpp"
#include "sys/fs.hpp"
#include "sys/http.hpp"

namespace qz::adapters::agents::opencode::usage {

namespace fs = std::filesystem;
using protocol::events::UsageInfo;

namespace {

constexpr std::string_view kPath = "/zen/go/v1/usage";

const json::Value* member(const json::Value& v, const char* key) {
  if (!v.is_object() || !v.contains(key)) return nullptr;
  return &v[key];
}

std::optional<std::string> usable(const json::Value& store, const char* provider) {
  const json::Value* entry = member(store, provider);
  if (entry == nullptr || !entry->is_object()) return std::nullopt;
  const json::Value* type = member(*entry, "type");
  const json::Value* key = member(*entry, "key");
  if (type == nullptr || !type->is_string() || type->get_ref<const std::string&>() != "api") return std::nullopt;
  if (key == nullptr || !key->is_string() || text::trim(key->get_ref<const std::string&>()).empty())
    return std::nullopt;
  return key->get<std::string>();
}

std::optional<fs::path> auth_file() {
  if (const char* data = std::getenv("XDG_DATA_HOME"); data != nullptr && *data != '\0')
    return fs::path(data) / "opencode/auth.json";
  const char* home = std::getenv("HOME");
  if (home == nullptr) return std::nullopt;
  return fs::path(home) / ".local/share/opencode/auth.json";
}

// The key goes to this origin only: no redirect is followed, and only over HTTPS unless plain HTTP is
// allowed.
sys::http::Request usage_request(const Endpoint& endpoint, const std::string& key) {
  sys::http::Request r;
  r.url = endpoint.origin + std::string(kPath);
  r.headers = {{"Authorization", "Bearer " + key}, {"accept", "application/json"}};
  r.protocols = endpoint.allow_plain_http ? "http,https" : "https";
  r.redirects = sys::http::Redirects::refuse;
  r.timeout = endpoint.timeout;
  r.environment_proxy = true;
  return r;
}

// `no_windows` is set when the answer carries no window; a local of the caller, which awaits this at once.
rt::awaitable<Result<UsageInfo>> ask(Endpoint endpoint, std::string key, bool& no_windows) {
  auto request = usage_request(endpoint, key);
  const std::string url = request.url;
  auto sending = sys::http::send(std::move(request));
  auto sent = co_await std::move(sending);
  if (!sent.ok()) co_return Error("reaching " + url + ": " + setup::without_url(sent.error()));
  const long status = sent.value().status;
  if (status == 401) co_return Error("OpenCode rejected its native API key (HTTP 401)");
  if (status == 403) co_return Error("this API key has no OpenCode Go subscription (HTTP 403)");
  if (status < 200 || status > 299)
    co_return Error("the OpenCode Go usage endpoint answered HTTP " + std::to_string(status));
  auto decoded = json::parse(sent.value().body);
  if (!decoded.ok()) co_return std::move(decoded).error().context("decoding the OpenCode Go usage answer");
  auto mapped = map_usage(decoded.value());
  if (!mapped) {
    no_windows = true;
    co_return UsageInfo{};
  }
  co_return *mapped;
}

}  // namespace

std::optional<std::string> credential_from_auth(const json::Value& store) {
  if (auto key = usable(store, "opencode-go")) return key;
  return usable(store, "opencode");
}

Result<std::optional<std::string>> find_credential() {
  if (const char* content = std::getenv("OPENCODE_AUTH_CONTENT"); content != nullptr && *content != '\0') {
    auto store = json::parse(text::lossy_utf8(content));
    if (!store.ok()) return std::move(store).error().context("OPENCODE_AUTH_CONTENT is not JSON");
    return credential_from_auth(store.value());
  }
  auto file = auth_file();
  std::error_code ec;
  if (!file || !fs::is_regular_file(*file, ec)) return std::optional<std::string>();
  auto bytes = sys::read_file(*file);
  if (!bytes.ok()) return std::move(bytes).error().context("reading " + file->string());
  auto store = json::parse(bytes.value());
  if (!store.ok()) return std::move(store).error().context(file->string() + " is not JSON");
  return credential_from_auth(store.value());
}

std::optional<UsageInfo> map_usage(const json::Value& answer) {
  const json::Value* usage = member(answer, "usage");
  if (usage == nullptr || !usage->is_object()) return std::nullopt;
  UsageInfo info;
  bool any = false;
  auto window = [&](const char* key, std::optional<double>& pct, std::optional<std::uint64_t>& resets) {
    const json::Value* w = member(*usage, key);
    if (w == nullptr || !w->is_object()) return;
    if (const json::Value* p = member(*w, "percent"); p && p->is_number()) {
      pct = p->get<double>();
      any = true;
    }
    if (const json::Value* r = member(*w, "resetsAt"); r && r->is_string())
      if (auto ms = claude::usage::rfc3339_to_ms(r->get_ref<const std::string&>()))
        resets = static_cast<std::uint64_t>(*ms);
  };
  window("rolling", info.session_used_pct, info.session_resets_at_ms);
  window("weekly", info.weekly_used_pct, info.weekly_resets_at_ms);
  window("monthly", info.monthly_used_pct, info.monthly_resets_at_ms);
  if (!any) return std::nullopt;
  return info;
}

rt::awaitable<setup::AccountUsage> account_usage(std::vector<std::pair<std::string, std::string>>) {
  auto reading = account_usage_with(Endpoint{});
  auto r = co_await std::move(reading);
  co_return r;
}

rt::awaitable<setup::AccountUsage> account_usage_with(Endpoint endpoint) {
  // The file read blocks: it runs on the blocking pool. The request runs on the runtime.
  auto reading = rt::spawn_blocking([] { return find_credential(); });
  auto found = co_await std::move(reading);
  if (!found.ok()) co_return "OpenCode's login couldn't be read: " + found.error().to_string();
  if (!found.value())
    co_return std::string("OpenCode's native provider key isn't configured; connect OpenCode Go first.");
  bool no_windows = false;
  auto asking = ask(std::move(endpoint), std::move(*found.value()), no_windows);
  auto asked = co_await std::move(asking);
  if (!asked.ok()) co_return "OpenCode Go couldn't report its account: " + asked.error().to_string();
  if (no_windows) co_return std::string("OpenCode Go answered without any account windows.");
  co_return std::move(asked).value();
}

}  // namespace qz::adapters::agents::opencode::usage
