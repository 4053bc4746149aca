// OpenCode Go account usage: which of OpenCode's stored keys is used, and the usage endpoint's answers, from
// a stand-in on 127.0.0.1 that checks what it receives.

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "adapters/agents/opencode/account_usage.hpp"
#include "adapters/agents/opencode/agent_row.hpp"
#include "common/http_stub.hpp"
#include "common/temp_dir.hpp"
#include "support/json/json.hpp"
#include "support/rt/rt.hpp"

namespace qz::adapters::agents::opencode::usage {
namespace {

using namespace std::chrono_literals;
using protocol::events::UsageInfo;
using qz::testing::HttpStub;
using qz::testing::ScopedEnv;
using qz::testing::StubReply;
using qz::testing::StubRequest;
using qz::testing::TempDir;

// A daemon environment whose OpenCode store is a fresh auth.json under XDG_DATA_HOME.
struct CleanEnv {
  TempDir dir;
  ScopedEnv home{"HOME", (dir / "home").c_str()};
  ScopedEnv data{"XDG_DATA_HOME", (dir / "data").c_str()};
  ScopedEnv content{"OPENCODE_AUTH_CONTENT", nullptr};
  std::filesystem::path auth() const { return dir / "data/opencode/auth.json"; }
  void store(const std::string& json) const {
    std::filesystem::create_directories(auth().parent_path());
    qz::testing::write_file(auth(), json);
  }
};

std::optional<std::string> key_of(const std::string& store) { return credential_from_auth(json::parse(store).value()); }

TEST(OpencodeGoKey, TheGoEntryFirstThenOpencodeAndOnlyUsableOnes) {
  struct Case {
    const char* store;
    std::optional<std::string> key;
  };
  const std::vector<Case> cases{
      {R"({"opencode-go":{"type":"api","key":"go"},"opencode":{"type":"api","key":"oc"}})", "go"},
      {R"({"opencode-go":{"type":"oauth","key":"go"},"opencode":{"type":"api","key":" oc "}})", " oc "},
      {R"({"opencode-go":{"type":"api","key":"   "},"opencode":{"type":"api","key":"oc"}})", "oc"},
      {R"({"opencode-go":"go","opencode":{"type":"api","key":7}})", std::nullopt},
      {R"({"anthropic":{"type":"api","key":"sk-ant"}})", std::nullopt},
      {R"([])", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(key_of(c.store), c.key) << c.store;
}

TEST(OpencodeGoKey, TheEnvironmentsStoreOutranksTheFileAndIsNeverMixedWithIt) {
  CleanEnv env;
  EXPECT_EQ(find_credential().value(), std::nullopt);  // no file at all
  env.store(R"({"opencode":{"type":"api","key":"from-file"}})");
  EXPECT_EQ(find_credential().value(), "from-file");
  {
    ScopedEnv set("OPENCODE_AUTH_CONTENT", R"({"openai":{"type":"api","key":"sk"}})");
    EXPECT_EQ(find_credential().value(), std::nullopt);  // set and not empty: the file is not read
  }
  {
    ScopedEnv set("OPENCODE_AUTH_CONTENT", "");
    EXPECT_EQ(find_credential().value(), "from-file");
  }
  {
    ScopedEnv set("OPENCODE_AUTH_CONTENT", "{not json");
    auto bad = find_credential();
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error().to_string().rfind("OPENCODE_AUTH_CONTENT is not JSON: ", 0), 0u) << bad.error().to_string();
  }
  env.store("[1,");
  auto bad = find_credential();
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().to_string().rfind(env.auth().string() + " is not JSON: ", 0), 0u) << bad.error().to_string();
  // Without XDG_DATA_HOME the store is under the home folder.
  ScopedEnv no_data("XDG_DATA_HOME", nullptr);
  std::filesystem::create_directories(env.dir / "home/.local/share/opencode");
  qz::testing::write_file(env.dir / "home/.local/share/opencode/auth.json",
                          R"({"opencode-go":{"type":"api","key":"home"}})");
  EXPECT_EQ(find_credential().value(), "home");
}

class OpencodeGoUsage : public ::testing::Test {
 protected:
  setup::AccountUsage ask(std::chrono::milliseconds timeout = 10s) {
    return rt::block_on(runtime,
                        account_usage_with({.origin = stub.origin(), .timeout = timeout, .allow_plain_http = true}));
  }
  static std::string text(const setup::AccountUsage& u) {
    auto* t = std::get_if<std::string>(&u);
    return t ? *t : std::string("<usage info>");
  }

  rt::Runtime runtime{rt::RuntimeOptions{.workers = 2}};
  CleanEnv env;
  HttpStub stub;
};

constexpr std::uint64_t kNewYear2025 = 1735689600000;  // 2025-01-01T00:00:00Z

TEST_F(OpencodeGoUsage, EndpointAnswers) {
  env.store(R"({"opencode-go":{"type":"api","key":"go-key-1"}})");
  const std::string prefix = "OpenCode Go couldn't report its account: ";
  struct Case {
    const char* name;
    int status;
    std::string body;
    std::optional<UsageInfo> info;  // else the text
    std::string text;
  };
  UsageInfo all;
  all.session_used_pct = 7;
  all.session_resets_at_ms = kNewYear2025 + 500;
  all.weekly_used_pct = 12.5;
  all.weekly_resets_at_ms = kNewYear2025;
  all.monthly_used_pct = 90;
  UsageInfo weekly;
  weekly.weekly_used_pct = 12.5;
  weekly.weekly_resets_at_ms = kNewYear2025;
  const std::vector<Case> cases{
      {"three windows", 200,
       R"({"usage":{"rolling":{"percent":7,"resetsAt":"2025-01-01T00:00:00.5Z"},)"
       R"("weekly":{"percent":12.5,"resetsAt":"2025-01-01T02:00:00+02:00"},"monthly":{"percent":90,"resetsAt":5}},"plan":"go"})",
       all, ""},
      {"weekly only", 200, R"({"usage":{"weekly":{"percent":12.5,"resetsAt":"2025-01-01T00:00:00Z"},"rolling":"x"}})",
       weekly, ""},
      {"empty usage", 200, R"({"usage":{}})", std::nullopt, "OpenCode Go answered without any account windows."},
      {"no percent", 200, R"({"usage":{"rolling":{"resetsAt":"2025-01-01T00:00:00Z"},"weekly":{"percent":"5"}}})",
       std::nullopt, "OpenCode Go answered without any account windows."},
      {"401", 401, "{}", std::nullopt, prefix + "OpenCode rejected its native API key (HTTP 401)"},
      {"403", 403, "{}", std::nullopt, prefix + "this API key has no OpenCode Go subscription (HTTP 403)"},
      {"429", 429, "{}", std::nullopt, prefix + "the OpenCode Go usage endpoint answered HTTP 429"},
      {"not json", 200, "<html>", std::nullopt, prefix + "decoding the OpenCode Go usage answer: "},
  };
  std::size_t asked = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    stub.route("GET", "/", [&](const StubRequest&) { return StubReply::json(c.status, c.body); });
    auto got = ask();
    if (c.info) {
      ASSERT_TRUE(std::holds_alternative<UsageInfo>(got)) << text(got);
      EXPECT_EQ(std::get<UsageInfo>(got), *c.info);
    } else {
      EXPECT_EQ(text(got).rfind(c.text, 0), 0u) << text(got);
      if (std::string(c.name) != "not json") { EXPECT_EQ(text(got), c.text); }
    }
    EXPECT_EQ(text(got).find("go-key-1"), std::string::npos);
    auto reqs = stub.requests();
    ASSERT_EQ(reqs.size(), ++asked);
    EXPECT_EQ(reqs.back().method, "GET");
    EXPECT_EQ(reqs.back().target, "/zen/go/v1/usage");
    EXPECT_EQ(reqs.back().header("authorization"), "Bearer go-key-1");
    EXPECT_EQ(reqs.back().header("accept"), "application/json");
  }
}

TEST_F(OpencodeGoUsage, NoKeyAnUnreadableStoreAndASilentEndpointAskNothingOrEndInTime) {
  EXPECT_EQ(text(ask()), "OpenCode's native provider key isn't configured; connect OpenCode Go first.");
  env.store(R"({"opencode":{"type":"api","key":"   "}})");
  EXPECT_EQ(text(ask()), "OpenCode's native provider key isn't configured; connect OpenCode Go first.");
  env.store("{");
  EXPECT_EQ(text(ask()).rfind("OpenCode's login couldn't be read: " + env.auth().string() + " is not JSON: ", 0), 0u)
      << text(ask());
  EXPECT_TRUE(stub.requests().empty());

  env.store(R"({"opencode":{"type":"api","key":"oc"}})");
  auto never = std::make_shared<qz::testing::StubGate>();
  stub.route("GET", "/", [never](const StubRequest&) {
    never->wait(5s);
    return StubReply::json(200, R"({"usage":{"rolling":{"percent":1}}})");
  });
  EXPECT_EQ(text(ask(150ms)),
            "OpenCode Go couldn't report its account: reaching " + stub.origin() + "/zen/go/v1/usage: timed out");
  never->open();
}

// The key never travels in the clear, nor to another origin, nor with headers of its own.
TEST_F(OpencodeGoUsage, TheKeyGoesOverHttpsToTheEndpointAlone) {
  env.store(R"({"opencode":{"type":"api","key":"oc"}})");
  EXPECT_EQ(Endpoint{}.origin.rfind("https://", 0), 0u);
  auto plain = rt::block_on(runtime, account_usage_with({.origin = stub.origin(), .timeout = 10s}));
  EXPECT_EQ(text(plain).rfind("OpenCode Go couldn't report its account: reaching " + stub.origin(), 0), 0u)
      << text(plain);

  HttpStub elsewhere;
  stub.route("GET", "/", [&](const StubRequest&) {
    return StubReply{302, {{"Location", elsewhere.origin() + "/zen/go/v1/usage"}}, "", {}};
  });
  EXPECT_EQ(text(ask()), "OpenCode Go couldn't report its account: the OpenCode Go usage endpoint answered HTTP 302");
  EXPECT_TRUE(elsewhere.requests().empty());

  env.store(R"({"opencode":{"type":"api","key":"oc\r\nX-Injected: 1"}})");
  auto injected = ask();
  EXPECT_EQ(text(injected).rfind("OpenCode Go couldn't report its account: ", 0), 0u) << text(injected);
  for (const auto& r : stub.requests()) EXPECT_EQ(r.header("x-injected"), "");
}

TEST(OpencodeGoUsageRow, OpenCodesRowReadsItsAccountUsage) { EXPECT_EQ(DEF.usage, &account_usage); }

}  // namespace
}  // namespace qz::adapters::agents::opencode::usage
