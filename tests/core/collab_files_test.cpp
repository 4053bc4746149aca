// The collaboration state's files: exact text and mode, reading back, and each fall-back with its warning.

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "common/log_capture.hpp"
#include "common/temp_dir.hpp"
#include "core/settings/collab_files.hpp"
#include "support/json/json.hpp"
#include "support/log.hpp"

namespace {

namespace cf = qz::core::settings::collab;
using qz::protocol::collab::CollabSettings;
using qz::testing::file_mode;
using qz::testing::LogCapture;
using qz::testing::read_file;
using qz::testing::TempDir;
using qz::testing::write_file;

// The steps share one folder and rewrite the same collab.json, so each load depends on the write
// just before it. The capture spans the whole test, which lets the single check at the end cover
// every load.
TEST(CollabFiles, Settings) {
  TempDir dir;
  LogCapture logs;
  // No file exists yet; a missing file is expected to give the same built-in settings as a broken
  // one further down.
  EXPECT_EQ(cf::load_settings(dir.path()), (CollabSettings{true, 8, "shared", "ask", true}));

  ASSERT_TRUE(cf::save_settings(dir.path(), CollabSettings{false, 3, "worktree", "off", true}).ok());
  // The comparison is byte for byte: key order, two-space indent and no newline after the closing
  // brace, unlike the token and link stores, which end with one.
  EXPECT_EQ(read_file(dir / "collab.json"),
            "{\n  \"enabled\": false,\n  \"max_children\": 3,\n  \"default_workspace\": \"worktree\",\n"
            "  \"external\": \"off\",\n  \"global_access\": true\n}");
  EXPECT_EQ(file_mode(dir / "collab.json"), 0600u);
  EXPECT_EQ(cf::load_settings(dir.path()), (CollabSettings{false, 3, "worktree", "off", true}));

  // Read as it stands: the defaults of absent keys differ from the built-in settings, and nothing is clamped.
  write_file(dir / "collab.json", R"({"enabled":false,"max_children":3,"default_workspace":"worktree"})");
  // An absent `external` reads as "ask" and an absent `global_access` as false, although the
  // built-in settings have it true. A file that lacks a key is therefore not the same as no file.
  EXPECT_EQ(cf::load_settings(dir.path()), (CollabSettings{false, 3, "worktree", "ask", false}));
  write_file(dir / "collab.json", R"({"enabled":true,"max_children":99,"default_workspace":"nowhere"})");
  // Getting 99 rather than the built-in 8 also shows that the unknown workspace name did not make
  // the load fall back.
  EXPECT_EQ(cf::load_settings(dir.path()).max_children, 99u);

  // A broken file gives the built-in settings, silently, and stays as the user left it.
  for (const char* broken : {R"({"enabled":true,"max_children":1,"default_workspace":"shared"} x)", "", "[1]"}) {
    // In turn: a valid object with text after it, an empty file, and an array where an object
    // belongs. The first holds max_children 1, so a parser that stopped at the closing brace would
    // give 1 instead of 8.
    write_file(dir / "collab.json", broken);
    EXPECT_EQ(cf::load_settings(dir.path()), (CollabSettings{true, 8, "shared", "ask", true})) << broken;
    EXPECT_EQ(read_file(dir / "collab.json"), broken);
  }
  // So does one that cannot be read at all.
  std::filesystem::remove(dir / "collab.json");
  // A folder under the file's name cannot be read as a file even by root, whom cleared permission
  // bits would not stop.
  std::filesystem::create_directory(dir / "collab.json");
  EXPECT_EQ(cf::load_settings(dir.path()), (CollabSettings{true, 8, "shared", "ask", true}));
  EXPECT_TRUE(logs.lines.empty());
}

// save_grants gives the test no result to check, so its outcome shows only in the file and the
// log. Counts here add up over the whole test, because the captured lines are not cleared.
TEST(CollabFiles, Grants) {
  TempDir dir;
  LogCapture logs;
  EXPECT_TRUE(cf::load_grants(dir.path()).empty());
  // Saving no grants still writes a file, holding an empty object.
  cf::save_grants(dir.path(), {});
  EXPECT_EQ(read_file(dir / "collab_grants.json"), "{}");
  // The handles are given as m-2, m-1 and expected in the file as m-1, m-2, so the text does not
  // depend on the order of insertion.
  cf::save_grants(dir.path(), {{"s-1", {"m-2/s-9", "m-1/s-2"}}});
  EXPECT_EQ(read_file(dir / "collab_grants.json"), "{\n  \"s-1\": [\n    \"m-1/s-2\",\n    \"m-2/s-9\"\n  ]\n}");
  EXPECT_EQ(file_mode(dir / "collab_grants.json"), 0600u);
  write_file(dir / "collab_grants.json", R"({"s-1":["m/a","m/a","m/b"],"s-2":[]})");
  // The repeated "m/a" collapses into one entry, while "s-2" stays as a key with no handles.
  EXPECT_EQ(cf::load_grants(dir.path()), (cf::Grants{{"s-1", {"m/a", "m/b"}}, {"s-2", {}}}));
  // This has to come before the broken file below, whose load is expected to log.
  EXPECT_TRUE(logs.lines.empty());

  write_file(dir / "collab_grants.json", R"(["s-1"])");
  EXPECT_TRUE(cf::load_grants(dir.path()).empty());
  EXPECT_EQ(logs.count("collab_grants.json is unreadable; starting with no read grants"), 1u);
  EXPECT_EQ(read_file(dir / "collab_grants.json"), R"(["s-1"])");
  std::filesystem::remove(dir / "collab_grants.json");
  std::filesystem::create_directory(dir / "collab_grants.json");
  // The count after this load is still 1, which is the warning from the array above; this load
  // added none.
  EXPECT_TRUE(cf::load_grants(dir.path()).empty());
  EXPECT_EQ(logs.count("collab_grants.json is unreadable"), 1u);  // an unreadable file is not logged

  // The folder "gone" does not exist and the save is expected to fail rather than create it,
  // unlike save_tokens, which makes its folder.
  cf::save_grants(dir / "gone", {{"s", {"m/x"}}});
  EXPECT_EQ(logs.count("writing collab_grants.json failed; read grants won't survive a restart"), 1u);
}

TEST(CollabFiles, TokensAndLinks) {
  TempDir dir;
  LogCapture logs;
  // Neither level exists yet: the loads must cope with that, and the first save must create both,
  // the inner one with mode 0700.
  const auto data = dir / "data" / "nested";
  EXPECT_TRUE(cf::load_tokens(data).empty());
  EXPECT_TRUE(cf::load_links(data).empty());
  ASSERT_TRUE(cf::save_tokens(data, {}).ok());
  EXPECT_EQ(read_file(data / "collab_tokens.json"), "[]\n");
  EXPECT_EQ(file_mode(data), 0700u);

  const std::string token(64, 'f');
  std::vector<cf::IssuedToken> tokens{{"m-2", "box", token}};
  ASSERT_TRUE(cf::save_tokens(data, tokens).ok());
  EXPECT_EQ(
      read_file(data / "collab_tokens.json"),
      "[\n  {\n    \"machine\": \"m-2\",\n    \"machine_name\": \"box\",\n    \"token\": \"" + token + "\"\n  }\n]\n");
  EXPECT_EQ(file_mode(data / "collab_tokens.json"), 0600u);
  EXPECT_EQ(cf::load_tokens(data), tokens);

  // One link with a token and one without. Only the second, stored with a null token, is counted
  // by the warning checked below, hence links=1.
  std::vector<cf::StoredLink> links{{"m-2", "box", "quilloryp2p1:abc", token},
                                    {"m-3", "old", "quilloryp2p1:def", std::nullopt}};
  ASSERT_TRUE(cf::save_links(data, links).ok());
  EXPECT_EQ(
      read_file(data / "collab_links.json"),
      "[\n  {\n    \"machine\": \"m-2\",\n    \"machine_name\": \"box\",\n    \"pairing\": \"quilloryp2p1:abc\",\n"
      "    \"token\": \"" +
          token +
          "\"\n  },\n  {\n    \"machine\": \"m-3\",\n    \"machine_name\": \"old\",\n"
          "    \"pairing\": \"quilloryp2p1:def\",\n    \"token\": null\n  }\n]\n");
  // Checked before the load, since it is loading and not saving that gives the warning.
  EXPECT_EQ(logs.count("still dial"), 0u);
  EXPECT_EQ(cf::load_links(data), links);
  EXPECT_EQ(logs.count("collaboration link(s) still dial with a full pairing string; re-link them from Options → "
                       "Agents → Collaboration links=1"),
            1u);

  // A link entry without `token` loads and is written back with it as null.
  write_file(data / "collab_links.json", R"([{"machine":"m","machine_name":"n","pairing":"p"}])");
  auto loaded = cf::load_links(data);
  // An ASSERT, because indexing an empty vector on the next line would be undefined behaviour.
  ASSERT_EQ(loaded.size(), 1u);
  EXPECT_FALSE(loaded[0].token);

  // Unreadable stores start empty; the warning names the file (by its name) and never the token it may hold.
  write_file(data / "collab_tokens.json", R"([{"machine":"m","machine_name":"n","token":["secret-token-text"]}])");
  // Starts the counts afresh, so that the lines searched below come only from the broken stores.
  logs.lines.clear();
  EXPECT_TRUE(cf::load_tokens(data).empty());
  ASSERT_EQ(logs.count("store is unreadable; starting empty"), 1u);
  EXPECT_EQ(logs.count("file=collab_tokens.json"), 1u);
  // The first entry has a number for its token and the second is not an object; the load is
  // expected to return nothing at all, not the entries it could read.
  write_file(data / "collab_links.json",
             R"([{"machine":"m","machine_name":"n","pairing":"p","token":7,"x":"secret-token-text"}, 1])");
  EXPECT_TRUE(cf::load_links(data).empty());
  // A repeated key makes the whole store unreadable; the later "x" does not simply win.
  write_file(data / "collab_tokens.json",
             R"([{"machine":"m","machine_name":"n","token":"secret-token-text","token":"x"}])");
  EXPECT_TRUE(cf::load_tokens(data).empty());
  write_file(data / "collab_tokens.json", R"({"machine":"secret-token-text"})");
  EXPECT_TRUE(cf::load_tokens(data).empty());
  for (const auto& l : logs.lines) EXPECT_EQ(l.find("secret-token-text"), std::string::npos) << l;
  // Comparing the total number of lines is stricter than counting one message: a store that cannot
  // be read must log nothing whatever.
  const auto warned = logs.lines.size();
  std::filesystem::remove(data / "collab_tokens.json");
  std::filesystem::create_directory(data / "collab_tokens.json");
  EXPECT_TRUE(cf::load_tokens(data).empty());
  EXPECT_EQ(logs.lines.size(), warned);

  // A regular file where a parent folder is needed makes creating the folder fail for any user,
  // root included.
  write_file(dir / "blocker", "");
  auto blocked = cf::save_links(dir / "blocker" / "d", links);
  ASSERT_FALSE(blocked.ok());
  // rfind with position 0 tests for a prefix, which leaves the system's own error text after it
  // open.
  EXPECT_EQ(blocked.error().to_string().rfind("creating " + (dir / "blocker" / "d").native(), 0), 0u);

  // m-2 is not in the reachability map and so lists as unreachable; m-9 is in the map but has no
  // link and adds no entry. `scoped` follows whether the link has a token, and neither token nor
  // pairing string appears in the listing.
  auto listed = cf::listed_links(links, {{"m-3", true}, {"m-9", true}});
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(
      qz::json::to_text(listed),
      R"([{"machine":"m-2","machine_name":"box","reachable":false,"scoped":true},{"machine":"m-3","machine_name":"old","reachable":true,"scoped":false}])");
  EXPECT_TRUE(cf::listed_links({}, {}).empty());
}

TEST(CollabFiles, Dispatches) {
  TempDir dir;
  LogCapture logs;
  EXPECT_EQ(cf::dispatch::load(dir.path()), cf::dispatch::StoreFile{});
  constexpr std::uint64_t day = 24ull * 60 * 60 * 1000;
  // The time is passed to save, so the ages below are exact and do not depend on the clock.
  const std::uint64_t now = 100 * day;
  cf::dispatch::StoreFile store;
  store.requests["old"] = {"p1", "s-1", std::nullopt, now - 31 * day};
  // Exactly 30 days old is already too old: 31 and 30 days are dropped, 29 is kept.
  store.requests["edge"] = {"p2", "s-2", std::nullopt, now - 30 * day};
  store.requests["kept"] = {"p3", std::nullopt, "m-2/s-3", now - 29 * day};
  // A time ahead of `now` must be kept. Computed unsigned, now - at_ms would wrap to a huge age
  // and drop it.
  store.requests["future"] = {"p4", "s-4", std::nullopt, now + day};
  // Authority entries carry no time and outlast the pruning, even though the "old" request that
  // names s-1 goes.
  store.authority["s-3"] = "s-1";
  ASSERT_TRUE(cf::dispatch::save(dir.path(), store, now).ok());
  // save prunes the caller's store itself, from four requests to two, which is why the loaded file
  // can equal `store` below.
  EXPECT_EQ(store.requests.size(), 2u);
  EXPECT_EQ(read_file(dir / "collab_dispatches.json"),
            "{\n  \"requests\": {\n    \"future\": {\n      \"payload\": \"p4\",\n      \"session_id\": \"s-4\",\n"
            "      \"remote_handle\": null,\n      \"at_ms\": " +
                std::to_string(now + day) +
                "\n    },\n"
                "    \"kept\": {\n      \"payload\": \"p3\",\n      \"session_id\": null,\n      \"remote_handle\": "
                "\"m-2/s-3\",\n"
                "      \"at_ms\": " +
                std::to_string(now - 29 * day) + "\n    }\n  },\n  \"authority\": {\n    \"s-3\": \"s-1\"\n  }\n}");
  EXPECT_EQ(file_mode(dir / "collab_dispatches.json"), 0600u);
  EXPECT_EQ(cf::dispatch::load(dir.path()), store);

  write_file(dir / "collab_dispatches.json", R"({"requests":{"k":{"payload":"p","at_ms":1}}})");
  // `authority`, `session_id` and `remote_handle` may be absent. The record dates from 1 ms yet is
  // returned, so age is applied on saving and not on loading.
  EXPECT_EQ(cf::dispatch::load(dir.path()).requests.at("k"),
            (cf::dispatch::Record{"p", std::nullopt, std::nullopt, 1}));
  EXPECT_TRUE(logs.lines.empty());
  // Without `at_ms` the record is invalid, and the whole file is then refused.
  write_file(dir / "collab_dispatches.json", R"({"requests":{"k":{"payload":"p"}}})");
  EXPECT_EQ(cf::dispatch::load(dir.path()), cf::dispatch::StoreFile{});
  EXPECT_EQ(logs.count("collab_dispatches.json is unreadable; starting with no dispatch records"), 1u);
  std::filesystem::remove(dir / "collab_dispatches.json");
  std::filesystem::create_directory(dir / "collab_dispatches.json");
  EXPECT_EQ(cf::dispatch::load(dir.path()), cf::dispatch::StoreFile{});
  EXPECT_EQ(logs.count("collab_dispatches.json is unreadable"), 1u);

  auto failed = cf::dispatch::save(dir / "gone", store, now);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().to_string().rfind("recording the dispatch failed: writing ", 0), 0u);
  // A failed save leaves both records in memory.
  EXPECT_EQ(store.requests.size(), 2u);
}

}  // namespace

// Every file is replaced whole through a temporary file beside it: a reader holding the old file (here a
// second name for it) keeps the old content, and no temporary file stays behind.
TEST(CollabFiles, WritesReplaceTheFileWhole) {
  TempDir dir;
  const std::string token(64, 'a');
  struct Case {
    const char* file;
    // ASSERT macros return from the function they stand in, so they need a void one; a failure
    // here ends only that save, and the checks after it still run.
    std::function<void()> save;
  };
  const std::vector<Case> cases{
      {"collab.json",
       [&] { ASSERT_TRUE(cf::save_settings(dir.path(), qz::protocol::collab::builtin_settings()).ok()); }},
      {"collab_grants.json",
       [&] {
         cf::save_grants(dir.path(), {{"s", {"m/x"}}});
       }},
      {"collab_tokens.json",
       [&] {
         ASSERT_TRUE(cf::save_tokens(dir.path(), {{"m", "n", token}}).ok());
       }},
      {"collab_links.json",
       [&] {
         ASSERT_TRUE(cf::save_links(dir.path(), {{"m", "n", "p", token}}).ok());
       }},
      {"collab_dispatches.json",
       [&] {
         cf::dispatch::StoreFile store;
         store.authority["s"] = "m/r";
         ASSERT_TRUE(cf::dispatch::save(dir.path(), store, 1).ok());
       }},
  };
  for (const auto& c : cases) {
    write_file(dir / c.file, "old");
    // Both names refer to one inode. Writing in place would change what "held" reads; renaming a
    // new file over the first name leaves it alone.
    std::filesystem::create_hard_link(dir / c.file, dir / "held");
    c.save();
    EXPECT_EQ(read_file(dir / "held"), "old") << c.file;
    EXPECT_NE(read_file(dir / c.file), "old") << c.file;
    // "old" was created with the ordinary mode the umask allows, so 0600 must come from the save
    // and not from the file it replaced.
    EXPECT_EQ(file_mode(dir / c.file), 0600u) << c.file;
    // Frees the name for the next case, where creating the link would otherwise fail, and keeps it
    // out of the listing below.
    std::filesystem::remove(dir / "held");
  }
  std::vector<std::string> left;
  for (const auto& e : std::filesystem::directory_iterator(dir.path())) left.push_back(e.path().filename().native());
  // Directory iteration has no set order. The exact list of five names then fails on any leftover
  // file.
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"collab.json", "collab_dispatches.json", "collab_grants.json",
                                            "collab_links.json", "collab_tokens.json"}));
}
