#include "telemetry/setting.hpp"

#include <sys/stat.h>

#include <regex>

#include <gtest/gtest.h>

#include "common/temp_dir.hpp"
#include "common/umask_child.hpp"
#include "loopback_server.hpp"
#include "support/json/json.hpp"
#include "support/log.hpp"
#include "telemetry/state.hpp"

namespace {

namespace tl = qz::telemetry;
using qz::testing::read_file;
using qz::testing::ScopedEnv;
using qz::testing::TempDir;
using qz::testing::write_file;

const std::regex uuid_v4(R"([0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12})");

TEST(TelemetrySetting, FileIsByteExactAndOwnerOnly) {
  TempDir dir;
  auto data = dir / "deep" / "data";
  ASSERT_TRUE(tl::save(data, {true, "0b7c1e2a-3d4f-4a5b-8c6d-7e8f9a0b1c2d"}).ok());
  EXPECT_EQ(read_file(data / "telemetry.json"),
            "{\n  \"crash_reports\": true,\n  \"install_id\": \"0b7c1e2a-3d4f-4a5b-8c6d-7e8f9a0b1c2d\"\n}\n");
  struct stat st;
  ASSERT_EQ(::stat((data / "telemetry.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_TRUE(tl::save(data, {false, std::nullopt}).ok());
  EXPECT_EQ(read_file(data / "telemetry.json"), "{\n  \"crash_reports\": false\n}\n");

  write_file(dir / "file", "x");
  auto blocked = tl::save(dir / "file" / "sub", {});
  ASSERT_FALSE(blocked.ok());
  EXPECT_EQ(blocked.error().to_string().rfind("creating " + (dir / "file" / "sub").native(), 0), 0u);
}

TEST(TelemetrySetting, MissingDataFoldersAreCreatedOwnerOnlyUnderUmask022) {
  TempDir dir;
  std::string failures = qz::testing::in_child_with_umask(022, [&] {
    auto data = dir / "deep" / "data";
    if (auto r = tl::save(data, {true, std::nullopt}); !r.ok()) return r.error().to_string();
    return qz::testing::expect_mode(dir / "deep", 0700) + qz::testing::expect_mode(data, 0700) +
           qz::testing::expect_mode(data / "telemetry.json", 0600);
  });
  EXPECT_EQ(failures, "");
}

TEST(TelemetrySetting, LoadTable) {
  std::vector<std::string> lines;
  qz::log::ScopedTestSink sink("info", [&](std::string_view l) { lines.emplace_back(l); });
  struct Case {
    std::optional<std::string> content;  // none: no file
    tl::Setting want;
    bool warns;
  };
  const Case cases[] = {
      {std::nullopt, {true, std::nullopt}, false},
      {"{}", {true, std::nullopt}, false},
      {"{\"crash_reports\": false}", {false, std::nullopt}, false},
      {"{\"install_id\":\"abc\",\"other\":5,\"crash_reports\":false}  \n", {false, "abc"}, false},
      {"[false, \"abc\"]", {false, "abc"}, false},
      {"[]", {true, std::nullopt}, false},
      {"{\"crash_reports\": \"no\"}", {true, std::nullopt}, true},
      {"{\"crash_reports\": false, \"crash_reports\": true}", {true, std::nullopt}, true},
      {"{\"install_id\": null}", {true, std::nullopt}, false},
      {"not json", {true, std::nullopt}, true},
      {"{} {}", {true, std::nullopt}, true},
      {"{\"crash_reports\": false}\xff", {true, std::nullopt}, false},  // not UTF-8: unreadable, silent
  };
  for (const auto& c : cases) {
    TempDir dir;
    if (c.content) write_file(dir / "telemetry.json", *c.content);
    lines.clear();
    EXPECT_EQ(tl::load(dir.path()), c.want) << c.content.value_or("<none>");
    ASSERT_EQ(lines.size(), c.warns ? 1u : 0u) << c.content.value_or("<none>");
    if (c.warns) {
      EXPECT_NE(lines[0].find("ignoring " + (dir / "telemetry.json").native() + ": "), std::string::npos) << lines[0];
    }
  }
}

TEST(TelemetrySetting, EnvironmentSwitch) {
  for (const char* off : {"0", "no", "off", " OFF ", "False", "\tfalse\n"})
    EXPECT_TRUE(tl::switched_off_by_env(off)) << off;
  for (const char* on : {"1", "on", "true", "none", "", "offf", "disabled", "\xff"})
    EXPECT_FALSE(tl::switched_off_by_env(on)) << on;
  EXPECT_FALSE(tl::switched_off_by_env(nullptr));
}

TEST(TelemetrySetting, InstallIdsAreRandomV4) {
  auto a = tl::new_install_id(), b = tl::new_install_id();
  ASSERT_TRUE(a && b);
  EXPECT_TRUE(std::regex_match(*a, uuid_v4)) << *a;
  EXPECT_NE(*a, *b);
}

// DATA_DIR is set once per process, so the whole life cycle runs in one test, in order.
TEST(TelemetrySetting, SwitchAndStartUpLifeCycle) {
  TempDir dir;
  tl::ENABLED.store(false);
  if (!tl::DATA_DIR.get()) {
    auto early = tl::set_crash_reports(false);
    ASSERT_FALSE(early.ok());
    EXPECT_EQ(early.error().to_string(), "no data dir");
    EXPECT_EQ(tl::status(), (tl::TelemetryStatus{true, false}));
  }

  // A blank DSN or QZ_TELEMETRY off: nothing starts and the file is not touched.
  auto data = dir / "data";
  EXPECT_FALSE(tl::start_for_serve(data, "  ", "1.0"));
  ASSERT_NE(tl::DATA_DIR.get(), nullptr);
  qz::testing::LoopbackServer server;
  const std::string dsn = "http://k@127.0.0.1:" + std::to_string(server.port()) + "/1";
  for (const char* v : {" OFF ", "False"}) {
    ScopedEnv env("QZ_TELEMETRY", v);
    EXPECT_FALSE(tl::start_for_serve(data, dsn, "1.0"));
  }
  EXPECT_FALSE(std::filesystem::exists(data));
  EXPECT_EQ(*tl::DATA_DIR.get(), data);  // set at the first start-up call, whatever it decided

  // Reporting never started: turning the switch off writes the file with only crash_reports.
  const auto& live = *tl::DATA_DIR.get();
  std::filesystem::remove(live / "telemetry.json");
  auto off = tl::set_crash_reports(false);
  ASSERT_TRUE(off.ok()) << off.error().to_string();
  EXPECT_EQ(*off, (tl::TelemetryStatus{false, false}));
  EXPECT_EQ(read_file(live / "telemetry.json"), "{\n  \"crash_reports\": false\n}\n");
  EXPECT_EQ(tl::status(), (tl::TelemetryStatus{false, false}));
  EXPECT_EQ(qz::json::to_text(*off), R"({"crash_reports":false,"sending":false})");

  // First start with a stored "off": an id is added, the switch stays off, the client starts disabled.
  std::filesystem::create_directories(data);
  write_file(data / "telemetry.json", "{\"crash_reports\": false, \"extra\": 1}");
  {
    ScopedEnv env("QZ_TELEMETRY", "none");
    auto guard = tl::start_for_serve(data, dsn, "1.0");
    ASSERT_TRUE(guard);
    EXPECT_TRUE(tl::ACTIVE.load());
    EXPECT_FALSE(tl::ENABLED.load());
    auto saved = tl::load(data);
    EXPECT_FALSE(saved.crash_reports);
    ASSERT_TRUE(saved.install_id);
    EXPECT_TRUE(std::regex_match(*saved.install_id, uuid_v4));
    EXPECT_EQ(read_file(data / "telemetry.json"),
              "{\n  \"crash_reports\": false,\n  \"install_id\": \"" + *saved.install_id + "\"\n}\n");
    // A second start keeps the id.
    guard.reset();
    auto again = tl::start_for_serve(data, dsn, "1.0");
    EXPECT_EQ(tl::load(data).install_id, saved.install_id);
  }

  // A broken file comes back as reporting on with a fresh id.
  write_file(data / "telemetry.json", "{broken");
  {
    auto guard = tl::start_for_serve(data, dsn, "1.0");
    ASSERT_TRUE(guard);
    EXPECT_TRUE(tl::ENABLED.load());
    auto saved = tl::load(data);
    EXPECT_TRUE(saved.crash_reports);
    EXPECT_TRUE(saved.install_id);
    // While running, the status follows the switch at once.
    auto s = tl::set_crash_reports(true);
    ASSERT_TRUE(s.ok());
    EXPECT_EQ(*s, (tl::TelemetryStatus{true, true}));
  }
  EXPECT_TRUE(server.requests().empty());
  tl::ENABLED.store(false);
}

}  // namespace
