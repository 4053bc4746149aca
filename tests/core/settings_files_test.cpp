// account.json, the skill store's files, the harness accounts files, model-catalogs.json and
// update-status.json: exact text and mode, reading back, and each fall-back or failure.

#include <unistd.h>

#include <gtest/gtest.h>

#include "common/log_capture.hpp"
#include "common/temp_dir.hpp"
#include "core/settings/account_file.hpp"
#include "core/settings/harness_accounts.hpp"
#include "core/settings/model_catalogs.hpp"
#include "core/settings/skill_store_files.hpp"
#include "core/settings/update_status.hpp"
#include "support/json/json.hpp"
#include "support/log.hpp"

namespace {

namespace fs = std::filesystem;
using qz::testing::file_mode;
using qz::testing::LogCapture;
using qz::testing::read_file;
using qz::testing::TempDir;
using qz::testing::write_file;

// Names in `dir` that begin with `prefix`.
std::vector<std::string> names_starting(const fs::path& dir, std::string_view prefix) {
  // A match needs rfind to return 0. Starting the search at position 0 allows a match at the very
  // beginning and nowhere else.
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir))
    if (e.path().filename().native().rfind(prefix, 0) == 0) out.push_back(e.path().filename());
  return out;
}

TEST(AccountFile, SaveLoadRemove) {
  namespace ac = qz::core::settings::account;
  TempDir dir;
  const auto data = dir / "data";
  // A file that does not exist is no failure: the result is ok and holds no account, which callers
  // must tell apart from an error.
  auto none = ac::load_file(data);
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(*none);

  qz::protocol::account::AccountFile file{
      "https://quillory.example", {{"u-1", "Ann", "ann@example.com"}, {"u-2", "", ""}}, 17};
  ASSERT_TRUE(ac::save_file(data, file).ok());
  // The text is compared byte for byte, including the two-space indent, the member order and the
  // final newline. Empty names are written as "" and not left out.
  EXPECT_EQ(read_file(data / "account.json"),
            "{\n  \"site_origin\": \"https://quillory.example\",\n  \"users\": [\n    {\n      \"id\": \"u-1\",\n"
            "      \"name\": \"Ann\",\n      \"email\": \"ann@example.com\"\n    },\n    {\n      \"id\": \"u-2\",\n"
            "      \"name\": \"\",\n      \"email\": \"\"\n    }\n  ],\n  \"linked_at_ms\": 17\n}\n");
  EXPECT_EQ(file_mode(data / "account.json"), 0600u);
  EXPECT_EQ(file_mode(data), 0700u);
  // The first star unwraps the result and the second the optional inside it.
  EXPECT_EQ(**ac::load_file(data), file);

  // The user lacks name and email, yet the complaint is about linked_at_ms, reported at column 40
  // where the outer object closes. So those two members may be missing, while the time may not.
  write_file(data / "account.json", R"({"site_origin":"o","users":[{"id":"u"}]})");
  auto broken = ac::load_file(data);
  ASSERT_FALSE(broken.ok());
  EXPECT_EQ(broken.error().to_string(),
            "parsing " + (data / "account.json").native() + ": missing field `linked_at_ms` at line 1 column 40");
  fs::remove(data / "account.json");
  // A folder under the file's name exists but cannot be read as a file. That gives a "reading"
  // error, distinct from the "parsing" one above and from the absent file.
  fs::create_directory(data / "account.json");
  auto unreadable = ac::load_file(data);
  ASSERT_FALSE(unreadable.ok());
  EXPECT_EQ(unreadable.error().to_string().rfind("reading " + (data / "account.json").native() + ": ", 0), 0u);
  fs::remove(data / "account.json");

  // Removing is idempotent, so unlinking an account twice is not an error.
  ASSERT_TRUE(ac::remove_file(data).ok());  // already gone
  ASSERT_TRUE(ac::save_file(data, file).ok());
  ASSERT_TRUE(ac::remove_file(data).ok());
  EXPECT_FALSE(fs::exists(data / "account.json"));
}

TEST(SkillStoreFiles, ManifestAndMcpEntries) {
  namespace ss = qz::core::settings::skill_store;
  TempDir dir;
  const auto store = dir / "skills";
  // Both manifests start out as empty values when the store folder does not exist.
  EXPECT_EQ(*ss::load(store), ss::Manifest{});
  EXPECT_EQ(*ss::mcp_load(store), ss::McpManifest{});

  ss::Manifest m;
  m.skills["lint"] = {std::string(64, 'a'), 5, std::nullopt, "", 2, 30};
  ASSERT_TRUE(ss::save(store, m).ok());
  // Unlike account.json, this text has no newline after the last brace.
  EXPECT_EQ(read_file(store / "manifest.json"),
            "{\n  \"skills\": {\n    \"lint\": {\n      \"hash\": \"" + std::string(64, 'a') +
                "\",\n      \"updated_at\": 5,\n      \"source\": null,\n      \"description\": \"\",\n"
                "      \"files\": 2,\n      \"bytes\": 30\n    }\n  },\n  \"removed\": {}\n}");
  EXPECT_EQ(*ss::load(store), m);
  EXPECT_FALSE(fs::exists(store / "manifest.json.tmp"));

  // When a skill name is repeated the later entry wins, so "a" ends up with hash g and time 2. The
  // unknown member x is ignored, and the absent source, description, files and bytes fall back to
  // null, "", 0 and 0.
  write_file(store / "manifest.json",
             R"({"skills":{"a":{"hash":"h","updated_at":1},"a":{"hash":"g","updated_at":2}},"x":1})");
  auto later = ss::load(store);
  ASSERT_TRUE(later.ok());
  EXPECT_EQ(later->skills.at("a"), (ss::Entry{"g", 2, std::nullopt, "", 0, 0}));
  write_file(store / "manifest.json", "{}");
  EXPECT_EQ(*ss::load(store), ss::Manifest{});

  const std::string path = (store / "manifest.json").native();
  // The column is the place where the parser gives up. A missing member is noticed at the closing
  // brace of its object (27), a bad number at its last character (18 and 19), and a repeated
  // member at the end of its second name (21). Repeating a member of the manifest itself is an
  // error, unlike repeating a skill name inside the map.
  struct Bad {
    std::string text;
    std::string reason;
  } bad[] = {
      {"  ", "EOF while parsing a value at line 1 column 2"},
      {R"({"skills":{"a":{"hash":"h"}}})", "missing field `updated_at` at line 1 column 27"},
      {R"({"removed":{"a":-1}})", "invalid value: integer `-1`, expected u64 at line 1 column 18"},
      {R"({"removed":{"a":1.5}})", "invalid type: floating point `1.5`, expected u64 at line 1 column 19"},
      {R"({"skills":{},"skills":{}})", "duplicate field `skills` at line 1 column 21"},
  };
  for (const auto& b : bad) {
    write_file(store / "manifest.json", b.text);
    // Falling back to an empty manifest here would let the next save wipe the user's skills, so
    // loading reports an error that names the file.
    auto r = ss::load(store);
    ASSERT_FALSE(r.ok()) << b.text;
    EXPECT_EQ(r.error().kind(), qz::ErrorKind::other);
    EXPECT_EQ(r.error().to_string(), path + " is not valid JSON (" + b.reason + "); fix or remove it on the machine");
    EXPECT_EQ(read_file(store / "manifest.json"), b.text);  // never replaced by an empty store
  }
  fs::remove(store / "manifest.json");
  fs::create_directory(store / "manifest.json");
  auto unreadable = ss::load(store);
  ASSERT_FALSE(unreadable.ok());
  EXPECT_EQ(unreadable.error().to_string().rfind(path + ": ", 0), 0u);

  ss::McpManifest mcp;
  // The agents are given as goose, codex but saved as codex, goose: they live in a sorted set, so
  // the file's text does not depend on insertion order.
  mcp.servers["gh"] = {
      qz::protocol::skills::McpServer{qz::protocol::skills::McpTransport::stdio, "gh-mcp", {}, {}, std::nullopt, {}},
      3,
      {"goose", "codex"},
      {}};
  mcp.removed["old"] = 9;
  ASSERT_TRUE(ss::mcp_save(store, mcp).ok());
  EXPECT_EQ(
      read_file(store / "mcp.json"),
      "{\n  \"servers\": {\n    \"gh\": {\n      \"server\": {\n        \"transport\": \"stdio\",\n"
      "        \"command\": \"gh-mcp\",\n        \"args\": [],\n        \"env\": {},\n        \"url\": null,\n"
      "        \"headers\": {}\n      },\n      \"updated_at\": 3,\n      \"agents\": [\n        \"codex\",\n"
      "        \"goose\"\n      ],\n      \"written\": []\n    }\n  },\n  \"removed\": {\n    \"old\": 9\n  }\n}");
  EXPECT_EQ(file_mode(store / "mcp.json"), 0600u);
  EXPECT_EQ(*ss::mcp_load(store), mcp);
  // Listing an agent twice collapses to one, and a missing written list reads as empty.
  write_file(store / "mcp.json",
             R"({"servers":{"s":{"server":{"transport":"http","url":"u"},"updated_at":1,"agents":["a","a"]}}})");
  auto entry = ss::mcp_load(store)->servers.at("s");
  EXPECT_EQ(entry.agents, (std::set<std::string>{"a"}));
  EXPECT_TRUE(entry.written.empty());

  // A plain file stands where a parent folder is needed, so the store folder cannot be created.
  // The error therefore begins with the folder's path and not with that of the manifest.
  write_file(dir / "blocker", "");
  auto blocked = ss::save(dir / "blocker" / "skills", m);
  ASSERT_FALSE(blocked.ok());
  EXPECT_EQ(blocked.error().to_string().rfind((dir / "blocker" / "skills").native() + ": ", 0), 0u);
}

TEST(HarnessAccounts, ReadWriteAndFailures) {
  namespace ha = qz::core::settings::harness_accounts;
  TempDir dir;
  const auto data = dir / "data";
  // No file reads as an empty store, not as an error.
  auto empty = ha::read_accounts(data, "claude");
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(*empty, qz::protocol::harness_auth::AccountStore{});

  qz::protocol::harness_auth::AccountStore store;
  store.accounts.push_back({"a-1234abcd", "Work", "api_key", "sk-secret"});
  ASSERT_TRUE(ha::write_accounts(data, "claude", store).ok());
  const auto file = data / "harness-env" / "claude.accounts.json";
  EXPECT_EQ(
      read_file(file),
      "{\n  \"default\": null,\n  \"accounts\": [\n    {\n      \"id\": \"a-1234abcd\",\n      \"name\": \"Work\",\n"
      "      \"method\": \"api_key\",\n      \"secret\": \"sk-secret\"\n    }\n  ]\n}\n");
  EXPECT_EQ(file_mode(file), 0600u);
  EXPECT_EQ(file_mode(data / "harness-env"), 0700u);
  EXPECT_EQ(*ha::read_accounts(data, "claude"), store);
  // Temporary files are made beside the target with names that begin with a dot, so an empty list
  // shows that the finished write cleaned up after itself.
  EXPECT_TRUE(names_starting(data / "harness-env", ".").empty());

  // An existing folder with a wider mode is made private.
  ::chmod((data / "harness-env").c_str(), 0755);
  ASSERT_TRUE(ha::write_accounts(data, "claude", store).ok());
  EXPECT_EQ(file_mode(data / "harness-env"), 0700u);

  // The accounts list may be missing; only the default is checked here.
  write_file(file, R"({"default":"login"})");
  EXPECT_EQ(ha::read_accounts(data, "claude")->default_, "login");
  // The account object closes at column 47, where the absent secret is noticed. One incomplete
  // account makes the whole read fail instead of being dropped.
  write_file(file, R"({"accounts":[{"id":"a","name":"n","method":"m"}]})");
  auto missing = ha::read_accounts(data, "claude");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().kind(), qz::ErrorKind::other);
  EXPECT_EQ(missing.error().to_string(),
            file.native() + " is not readable: missing field `secret` at line 1 column 47");
  // A wrong type in the secret's place must be reported without quoting the value, since error
  // texts can end up in logs or on screen.
  write_file(file, R"({"accounts":[{"id":"a","name":"n","method":"m","secret":["sk-pasted-secret"]}]})");
  auto quoted = ha::read_accounts(data, "claude");
  ASSERT_FALSE(quoted.ok());
  EXPECT_EQ(quoted.error().to_string().find("sk-pasted-secret"), std::string::npos);
  // Bytes that are not UTF-8 count as a failed read ("could not read"), whereas text that does not
  // fit the format gives "is not readable".
  write_file(file, "{\"default\":\"\xff\"}");
  EXPECT_EQ(ha::read_accounts(data, "claude").error().to_string().rfind("could not read " + file.native() + ": ", 0),
            0u);
  fs::remove(file);
  // This folder stays in place for the write test below too, where a file cannot be renamed over
  // it.
  fs::create_directory(file);
  auto dir_in_place = ha::read_accounts(data, "claude");
  ASSERT_FALSE(dir_in_place.ok());
  EXPECT_EQ(dir_in_place.error().to_string().rfind("could not read " + file.native() + ": ", 0), 0u);

  // A failed write leaves no temporary file behind.
  auto failed = ha::write_accounts(data, "claude", store);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().to_string().rfind("could not write " + file.native() + ": ", 0), 0u);
  EXPECT_TRUE(names_starting(data / "harness-env", ".claude.accounts.json.qz-tmp-").empty());
  // The temporary file needs a folder to live in, so a bare file name is refused with its own
  // message.
  EXPECT_EQ(ha::write_atomic_private("name-only", "x", false).error().to_string(), "name-only has no parent directory");
}

TEST(ModelCatalogs, LoadNormaliseAndSave) {
  namespace mc = qz::core::settings::model_catalogs;
  // The harness families' catalog names, as the daemon passes them down.
  const mc::CatalogName catalog_name = [](std::string_view text) -> std::optional<std::string> {
    if (text == "claude" || text == "claude_code") return "claude";
    if (text == "codex" || text == "opencode" || text == "acp") return std::string(text);
    return std::nullopt;
  };
  TempDir dir;
  LogCapture logs;
  EXPECT_TRUE(mc::load(dir.path(), catalog_name).empty());
  // Saving an empty table still writes a file, holding an empty list.
  mc::save(dir.path(), {});
  EXPECT_EQ(read_file(dir / "model-catalogs.json"), "[]");

  // The first and last entries both become claude with no agent and workspace /w, so they share a
  // key. The second spells its name with a hyphen, which the function above does not know, so it
  // is dropped. That leaves two of the four.
  write_file(
      dir / "model-catalogs.json",
      R"([{"wire":"claude_code","agent":null,"workspace":"/w","catalog":{"models":[{"value":"opus"}]},"probed_at_ms":1},)"
      R"({"wire":"claude-code","workspace":"/w","catalog":{},"probed_at_ms":2},)"
      R"({"wire":"acp","agent":"goose","workspace":"/w","catalog":{"default_model":null},"probed_at_ms":3},)"
      R"({"wire":"claude","workspace":"/w","catalog":{"models":[]},"probed_at_ms":4,"extra":true}])");
  auto table = mc::load(dir.path(), catalog_name);
  ASSERT_EQ(table.size(), 2u);
  // The replacement takes the first entry's position, so the table keeps its order with claude
  // before acp.
  EXPECT_EQ(table[0].wire, "claude");
  EXPECT_EQ(table[0].probed_at_ms, 4u);  // the later entry of the same key replaced the first
  EXPECT_TRUE(table[0].catalog.models.empty());
  EXPECT_EQ(table[1].agent, "goose");
  // Saving writes the normalised names and spells out the members that were absent as empty lists
  // or nulls.
  mc::save(dir.path(), table);
  EXPECT_EQ(
      read_file(dir / "model-catalogs.json"),
      R"([{"wire":"claude","agent":null,"workspace":"/w","catalog":{"models":[],"default_model":null,"default_effort":null},"probed_at_ms":4},)"
      R"({"wire":"acp","agent":"goose","workspace":"/w","catalog":{"models":[],"default_model":null,"default_effort":null},"probed_at_ms":3}])");
  EXPECT_TRUE(names_starting(dir.path(), "model-catalogs.json.tmp-").empty());
  // Dropping an unknown harness is not worth a log line, in contrast to the unreadable file below.
  EXPECT_TRUE(logs.lines.empty());

  // One entry without probed_at_ms discards the whole table. The caller just sees it empty, and
  // the reason goes to the log.
  write_file(dir / "model-catalogs.json", R"([{"wire":"codex","workspace":"/w","catalog":{}}])");
  EXPECT_TRUE(mc::load(dir.path(), catalog_name).empty());
  ASSERT_EQ(logs.lines.size(), 1u);
  EXPECT_NE(logs.lines[0].find("ignoring unreadable model-catalogs.json: missing field `probed_at_ms`"),
            std::string::npos);

  // A workspace path that is not UTF-8 cannot be written as JSON text. The save hands back no
  // result that the test could check, so the log line is the sign of the failure.
  table[0].workspace = "/w/\xff";
  mc::save(dir.path(), table);
  ASSERT_EQ(logs.lines.size(), 2u);
  EXPECT_NE(logs.lines[1].find("could not write " + (dir / "model-catalogs.json").native()), std::string::npos);
}

TEST(UpdateStatusFile, ReadWrite) {
  namespace us = qz::core::settings::update_status;
  using qz::protocol::gateway::GatewayUpdateState;
  TempDir dir;
  // Reading gives a record or nothing. A missing file and a damaged one look the same to the
  // caller, as the list of bad texts below shows.
  EXPECT_FALSE(us::read(dir.path()));
  us::Record r{GatewayUpdateState::running, "1.2.3", std::nullopt, std::nullopt, 10, std::nullopt};
  ASSERT_TRUE(us::write(dir.path(), r).ok());
  EXPECT_EQ(read_file(dir / "update-status.json"),
            "{\n  \"state\": \"running\",\n  \"target_version\": \"1.2.3\",\n  \"message\": null,\n  \"pid\": null,\n"
            "  \"started_at_ms\": 10,\n  \"finished_at_ms\": null\n}");
  EXPECT_EQ(file_mode(dir / "update-status.json"), 0600u);
  EXPECT_EQ(us::read(dir.path()), r);
  EXPECT_TRUE(names_starting(dir.path(), ".update-status.json.").empty());

  // Unknown members are skipped and the absent optional ones read as unset, so a record with just
  // the three required members is accepted.
  write_file(dir / "update-status.json", R"({"state":"running","target_version":"2","started_at_ms":5,"other":1})");
  EXPECT_EQ(us::read(dir.path()),
            (us::Record{GatewayUpdateState::running, "2", std::nullopt, std::nullopt, 5, std::nullopt}));
  // In order: an empty file, a missing start time, an unknown state, a pid of 2^32 (one more than
  // 32 bits can hold), a second value after the record, and text that is not UTF-8.
  for (const char* bad :
       {"", R"({"state":"running","target_version":"2"})", R"({"state":"done","target_version":"2","started_at_ms":5})",
        R"({"state":"failed","target_version":"2","started_at_ms":5,"pid":4294967296})",
        R"({"state":"failed","target_version":"2","started_at_ms":5} {})",
        "{\"state\":\"failed\",\"target_version\":\"\xff\",\"started_at_ms\":5}"}) {
    write_file(dir / "update-status.json", bad);
    EXPECT_FALSE(us::read(dir.path())) << bad;
  }

  // The answer: the log's last lines and the record's members; none without a record.
  auto none = us::status(dir.path(), std::nullopt);
  EXPECT_EQ(qz::json::to_text(none),
            R"({"state":"none","target_version":null,"message":null,"log_tail":[],"finished_at_ms":null})");
  fs::create_directory(dir / "logs");
  // The first line ends in CR LF and the second in LF; neither ending may show up in log_tail.
  write_file(dir / "logs" / "update.log", "starting\r\ndone\n");
  // The pid 7 and the start time 5 belong to the record but are left out of the answer, which
  // carries the finish time 9.
  us::Record failed{GatewayUpdateState::failed, "2", "boom", 7, 5, 9};
  EXPECT_EQ(
      qz::json::to_text(us::status(dir.path(), failed)),
      R"({"state":"failed","target_version":"2","message":"boom","log_tail":["starting","done"],"finished_at_ms":9})");

  // The folder does not exist and is not created, unlike the account and harness files, whose
  // writers make their own folders.
  auto blocked = us::write(dir / "gone", r);
  ASSERT_FALSE(blocked.ok());
}

}  // namespace
