/*
 * Pins the exact text, file modes and failures of two settings stores that keep JSON in a data
 * directory: free functions for p2p.json, and a ConfigFile object that adds a memory cache over
 * slack.json. The p2p tests follow a Setting through save_setting to the file and back through
 * load_setting. The slack test keeps one ConfigFile throughout, so its steps depend on order: once
 * a config is cached, a file changed by hand is seen only after clear(), which also deletes the
 * file.
 */
#include <cstdlib>
#include <gtest/gtest.h>

#include "common/temp_dir.hpp"
#include "core/settings/p2p_setting.hpp"
#include "core/settings/slack_config.hpp"
#include "support/log.hpp"

namespace {

using qz::testing::file_mode;
using qz::testing::read_file;
using qz::testing::TempDir;
using qz::testing::write_file;

TEST(P2pSetting, RelayStorageAndExactFiles) {
  TempDir dir;
  qz::core::settings::p2p::Setting s;
  ASSERT_TRUE(qz::core::settings::p2p::save_setting(dir.path(), s).ok());
  // Unset relay fields are left out rather than written as null, and the text ends in a newline;
  // slack.json does the opposite on both counts.
  EXPECT_EQ(read_file(dir / "p2p.json"), "{\n  \"enabled\": false\n}\n");
  EXPECT_EQ(file_mode(dir / "p2p.json"), 0600u);

  s.enabled = true;
  s.set_relays({"https://r1.example"});
  EXPECT_EQ(s.relay_url, "https://r1.example");
  EXPECT_TRUE(s.relay_urls.empty());
  ASSERT_TRUE(qz::core::settings::p2p::save_setting(dir.path(), s).ok());
  EXPECT_EQ(read_file(dir / "p2p.json"), "{\n  \"enabled\": true,\n  \"relay_url\": \"https://r1.example\"\n}\n");

  // With several relays relay_url repeats the first and relay_urls holds the whole list. relays()
  // must still return three entries here, not four with the first one doubled.
  s.set_relays({"https://a", "https://b", "https://c"});
  ASSERT_TRUE(qz::core::settings::p2p::save_setting(dir.path(), s).ok());
  EXPECT_EQ(read_file(dir / "p2p.json"),
            "{\n  \"enabled\": true,\n  \"relay_url\": \"https://a\",\n  \"relay_urls\": [\n    \"https://a\",\n"
            "    \"https://b\",\n    \"https://c\"\n  ]\n}\n");
  auto back = qz::core::settings::p2p::load_setting(dir.path());
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, s);
  EXPECT_EQ(back->relays(), (std::vector<std::string>{"https://a", "https://b", "https://c"}));

  s.set_relays({});
  EXPECT_FALSE(s.relay_url);
  EXPECT_TRUE(s.relays().empty());
  qz::core::settings::p2p::Setting only_url;
  only_url.relay_url = "https://x";
  EXPECT_EQ(only_url.relays(), std::vector<std::string>{"https://x"});
}

TEST(P2pSetting, LoadingMissingEmptyAndBroken) {
  TempDir dir;
  auto missing = qz::core::settings::p2p::load_setting(dir.path());
  ASSERT_TRUE(missing.ok());
  EXPECT_EQ(*missing, qz::core::settings::p2p::Setting{});
  write_file(dir / "p2p.json", "{}");
  EXPECT_EQ(*qz::core::settings::p2p::load_setting(dir.path()), qz::core::settings::p2p::Setting{});
  // The array form fills fields by position, so true lands in enabled, and the absent relay fields
  // keep their defaults.
  write_file(dir / "p2p.json", "[true]");
  EXPECT_TRUE(qz::core::settings::p2p::load_setting(dir.path())->enabled);
  write_file(dir / "p2p.json", "{\"enabled\": 1}");
  auto bad = qz::core::settings::p2p::load_setting(dir.path());
  ASSERT_FALSE(bad.ok());
  // A search with rfind from position 0 can match only at the start, so this checks the prefix and
  // leaves the parser's own wording open.
  EXPECT_EQ(bad.error().to_string().rfind("parsing " + (dir / "p2p.json").native() + ": ", 0), 0u);
  std::filesystem::remove(dir / "p2p.json");
  std::filesystem::create_directory(dir / "p2p.json");  // present but not readable as a file
  // A path that exists but cannot be read must be an error. Handling it like a missing file would
  // return defaults and hide the problem.
  auto unreadable = qz::core::settings::p2p::load_setting(dir.path());
  ASSERT_FALSE(unreadable.ok());
  // A plain file stands where a parent directory is needed, so the save fails before it can write
  // anything.
  write_file(dir / "blocker", "");
  auto blocked = qz::core::settings::p2p::save_setting(dir / "blocker" / "d", {});
  ASSERT_FALSE(blocked.ok());
  EXPECT_EQ(blocked.error().to_string().rfind("creating data dir ", 0), 0u);
}

TEST(SlackConfig, SaveLoadCacheAndClear) {
  TempDir dir;
  // Declared before the sink, whose callback holds a reference to it, so it is destroyed after the
  // sink.
  std::vector<std::string> lines;
  qz::log::ScopedTestSink sink("info", [&](std::string_view l) { lines.emplace_back(l); });
  qz::core::settings::slack::ConfigFile file(dir / "data");
  EXPECT_EQ(file.path(), dir / "data" / "slack.json");
  ASSERT_TRUE(file.clear().ok());  // nothing there: no failure
  EXPECT_FALSE(file.load());

  qz::core::settings::slack::Config c{"xoxb-1-abc", "U123", "acme", std::nullopt, 1700000000000};
  ASSERT_TRUE(file.save(c).ok());
  EXPECT_EQ(read_file(dir / "data" / "slack.json"),
            "{\n  \"bot_token\": \"xoxb-1-abc\",\n  \"user_id\": \"U123\",\n  \"team\": \"acme\",\n"
            "  \"machine\": null,\n  \"set_at_ms\": 1700000000000\n}");
  EXPECT_EQ(file_mode(dir / "data" / "slack.json"), 0600u);
  EXPECT_EQ(file.load(), c);

  // Cached: a changed file is not read again until the cache is cleared.
  write_file(dir / "data" / "slack.json", "{\"bot_token\":\"t\",\"user_id\":\"u\",\"set_at_ms\":1}");
  EXPECT_EQ(file.load(), c);
  ASSERT_TRUE(file.clear().ok());
  EXPECT_FALSE(std::filesystem::exists(dir / "data" / "slack.json"));

  // Without team the file is unreadable: a warning, and no Slack messages.
  write_file(dir / "data" / "slack.json", "{\"bot_token\":\"t\",\"user_id\":\"u\",\"set_at_ms\":1}");
  EXPECT_FALSE(file.load());
  EXPECT_EQ(read_file(dir / "data" / "slack.json"), "{\"bot_token\":\"t\",\"user_id\":\"u\",\"set_at_ms\":1}");
  // The count covers everything since the sink was made, so the earlier saves, clears and loads,
  // even the load of a missing file, logged nothing to it.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("slack: unreadable config, DMs off"), std::string::npos);
  EXPECT_NE(lines[0].find("team"), std::string::npos);
  // The token is searched for with its quotes, since a bare t also occurs in the word team.
  EXPECT_EQ(lines[0].find("\"t\""), std::string::npos);
  // A token in a slot that wants a number is not quoted into the log.
  ASSERT_TRUE(file.clear().ok());
  write_file(dir / "data" / "slack.json",
             "{\"bot_token\":\"t\",\"user_id\":\"u\",\"team\":\"x\",\"set_at_ms\":\"xoxb-9-secret\"}");
  EXPECT_FALSE(file.load());
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1].find("xoxb-9-secret"), std::string::npos) << lines[1];
  EXPECT_NE(lines[1].find("line 1 column"), std::string::npos) << lines[1];

  ASSERT_TRUE(file.clear().ok());
  // Unlike team, machine may be absent and then reads as unset; the unknown key is ignored.
  write_file(dir / "data" / "slack.json",
             "{\"bot_token\":\"t\",\"user_id\":\"u\",\"team\":\"x\",\"set_at_ms\":1,\"more\":2}");
  auto no_machine = file.load();
  ASSERT_TRUE(no_machine);
  EXPECT_FALSE(no_machine->machine);

  // The array form needs all five elements.
  ASSERT_TRUE(file.clear().ok());
  write_file(dir / "data" / "slack.json", "[\"t\",\"u\",\"x\",null,5]");
  EXPECT_TRUE(file.load());
  ASSERT_TRUE(file.clear().ok());
  write_file(dir / "data" / "slack.json", "[\"t\",\"u\",\"x\"]");
  EXPECT_FALSE(file.load());
  ASSERT_TRUE(file.clear().ok());
}

}  // namespace
