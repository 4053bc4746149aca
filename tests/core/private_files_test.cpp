// Everything the daemon creates under the data dir holds private conversations: folders 0700 and files
// 0600 under the usual umask 022, each check in a forked child so the test process keeps its umask.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "common/temp_dir.hpp"
#include "common/umask_child.hpp"
#include "core/db/db.hpp"
#include "core/db/settings.hpp"
#include "core/eventlog/log.hpp"
#include "core/settings/p2p_setting.hpp"
#include "core/settings/slack_config.hpp"

namespace {

using qz::testing::expect_mode;
using qz::testing::in_child_with_umask;
using qz::testing::TempDir;

// The child returns its findings as text, since a gtest assertion that fails in a forked child is
// not recorded in the parent. An empty string means that each check held.
TEST(PrivateFiles, DatabaseFileSideFilesAndFolders) {
  TempDir dir;
  const auto data = dir / "data";
  const std::string file = (data / "qz.sqlite3").native();
  // With umask 022 a plain create gives 0755 folders and 0644 files, so the modes expected below
  // come about only if the code asks for them.
  std::string failures = in_child_with_umask(022, [&] {
    auto db = qz::core::db::Db::open(file);
    if (!db.ok()) return db.error().to_string();
    // The write goes through the open database first, so the modes are checked on files that are
    // in use.
    if (auto r = qz::core::db::SettingStore(*db).set_setting("k", "v"); !r.ok()) return r.error().to_string();
    // While the handle is open the WAL and its index exist.
    return expect_mode(data, 0700) + expect_mode(file, 0600) + expect_mode(file + "-wal", 0600) +
           expect_mode(file + "-shm", 0600);
  });
  EXPECT_EQ(failures, "");
}

// A mode passed when opening a file applies only if that call creates it. Files that already exist
// with 0644 therefore have to be narrowed explicitly, which is what this test pins down.
TEST(PrivateFiles, DatabaseFilesLeftWideByAnEarlierRunAreNarrowed) {
  TempDir dir;
  const std::string file = (dir / "qz.sqlite3").native();
  ASSERT_TRUE(qz::core::db::Db::open(file).ok());
  ::chmod(file.c_str(), 0644);
  // The side file is made by hand so that a wide one is certain to be waiting when the child opens
  // the database.
  qz::testing::write_file(file + "-wal", "");
  ::chmod((file + "-wal").c_str(), 0644);
  std::string failures = in_child_with_umask(022, [&] {
    auto db = qz::core::db::Db::open(file);
    if (!db.ok()) return db.error().to_string();
    if (auto r = qz::core::db::SettingStore(*db).set_setting("k", "v"); !r.ok()) return r.error().to_string();
    return expect_mode(file, 0600) + expect_mode(file + "-wal", 0600) + expect_mode(file + "-shm", 0600);
  });
  EXPECT_EQ(failures, "");
}

TEST(PrivateFiles, EventLogFilesAndSessionFolders) {
  TempDir dir;
  const auto sessions = dir / "data" / "sessions";
  std::string failures = in_child_with_umask(022, [&] {
    // None of the three folders exists beforehand, so this one call creates data, sessions and
    // s-1. The parents must be as private as the last folder.
    auto log = qz::core::eventlog::EventLog::open_inner(sessions / "s-1");
    if (!log.ok()) return log.error().to_string();
    return expect_mode(dir / "data", 0700) + expect_mode(sessions, 0700) + expect_mode(sessions / "s-1", 0700) +
           expect_mode(sessions / "s-1" / "events.jsonl", 0600) + expect_mode(sessions / "s-1" / "raw.jsonl", 0600);
  });
  EXPECT_EQ(failures, "");
}

TEST(PrivateFiles, SettingsFilesAndTheirFolders) {
  TempDir dir;
  std::string failures = in_child_with_umask(022, [&] {
    // Failures are collected instead of returned at the first one, so a problem with the p2p file
    // does not hide the result for the Slack file.
    std::string out;
    if (auto r = qz::core::settings::p2p::save_setting(dir / "p2p", {}); !r.ok()) out += r.error().to_string();
    out += expect_mode(dir / "p2p", 0700) + expect_mode(dir / "p2p" / "p2p.json", 0600);
    qz::core::settings::slack::Config c{"xoxb-1", "U1", "team", std::nullopt, 1};
    // The target lies two missing levels deep, which shows that the intermediate folder gets 0700
    // too and not just the one holding the file.
    if (auto r = qz::core::settings::slack::ConfigFile(dir / "slack" / "data").save(c); !r.ok())
      out += r.error().to_string();
    out += expect_mode(dir / "slack", 0700) + expect_mode(dir / "slack" / "data", 0700) +
           expect_mode(dir / "slack" / "data" / "slack.json", 0600);
    return out;
  });
  EXPECT_EQ(failures, "");
}

}  // namespace
