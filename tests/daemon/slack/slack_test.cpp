// Slack direct messages against a stand-in of Slack's Web API on 127.0.0.1 that records what it receives,
// with the rate limit's clock moved by hand. The bot token never shows in a log line or an error.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "common/http_stub.hpp"
#include "common/log_capture.hpp"
#include "common/temp_dir.hpp"
#include "daemon/notify/host_label.hpp"
#include "daemon/slack/slack.hpp"
#include "support/rt_fixture.hpp"

namespace qz::slack {
namespace {

using qz::testing::HttpStub;
using qz::testing::StubReply;
using qz::testing::StubRequest;

constexpr const char* kToken = "xoxb-1111-secret-token";

std::string read(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class SlackTest : public rt::testing::RtTest {
 protected:
  SlackTest() {
    api.route("POST", "/api/conversations.open",
              [](const StubRequest&) { return StubReply::json(200, R"({"ok":true,"channel":{"id":"D42"}})"); });
    api.route("POST", "/api/chat.postMessage",
              [](const StubRequest&) { return StubReply::json(200, R"({"ok":true})"); });
    slack = make();
  }

  std::shared_ptr<Slack> make() {
    Options o;
    o.config_path = dir.path() / "data" / "slack.json";
    o.api_base = api.origin() + "/api/";
    o.now = [this] { return clock; };
    o.timeout = std::chrono::milliseconds(3000);
    return std::make_shared<Slack>(std::move(o));
  }

  void configure(std::string machine = "studio") { ASSERT_TRUE(slack->set(kToken, "U123", "acme", machine).ok()); }

  void notify(std::string kind = "approval", std::string title = "Fix the build",
              std::optional<std::string> agent = "Claude Code") {
    auto s = slack;
    run([s, kind, title, agent]() -> rt::awaitable<void> {
      auto op = s->notify("s-1", kind, title, agent);
      co_await std::move(op);
    });
  }
  Result<void> test_dm() {
    auto s = slack;
    return run([s]() -> rt::awaitable<Result<void>> {
      auto op = s->send_test();
      auto r = co_await std::move(op);
      co_return r;
    });
  }

  std::vector<std::string> posted_texts() {
    std::vector<std::string> out;
    for (const auto& r : api.requests())
      if (r.path() == "/api/chat.postMessage") out.push_back(r.body);
    return out;
  }
  std::size_t opens() {
    std::size_t n = 0;
    for (const auto& r : api.requests()) n += r.path() == "/api/conversations.open";
    return n;
  }

  qz::testing::LogCapture logs;
  qz::testing::TempDir dir;
  HttpStub api;
  std::chrono::steady_clock::time_point clock{std::chrono::hours(1)};
  std::shared_ptr<Slack> slack;
};

TEST_F(SlackTest, SetTrimsSavesOwnerOnlyAndNeverShowsTheToken) {
  auto saved = slack->set("  xoxb-1111-secret-token\n", " U123 ", " acme ", std::string(" studio "));
  ASSERT_TRUE(saved.ok());
  EXPECT_EQ(saved->bot_token, kToken);
  const auto path = dir.path() / "data" / "slack.json";
  const std::string at = std::to_string(saved->set_at_ms);
  EXPECT_EQ(read(path),
            "{\n  \"bot_token\": \"xoxb-1111-secret-token\",\n  \"user_id\": \"U123\",\n  \"team\": \"acme\",\n"
            "  \"machine\": \"studio\",\n  \"set_at_ms\": " +
                at + "\n}");
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const std::string status = json::to_text(status_of(slack->load()));
  EXPECT_EQ(status, R"({"configured":true,"team":"acme","user_id":"U123","machine":"studio","set_at_ms":)" + at + "}");
  EXPECT_EQ(json::to_text(status_of(std::nullopt)),
            R"({"configured":false,"team":null,"user_id":null,"machine":null,"set_at_ms":null})");

  // Read back by a fresh process's module, an empty machine shows the host's name.
  ASSERT_TRUE(slack->set(kToken, "U123", "acme", std::nullopt).ok());
  auto again = make()->load();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->machine, "");
  EXPECT_EQ(status_of(again).machine, push::host_label());
}

TEST_F(SlackTest, RefusedTokensAndUsersChangeNothing) {
  configure();
  struct Case {
    std::string token, user, error;
  };
  const Case cases[] = {
      {"xoxb-1234", "U1", "bot_token must be a Slack bot token (xoxb-\u2026)."},
      {"xoxp-123456789", "U1", "bot_token must be a Slack bot token (xoxb-\u2026)."},
      {"xoxb-1234 5678", "U1", "bot_token must be a Slack bot token (xoxb-\u2026)."},
      {"", "", "bot_token must be a Slack bot token (xoxb-\u2026)."},
      {"xoxb-12345678", "U-1", "user_id must be a Slack user id."},
      {"xoxb-12345678", "   ", "user_id must be a Slack user id."},
  };
  const std::string before = read(dir.path() / "data" / "slack.json");
  for (const auto& c : cases) {
    auto r = slack->set(c.token, c.user, "t", std::nullopt);
    ASSERT_FALSE(r.ok()) << c.token;
    EXPECT_EQ(r.error().message(), c.error);
    EXPECT_EQ(r.error().kind(), ErrorKind::invalid_params);
    EXPECT_EQ(r.error().message().find("1234"), std::string::npos);
  }
  EXPECT_EQ(read(dir.path() / "data" / "slack.json"), before);
  EXPECT_EQ(slack->load()->bot_token, kToken);
}

TEST_F(SlackTest, TheFileIsReadOnceAndBadFilesTurnDmsOff) {
  const auto path = dir.path() / "data" / "slack.json";
  std::filesystem::create_directories(path.parent_path());
  struct Case {
    std::string text;
    bool loads;
    bool warns;
  };
  const Case cases[] = {
      {"", false, true},
      {R"({"bot_token":"xoxb-9-secret","user_id":"u","set_at_ms":1})", false, true},
      {R"({"bot_token":"xoxb-9-secret","user_id":"u","team":"x","set_at_ms":1,"more":2})", true, false},
      {R"({"bot_token":"t","user_id":"u","team":"x","set_at_ms":"xoxb-9-secret"})", false, true},
      {R"({"bot_token":"t","user_id":"u","team":"x","set_at_ms":1} x)", false, true},
  };
  for (const auto& c : cases) {
    std::ofstream(path) << c.text;
    const auto warned = logs.count("slack: unreadable config, DMs off");
    auto s = make();
    EXPECT_EQ(s->load().has_value(), c.loads) << c.text;
    EXPECT_EQ(logs.count("slack: unreadable config, DMs off") - warned, c.warns ? 1u : 0u) << c.text;
    // Read once: a change by other means waits for a restart.
    std::filesystem::remove(path);
    EXPECT_EQ(s->load().has_value(), c.loads);
  }
  EXPECT_EQ(logs.all().find("xoxb-9-secret"), std::string::npos) << logs.all();
  const auto before = logs.lines.size();
  EXPECT_FALSE(make()->load());  // no file: none, and nothing logged
  EXPECT_EQ(logs.lines.size(), before);
}

TEST_F(SlackTest, ChatDmOpensTheConversationOnceAndWordsTheMessage) {
  configure();
  notify("approval", "  *Fix* <build> & test ", "Claude Code");
  ASSERT_EQ(api.requests().size(), 2u);
  const StubRequest open = api.requests()[0];
  EXPECT_EQ(open.path(), "/api/conversations.open");
  EXPECT_EQ(open.body, "users=U123");
  EXPECT_EQ(open.header("authorization"), std::string("Bearer ") + kToken);
  EXPECT_EQ(open.header("content-type"), "application/x-www-form-urlencoded");
  EXPECT_EQ(open.header("user-agent").rfind("qz/", 0), 0u);
  EXPECT_EQ(posted_texts()[0],
            "channel=D42&text=%2AFix%20%26lt%3Bbuild%26gt%3B%20%26amp%3B%20test%2A%20needs%20your%20input%20on%20"
            "%2Astudio%2A%20%C2%B7%20Claude%20Code&mrkdwn=true");
  EXPECT_EQ(logs.count("slack: DM sent"), 1u);

  // The channel is remembered; a failed post forgets it.
  api.route("POST", "/api/chat.postMessage",
            [](const StubRequest&) { return StubReply::json(200, R"({"ok":false,"error":"channel_not_found"})"); });
  notify("failed", "   ", std::nullopt);
  EXPECT_EQ(opens(), 1u);
  EXPECT_NE(posted_texts()[1].find("text=%2ANew%20chat%2A%20failed%20on%20%2Astudio%2A&"), std::string::npos);
  EXPECT_EQ(logs.count("slack: DM failed"), 1u);
  EXPECT_NE(logs.all().find("chat.postMessage: channel_not_found"), std::string::npos);
  api.route("POST", "/api/chat.postMessage", [](const StubRequest&) { return StubReply::json(200, R"({"ok":true})"); });
  notify("completed", "t", std::nullopt);
  EXPECT_EQ(opens(), 2u);
  EXPECT_NE(posted_texts()[2].find("finished%20on"), std::string::npos);

  // Saving the settings again forgets the channel even for the same user.
  configure();
  notify();
  EXPECT_EQ(opens(), 3u);
  EXPECT_EQ(logs.all().find(kToken), std::string::npos);
}

TEST_F(SlackTest, WithoutSettingsNothingIsSent) {
  notify();
  EXPECT_TRUE(api.requests().empty());
  EXPECT_TRUE(logs.lines.empty()) << logs.all();
  auto r = test_dm();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "Slack DMs aren't set up on this machine.");
}

TEST_F(SlackTest, TwentyAttemptsInTenMinutes) {
  configure();
  for (int i = 0; i < 19; ++i) notify();
  clock += std::chrono::seconds(300);
  EXPECT_TRUE(test_dm().ok());  // the 20th
  notify();                     // the 21st is dropped
  EXPECT_EQ(posted_texts().size(), 20u);
  EXPECT_EQ(logs.count("slack: DM dropped, over 20 in 10 min"), 1u);
  auto refused = test_dm();
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(), "Too many DMs from this machine; try again later.");
  // The 19 first attempts age out 600 s after they were taken.
  clock += std::chrono::seconds(299);
  notify();
  EXPECT_EQ(posted_texts().size(), 20u);
  clock += std::chrono::seconds(1);
  notify();
  EXPECT_EQ(posted_texts().size(), 21u);
  EXPECT_EQ(posted_texts().back().find("Test%20from"), std::string::npos);
}

TEST_F(SlackTest, ApiFailuresAreShortTexts) {
  configure("");
  struct Case {
    StubReply reply;
    std::string error;
  };
  const Case cases[] = {
      {StubReply::json(429, R"({"ok":false,"error":"ratelimited"})"), "conversations.open: rate limited by Slack"},
      {StubReply{500, {{"Content-Type", "text/html"}}, "<html>down</html>", {}},
       "conversations.open: HTTP 500 Internal Server Error and no reply"},
      {StubReply::json(200, R"({"ok":false})"), "conversations.open: unknown_error"},
      {StubReply::json(200, R"({"ok":false,"error":"invalid_auth"})"), "conversations.open: invalid_auth"},
      {StubReply::json(200, R"({"ok":true})"), "conversations.open: no channel"},
      {StubReply::json(200, R"({"ok":true,"channel":{"id":7}})"), "conversations.open: no channel"},
  };
  for (const auto& c : cases) {
    api.route("POST", "/api/conversations.open", [c](const StubRequest&) { return c.reply; });
    auto r = test_dm();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), c.error);
  }
  EXPECT_EQ(logs.count("slack: test DM failed"), std::size(cases));
  // A test DM with no saved name shows the host's; the text has no fallback.
  api.route("POST", "/api/conversations.open",
            [](const StubRequest&) { return StubReply::json(200, R"({"ok":true,"channel":{"id":"D1"}})"); });
  ASSERT_TRUE(test_dm().ok());
  EXPECT_NE(posted_texts().back().find("text=Test%20from%20Quillory%3A%20chats%20on%20%2A"), std::string::npos);
  EXPECT_EQ(logs.all().find(kToken), std::string::npos);
}

TEST_F(SlackTest, UnreachableAndSlowSlack) {
  configure();
  qz::testing::StubGate never;
  api.route("POST", "/api/conversations.open", [&](const StubRequest&) {
    return StubReply{200, {}, {}, [&](qz::testing::StubStream& s) {
                       s.write("{\"ok\":");
                       never.wait(std::chrono::seconds(30));
                     }};
  });
  Options o;
  o.config_path = dir.path() / "data" / "slack.json";
  o.api_base = api.origin() + "/api/";
  o.timeout = std::chrono::milliseconds(200);
  slack = std::make_shared<Slack>(o);
  auto r = test_dm();
  never.open();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "conversations.open: timed out");

  int port = 0;
  {
    HttpStub closed;
    port = closed.port();
  }
  o.api_base = "http://127.0.0.1:" + std::to_string(port) + "/api/";
  slack = std::make_shared<Slack>(o);
  r = test_dm();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "conversations.open: can't reach Slack");
}

TEST_F(SlackTest, ClearRemovesTheFileAndTurnsDmsOff) {
  configure();
  ASSERT_TRUE(slack->clear().ok());
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "data" / "slack.json"));
  EXPECT_FALSE(slack->load());
  ASSERT_TRUE(slack->clear().ok());
  notify();
  EXPECT_TRUE(api.requests().empty());
}

TEST(SlackText, EscapeBoldAndForms) {
  EXPECT_EQ(escape("a & <b> > c"), "a &amp; &lt;b&gt; &gt; c");
  EXPECT_EQ(bold(" *hi* & you "), "*hi &amp; you*");
  EXPECT_EQ(bold("** * "), "**");
  EXPECT_EQ(form_encode({{"a b", "x+y~._-"}, {"é", ""}}), "a%20b=x%2By~._-&%C3%A9=");
  EXPECT_EQ(push::host_label_of("mini.local.local"), "mini");
  EXPECT_EQ(push::host_label_of("box.local"), "box");
  EXPECT_EQ(push::host_label_of("local"), "local");
  EXPECT_EQ(push::host_label_of("a\xff"), "a\xef\xbf\xbd");
}

}  // namespace
}  // namespace qz::slack
