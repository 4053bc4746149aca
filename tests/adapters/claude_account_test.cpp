// Claude Code account usage (sign-in lookup, the usage endpoint's answers) and plugin skills, against a
// fixture home and a local HTTP server.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "adapters/agents/acp/builtin/rows.hpp"
#include "adapters/agents/claude/agent_row.hpp"
#include "adapters/agents/claude/login_store.hpp"
#include "adapters/agents/claude/plugin_skills.hpp"
#include "adapters/agents/claude/usage.hpp"
#include "adapters/agents/codex/account_usage.hpp"
#include "adapters/agents/codex/agent_row.hpp"
#include "adapters/child.hpp"
#include "support/rt/rt.hpp"

namespace qz::adapters::agents::claude {
namespace {

using namespace std::chrono_literals;
using protocol::events::UsageInfo;
using qz::testing::ScratchDir;
using qz::testing::write_file;
using OwnSkills = adapters::setup::OwnSkills;

class EnvGuard {
 public:
  EnvGuard(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) ::setenv(name, value, 1);
    else ::unsetenv(name);
  }
  ~EnvGuard() {
    if (old_) ::setenv(name_.c_str(), old_->c_str(), 1);
    else ::unsetenv(name_.c_str());
  }

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// A daemon environment with no Claude sign-in and HOME at a fresh folder.
struct CleanEnv {
  ScratchDir home;
  EnvGuard h{"HOME", home.path().c_str()};
  EnvGuard c{"CLAUDE_CONFIG_DIR", nullptr};
  EnvGuard k{"ANTHROPIC_API_KEY", nullptr};
  EnvGuard t{"CLAUDE_CODE_OAUTH_TOKEN", nullptr};
  std::string credentials() const { return home / ".claude/.credentials.json"; }
};

// One HTTP exchange per connection: reads the request head, then sends the canned answer and closes, or
// (hang) keeps the connection open without a word until stopped.
class LocalHttp {
 public:
  LocalHttp(std::string answer, bool hang = false) : answer_(std::move(answer)), hang_(hang) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    EXPECT_EQ(::listen(fd_, 8), 0);
    thread_ = std::thread([this] { serve(); });
  }
  ~LocalHttp() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  std::string origin() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::vector<std::string> requests() {
    std::lock_guard l(m_);
    return requests_;
  }

 private:
  bool wait_readable(int fd) {
    pollfd p{fd, POLLIN, 0};
    while (!stop_) {
      if (::poll(&p, 1, 20) > 0) return true;
    }
    return false;
  }
  void serve() {
    while (wait_readable(fd_)) {
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      std::string head;
      char buf[4096];
      while (head.find("\r\n\r\n") == std::string::npos && wait_readable(c)) {
        auto n = ::read(c, buf, sizeof buf);
        if (n <= 0) break;
        head.append(buf, static_cast<std::size_t>(n));
      }
      {
        std::lock_guard l(m_);
        requests_.push_back(head);
      }
      if (hang_) {
        while (!stop_) std::this_thread::sleep_for(5ms);
      } else {
        ::send(c, answer_.data(), answer_.size(), MSG_NOSIGNAL);
      }
      ::close(c);
    }
  }

  std::string answer_;
  bool hang_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::mutex m_;
  std::vector<std::string> requests_;
  std::thread thread_;
};

std::string http(int status, const std::string& body) {
  return "HTTP/1.1 " + std::to_string(status) +
         " X\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\nConnection: close\r\n\r\n" + body;
}

// The fake keychain's answer for the test running now.
std::optional<Result<std::optional<std::string>>> keychain_answer;
int keychain_reads = 0;
Result<std::optional<std::string>> fake_keychain() {
  ++keychain_reads;
  if (!keychain_answer) return std::optional<std::string>();
  return *keychain_answer;
}

struct KeychainGuard {
  explicit KeychainGuard(std::optional<Result<std::optional<std::string>>> a) {
    keychain_answer = std::move(a);
    keychain_reads = 0;
  }
  ~KeychainGuard() { keychain_answer.reset(); }
};

class AccountUsage : public ::testing::Test {
 protected:
  adapters::setup::AccountUsage ask(session_spec::EnvPairs env, usage::Endpoint endpoint) {
    return rt::block_on(runtime, usage::account_usage_with(std::move(env), std::move(endpoint), &fake_keychain));
  }
  static std::string text(const adapters::setup::AccountUsage& u) {
    auto* t = std::get_if<std::string>(&u);
    return t ? *t : std::string("<usage info>");
  }

  rt::Runtime runtime{rt::RuntimeOptions{.workers = 2}};
  CleanEnv env;
};

constexpr std::int64_t kLeapDay = 1709164800000;  // 2024-02-29T00:00:00Z

TEST_F(AccountUsage, EndpointAnswers) {
  // The endpoint's failures are its own texts, unwrapped.
  struct Case {
    const char* name;
    std::string answer;
    std::optional<UsageInfo> info;  // else the text
    std::string text;
    bool hang = false;
  };
  UsageInfo both;
  both.session_used_pct = 12.5;
  both.session_resets_at_ms = kLeapDay + 500;
  both.weekly_used_pct = 40;
  both.weekly_resets_at_ms = kLeapDay;
  UsageInfo weekly_only;
  weekly_only.weekly_used_pct = 3;
  UsageInfo no_reset;
  no_reset.session_used_pct = 0;
  const std::vector<Case> cases{
      {"good",
       http(200, R"({"five_hour":{"utilization":12.5,"resets_at":"2024-02-29T00:00:00.5Z"},)"
                 R"("seven_day":{"utilization":40,"resets_at":"2024-02-29T02:00:00+02:00"},"extra":1})"),
       both},
      {"weekly only", http(200, R"({"five_hour":null,"seven_day":{"utilization":3,"resets_at":"soon"}})"), weekly_only},
      {"odd reset", http(200, R"({"five_hour":{"utilization":0,"resets_at":7},"seven_day":"x"})"), no_reset},
      {"no windows", http(200, R"({"five_hour":null,"seven_day":null})"), std::nullopt,
       "The account behind the gateway-held CLAUDE_CODE_OAUTH_TOKEN answered without account rate-limit windows."},
      {"reset without use", http(200, R"({"five_hour":{"resets_at":"2024-02-29T00:00:00Z"}})"), std::nullopt,
       "The account behind the gateway-held CLAUDE_CODE_OAUTH_TOKEN answered without account rate-limit windows."},
      {"401", http(401, "{}"), std::nullopt, "the account rejected Claude Code's sign-in token (HTTP 401)"},
      {"403", http(403, "{}"), std::nullopt, "the account rejected Claude Code's sign-in token (HTTP 403)"},
      {"429", http(429, R"({"error":"slow down"})"), std::nullopt, "the usage endpoint answered HTTP 429"},
      {"404", http(404, ""), std::nullopt, "the usage endpoint answered HTTP 404"},
      {"malformed", http(200, R"({"five_hour":)"), std::nullopt, "decoding the usage endpoint's answer: "},
      {"timeout", "", std::nullopt, "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LocalHttp server(c.answer, c.hang);
    auto got = ask({{"CLAUDE_CODE_OAUTH_TOKEN", "tok-123"}},
                   {.origin = server.origin(), .timeout = c.hang ? 150ms : 10s, .allow_plain_http = true});
    if (c.info) {
      ASSERT_TRUE(std::holds_alternative<UsageInfo>(got)) << text(got);
      EXPECT_EQ(std::get<UsageInfo>(got), *c.info);
    } else if (c.hang) {
      EXPECT_EQ(text(got), "reaching " + server.origin() + "/api/oauth/usage: timed out");
    } else if (std::string(c.name) == "malformed") {
      EXPECT_EQ(text(got).rfind(c.text, 0), 0u) << text(got);
    } else {
      EXPECT_EQ(text(got), c.text);
    }
    auto reqs = server.requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].rfind("GET /api/oauth/usage HTTP/1.1\r\n", 0), 0u) << reqs[0];
    EXPECT_NE(reqs[0].find("\r\nAuthorization: Bearer tok-123\r\n"), std::string::npos) << reqs[0];
    EXPECT_NE(reqs[0].find("\r\nanthropic-beta: oauth-2025-04-20\r\n"), std::string::npos) << reqs[0];
    EXPECT_NE(reqs[0].find("\r\naccept: application/json\r\n"), std::string::npos) << reqs[0];
    EXPECT_EQ(text(got).find("tok-123"), std::string::npos);
  }
}

// The bearer token never travels in the clear: the production reader takes HTTPS only.
TEST_F(AccountUsage, PlainHttpRefusedUnlessAllowed) {
  LocalHttp server(http(200, R"({"five_hour":{"utilization":1}})"));
  auto got = ask({{"CLAUDE_CODE_OAUTH_TOKEN", "tok"}}, {.origin = server.origin(), .timeout = 10s});
  EXPECT_EQ(text(got).rfind("reaching " + server.origin() + "/api/oauth/usage: ", 0), 0u) << text(got);
  EXPECT_TRUE(server.requests().empty());
  EXPECT_EQ(usage::Endpoint{}.origin.rfind("https://", 0), 0u);
}

// A redirect is not followed: the bearer token goes to the configured origin only.
TEST_F(AccountUsage, RedirectNotFollowed) {
  LocalHttp elsewhere(http(200, R"({"five_hour":{"utilization":1}})"));
  LocalHttp server("HTTP/1.1 302 Found\r\nLocation: " + elsewhere.origin() +
                   "/api/oauth/usage\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
  auto got =
      ask({{"CLAUDE_CODE_OAUTH_TOKEN", "tok"}}, {.origin = server.origin(), .timeout = 10s, .allow_plain_http = true});
  EXPECT_EQ(text(got), "the usage endpoint answered HTTP 302");
  EXPECT_EQ(server.requests().size(), 1u);
  EXPECT_TRUE(elsewhere.requests().empty());
}

// A token with a line break would add headers of its own to the request: it is never sent.
TEST_F(AccountUsage, ATokenWithALineBreakIsNeverSent) {
  LocalHttp server(http(200, R"({"five_hour":{"utilization":1}})"));
  auto got = ask({{"CLAUDE_CODE_OAUTH_TOKEN", "tok\r\nX-Injected: 1"}},
                 {.origin = server.origin(), .timeout = 10s, .allow_plain_http = true});
  EXPECT_EQ(text(got).rfind("reaching " + server.origin() + "/api/oauth/usage: ", 0), 0u) << text(got);
  EXPECT_EQ(text(got).find("tok"), std::string::npos) << text(got);
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(AccountUsage, CredentialOrderAndTexts) {
  LocalHttp server(http(200, R"({"five_hour":{"utilization":1}})"));
  const usage::Endpoint ep{.origin = server.origin(), .timeout = 10s, .allow_plain_http = true};
  KeychainGuard k(std::nullopt);

  // Both held: the API key wins and nothing is asked.
  EXPECT_EQ(text(ask({{"CLAUDE_CODE_OAUTH_TOKEN", "t"}, {"ANTHROPIC_API_KEY", "k"}}, ep)),
            "Claude Code runs on the gateway-held ANTHROPIC_API_KEY here; API billing has no rate-limit windows.");
  // The first pair of a name counts; a blank key goes on to the token, which is used untrimmed.
  auto c = usage::find_credential(
      {{"ANTHROPIC_API_KEY", "  "}, {"ANTHROPIC_API_KEY", "k"}, {"CLAUDE_CODE_OAUTH_TOKEN", " t "}}, &fake_keychain);
  ASSERT_TRUE(std::holds_alternative<usage::OAuthSignIn>(c));
  EXPECT_EQ(std::get<usage::OAuthSignIn>(c).token, " t ");
  EXPECT_EQ(std::get<usage::OAuthSignIn>(c).source, "the gateway-held CLAUDE_CODE_OAUTH_TOKEN");
  EXPECT_FALSE(std::get<usage::OAuthSignIn>(c).expires_at_ms);
  EXPECT_TRUE(server.requests().empty());

  {
    EnvGuard key("ANTHROPIC_API_KEY", "k");
    EXPECT_EQ(text(ask({}, ep)),
              "Claude Code runs on ANTHROPIC_API_KEY in the gateway's environment here; API billing has no "
              "rate-limit windows.");
  }
  {
    EnvGuard key("ANTHROPIC_API_KEY", " \t");
    EnvGuard tok("CLAUDE_CODE_OAUTH_TOKEN", "env-tok");
    EXPECT_TRUE(std::holds_alternative<UsageInfo>(ask({}, ep)));
    auto reqs = server.requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_NE(reqs[0].find("Authorization: Bearer env-tok\r\n"), std::string::npos);
  }
  {
    EnvGuard tok("CLAUDE_CODE_OAUTH_TOKEN", "\xff\xfe");  // not UTF-8: passed over
    EXPECT_TRUE(std::holds_alternative<usage::Missing>(usage::find_credential({}, &fake_keychain)));
  }
  EXPECT_EQ(text(ask({}, ep)), "Claude Code isn't signed in on this machine.");
  EXPECT_EQ(keychain_reads, 2);
  EXPECT_EQ(server.requests().size(), 1u);
}

TEST_F(AccountUsage, CredentialsFile) {
  LocalHttp server(http(200, R"({"five_hour":{"utilization":9}})"));
  const usage::Endpoint ep{.origin = server.origin(), .timeout = 10s, .allow_plain_http = true};
  KeychainGuard k(std::optional<std::string>(R"({"claudeAiOauth":{"accessToken":"from-keychain"}})"));
  const std::string prefix = "Claude Code's login couldn't be read: ";
  struct Case {
    const char* name;
    std::string file;
    std::string text;  // empty: a usage read with the file's token
    std::optional<std::uint64_t> expiry;
  };
  const std::vector<Case> cases{
      {"future expiry", R"({"claudeAiOauth":{"accessToken":"file-tok","expiresAt":32503680000000},"x":1})", "",
       32503680000000},
      {"float expiry", R"({"claudeAiOauth":{"accessToken":"file-tok","expiresAt":1.5}})", "", std::nullopt},
      {"negative expiry", R"({"claudeAiOauth":{"accessToken":"file-tok","expiresAt":-1}})", "", std::nullopt},
      {"expired", R"({"claudeAiOauth":{"accessToken":"file-tok","expiresAt":0}})",
       "The sign-in in the Claude Code credentials file has expired; run Claude Code once to renew it.", 0},
      {"no login", R"({"other":{}})", "Claude Code isn't signed in on this machine."},
      {"empty token", R"({"claudeAiOauth":{"accessToken":""}})", "Claude Code isn't signed in on this machine."},
      {"token not text", R"({"claudeAiOauth":{"accessToken":5}})", "Claude Code isn't signed in on this machine."},
      {"not JSON", R"({"claudeAiOauth":{"accessToken":"file-tok")", prefix + env.credentials() + " is not JSON: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(env.credentials(), c.file);
    auto cred = usage::find_credential({}, &fake_keychain);
    if (auto* o = std::get_if<usage::OAuthSignIn>(&cred)) {
      EXPECT_EQ(o->source, "the Claude Code credentials file");
      EXPECT_EQ(o->expires_at_ms, c.expiry);
    }
    auto got = text(ask({}, ep));
    if (c.text.empty()) {
      EXPECT_EQ(got, "<usage info>");
    } else {
      EXPECT_EQ(got.rfind(c.text, 0), 0u) << got;
    }
    EXPECT_EQ(got.find("file-tok"), std::string::npos) << got;
  }
  EXPECT_EQ(keychain_reads, 0);  // a file, even without a login, settles it
  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_NE(reqs[0].find("Authorization: Bearer file-tok\r\n"), std::string::npos);

  // CLAUDE_CONFIG_DIR moves the file; an empty value counts as unset.
  {
    ScratchDir other;
    EnvGuard g("CLAUDE_CONFIG_DIR", other.path().c_str());
    auto cred = usage::find_credential({}, &fake_keychain);
    ASSERT_TRUE(std::holds_alternative<usage::OAuthSignIn>(cred));
    EXPECT_EQ(std::get<usage::OAuthSignIn>(cred).source, "the Claude Code keychain login");
    write_file(other / ".credentials.json", R"({})");
    EXPECT_TRUE(std::holds_alternative<usage::Missing>(usage::find_credential({}, &fake_keychain)));
  }
  {
    EnvGuard g("CLAUDE_CONFIG_DIR", "");
    EXPECT_TRUE(std::holds_alternative<usage::Unreadable>(usage::find_credential({}, &fake_keychain)));
  }
}

TEST_F(AccountUsage, Keychain) {
  const std::string prefix = "Claude Code's login couldn't be read: ";
  const usage::Endpoint ep{.origin = "http://127.0.0.1:1", .timeout = 10s, .allow_plain_http = true};
  // A folder where the file would be is no file: the keychain is asked.
  ASSERT_TRUE(std::filesystem::create_directories(env.credentials()));
  {
    KeychainGuard k(std::optional<std::string>(" \n{\"claudeAiOauth\":{\"accessToken\":\"kc\",\"expiresAt\":1}}\n"));
    EXPECT_EQ(text(ask({}, ep)),
              "The sign-in in the Claude Code keychain login has expired; run Claude Code once to renew it.");
  }
  {
    KeychainGuard k(std::optional<std::string>("kc-token-not-json"));
    auto got = text(ask({}, ep));
    EXPECT_EQ(got.rfind(prefix + "the keychain item 'Claude Code-credentials' is not JSON: ", 0), 0u) << got;
    EXPECT_EQ(got.find("kc-token"), std::string::npos) << got;
  }
  {
    KeychainGuard k(Result<std::optional<std::string>>(
        Error("no such program").context("running `security find-generic-password`")));
    EXPECT_EQ(text(ask({}, ep)), prefix + "running `security find-generic-password`: no such program.");
  }
  {
    KeychainGuard k(std::optional<std::string>(R"({"claudeAiOauth":null})"));
    EXPECT_EQ(text(ask({}, ep)), "Claude Code isn't signed in on this machine.");
  }
}

// Off macOS there is no keychain: the store is empty and Claude Code's file is the only login.
TEST(ClaudeLoginStore, ReadsThroughTheSecurityTool) {
  auto none = login_store::macos::read();
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none.value());

  ScratchDir dir;
  const std::string tool = dir / "security";
  write_file(tool, "#!/bin/sh\n[ \"$*\" = \"find-generic-password -w -s Claude Code-credentials\" ] || exit 9\n"
                   "[ -e \"$0.none\" ] && exit 44\nprintf ' {\"a\":1}\\n'\n");
  ASSERT_EQ(::chmod(tool.c_str(), 0755), 0);
  auto got = login_store::macos::read_with(tool);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got.value(), std::optional<std::string>(" {\"a\":1}\n"));
  write_file(tool + ".none", "");
  got = login_store::macos::read_with(tool);
  ASSERT_TRUE(got.ok());
  EXPECT_FALSE(got.value());
  got = login_store::macos::read_with(dir / "missing");
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().contexts().front(), "running `security find-generic-password`");
}

TEST(ClaudeRows, UsageAndOwnSkillsColumns) {
  EXPECT_EQ(agents::claude::DEF.usage, &usage::account_usage);
  EXPECT_EQ(agents::acp::builtin::claude_acp::DEF.usage, &usage::account_usage);
  EXPECT_EQ(agents::codex::DEF.usage, &agents::codex::usage::account_usage);
  EXPECT_EQ(agents::claude::DEF.own_skills, &agents::claude::own_skills);
}

struct PluginHome {
  ScratchDir home;
  EnvGuard c{"CLAUDE_CONFIG_DIR", nullptr};
  void installed(const std::string& text) const { write_file(home / ".claude/plugins/installed_plugins.json", text); }
  void settings(const std::string& text) const { write_file(home / ".claude/settings.json", text); }
};

TEST(ClaudePluginSkills, EnabledUserInstallations) {
  PluginHome f;
  f.installed(R"({"version":2,"plugins":{
    "alpha@market":[{"scope":"user","installPath":"/p/a1"},{"scope":"project","installPath":"/p/ax"},"odd",
                    {"scope":"user"},{"installPath":"/p/noscope"},{"scope":"User","installPath":"/p/case"},
                    {"scope":"user","installPath":"/p/a2"}],
    "beta@market":[{"scope":"user","installPath":"/p/b"}],
    "gamma":[{"scope":"user","installPath":"/p/g"}],
    "@scoped@m":[{"scope":"user","installPath":"/p/s"}],
    "delta@m":[{"scope":"user","installPath":"/p/d"}],
    "eps@m":{"scope":"user","installPath":"/p/e"},
    "zeta@m":[{"scope":"user","installPath":"/p/z"}]
  }})");
  f.settings(R"({"enabledPlugins":{"beta@market":false,"delta@m":"true","gamma":true,"eps@m":true,
                 "@scoped@m":true,"alpha@market":true,"nowhere@m":true}})");
  const std::vector<OwnSkills> want{
      {"/p/a1/skills", OwnSkills::From::plugin, "alpha"},
      {"/p/a2/skills", OwnSkills::From::plugin, "alpha"},
      {"/p/g/skills", OwnSkills::From::plugin, "gamma"},
      {"/p/s/skills", OwnSkills::From::plugin, ""},
  };
  EXPECT_EQ(setup::plugin_skills(f.home.path()), want);
  EXPECT_EQ(agents::claude::DEF.own_skills(f.home.path()), want);
  EXPECT_EQ(agents::acp::builtin::claude_acp::DEF.own_skills(f.home.path()), want);
  {
    EnvGuard g("CLAUDE_CONFIG_DIR", "");
    EXPECT_EQ(setup::plugin_skills(f.home.path()), want);
  }
  {
    EnvGuard g("CLAUDE_CONFIG_DIR", (f.home / "elsewhere").c_str());
    EXPECT_TRUE(setup::plugin_skills(f.home.path()).empty());
  }
}

TEST(ClaudePluginSkills, MissingOrOddFilesGiveNothing) {
  const std::string one = R"({"plugins":{"a@m":[{"scope":"user","installPath":"/p/a"}]}})";
  const std::string on = R"({"enabledPlugins":{"a@m":true}})";
  struct Case {
    const char* name;
    std::optional<std::string> installed, settings;
    bool listed = false;
  };
  const std::vector<Case> cases{
      {"both", one, on, true},
      {"no installed file", std::nullopt, on},
      {"no settings", one, std::nullopt},
      {"settings not JSON", one, "{\"enabledPlugins\":"},
      {"settings an array", one, "[]"},
      {"enabledPlugins not an object", one, R"({"enabledPlugins":["a@m"]})"},
      {"installed not JSON", "{", on},
      {"plugins not an object", R"({"plugins":[]})", on},
      {"installed an array", "[]", on},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PluginHome f;
    if (c.installed) f.installed(*c.installed);
    if (c.settings) f.settings(*c.settings);
    EXPECT_EQ(setup::plugin_skills(f.home.path()).size(), c.listed ? 1u : 0u);
  }
  // A folder in place of the file reads as missing.
  PluginHome f;
  std::filesystem::create_directories(f.home / ".claude/plugins/installed_plugins.json");
  f.settings(on);
  EXPECT_TRUE(setup::plugin_skills(f.home.path()).empty());
}

}  // namespace
}  // namespace qz::adapters::agents::claude
