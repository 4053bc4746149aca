/*
 * Gives each database test its own SQLite file and two ways into it. DbTest opens the file through
 * Db, which builds the schema, then hands that one connection to every store and opens RawDb on
 * the same path. Tests act through the stores and use RawDb to plant or inspect rows behind their
 * backs. TempFolder owns the directory and must outlive both connections.
 */
#pragma once
// A database in a fresh temp folder, removed afterwards, and a raw second connection for planting rows the
// row operations would never write.

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "core/db/collab_store.hpp"
#include "core/db/db.hpp"
#include "core/db/processes.hpp"
#include "core/db/push.hpp"
#include "core/db/review.hpp"
#include "core/db/sessions.hpp"
#include "core/db/settings.hpp"
#include "core/db/tasks.hpp"
#include "core/db/usage.hpp"
#include "core/db/workspaces.hpp"

namespace qz::core::db::testing {

class TempFolder {
 public:
  TempFolder() {
    // mkdtemp replaces the six X characters in this buffer with a unique suffix, so the string
    // must be writable and end in them.
    std::string tmpl = (std::filesystem::temp_directory_path() / "qz-db-XXXXXX").string();
    char* p = ::mkdtemp(tmpl.data());
    EXPECT_NE(p, nullptr);
    path_ = tmpl;
  }
  ~TempFolder() {
    // With an error code the removal does not throw on a file system error, which matters inside a
    // destructor.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// A plain SQLite connection to the same file, for planting and inspecting rows directly.
class RawDb {
 public:
  explicit RawDb(const std::filesystem::path& file) {
    EXPECT_EQ(sqlite3_open(file.c_str(), &db_), SQLITE_OK);
    // Waits up to five seconds for a lock held by the other connection before giving up with a
    // busy error.
    sqlite3_busy_timeout(db_, 5000);
  }
  ~RawDb() { sqlite3_close(db_); }
  void exec(const std::string& sql) {
    char* err = nullptr;
    int rc = sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &err);
    EXPECT_EQ(rc, SQLITE_OK) << sql << ": " << (err ? err : "");
    sqlite3_free(err);
  }
  // The first column of the first row as text ("NULL" for NULL, "" when no row).
  std::string one(const std::string& sql) {
    sqlite3_stmt* s = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(db_, sql.c_str(), -1, &s, nullptr), SQLITE_OK) << sql;
    std::string out;
    if (sqlite3_step(s) == SQLITE_ROW) {
      auto t = sqlite3_column_text(s, 0);
      out = t ? reinterpret_cast<const char*>(t) : "NULL";
    }
    sqlite3_finalize(s);
    return out;
  }
  sqlite3* raw() { return db_; }

 private:
  sqlite3* db_ = nullptr;
};

class DbTest : public ::testing::Test {
 protected:
  void SetUp() override {
    file_ = tmp_.path() / "qz.sqlite3";
    auto r = Db::open(file_);
    ASSERT_TRUE(r.ok()) << r.error().to_string();
    db_ = *r;
    sessions_ = std::make_shared<SessionStore>(db_);
    usage_ = std::make_shared<UsageStore>(db_);
    workspaces_ = std::make_shared<WorkspaceStore>(db_);
    processes_ = std::make_shared<ProcessStore>(db_);
    tasks_ = std::make_shared<TaskStore>(db_);
    messages_ = std::make_shared<MessageStore>(db_);
    push_ = std::make_shared<PushStore>(db_);
    reviews_ = std::make_shared<ReviewStore>(db_);
    settings_ = std::make_shared<SettingStore>(db_);
    // Opened after Db::open, so the tables exist by the time a test uses it.
    raw_ = std::make_unique<RawDb>(file_);
  }
  // Declared first and therefore destroyed last: the raw connection, the stores and the database
  // are released before the folder is deleted.
  TempFolder tmp_;
  std::filesystem::path file_;
  std::shared_ptr<Db> db_;
  std::shared_ptr<SessionStore> sessions_;
  std::shared_ptr<UsageStore> usage_;
  std::shared_ptr<WorkspaceStore> workspaces_;
  std::shared_ptr<ProcessStore> processes_;
  std::shared_ptr<TaskStore> tasks_;
  std::shared_ptr<MessageStore> messages_;
  std::shared_ptr<PushStore> push_;
  std::shared_ptr<ReviewStore> reviews_;
  std::shared_ptr<SettingStore> settings_;
  std::unique_ptr<RawDb> raw_;
};

}  // namespace qz::core::db::testing
