// The gateway's own methods: hello, system.status, system.set_telemetry, system.set_keep_awake.

#include "common/sql_beside.hpp"
#include "core/db/settings.hpp"
#include "daemon/rpc/system/system.hpp"
#include "daemon/version/version.hpp"
#include "rpc_fixture.hpp"
#include "telemetry/setting.hpp"
#include "telemetry/state.hpp"
#include "daemon/app/stores.hpp"

namespace qz::rpc::testing {
namespace {

using protocol::ids::SessionState;

// The expected name is picked at compile time. On a platform that matches neither branch, only the
// check for a space applies.
TEST(BuildPlatform, NamesThisBuildsSystemAndProcessor) {
#if defined(__linux__) && defined(__x86_64__)
  EXPECT_EQ(build_platform(), "linux-x86_64");
#elif defined(__linux__) && defined(__aarch64__)
  EXPECT_EQ(build_platform(), "linux-aarch64");
#endif
  EXPECT_EQ(build_platform().find(' '), std::string_view::npos);
}

// One fixed reply is expected for absent, null, array, number, object and string params alike.
// Even a caller that asks for protocol 9 is answered with protocol 1, so hello neither negotiates
// nor rejects.
TEST_F(RpcTest, HelloIgnoresWhateverParamsHold) {
  // Built from the same version and platform values the code exposes, so a version change does not
  // break the test. json_string brings its own quotes, while the platform name is quoted by hand.
  const std::string want = R"({"id":7,"result":{"protocol":1,"gateway_version":)" +
                           wire::json_string(version::program) + R"(,"gateway_platform":")" +
                           std::string(build_platform()) + R"(","host":"box"}})";
  for (const char* params : {"", "null", "[1,2]", "42", R"({"protocol":9})", R"("x")"})
    EXPECT_EQ(line("hello", params), want) << params;
}

TEST_F(RpcTest, StatusCountsWorkingChatsAndKeepsItsKeyOrder) {
  // Telemetry state belongs to the process and another test may have changed it, so the expected
  // text is taken from the live status instead of being fixed.
  const std::string telemetry = json::to_text(telemetry::status());
  // Builds the whole reply as text, which makes a changed key order fail the comparison.
  // keep_awake is spliced in as raw JSON and must already be an object.
  auto status = [&](std::uint64_t active, const std::string& keep_awake) {
    return R"({"id":7,"result":{"active_turns":)" + std::to_string(active) + R"(,"p2p":false,"keep_awake":)" +
           keep_awake + R"(,"telemetry":)" + telemetry + "}}";
  };
  const std::string idle_power =
      R"({"mode":"while_agents_run","holding":false,"running":0,"reason":null,"on_battery":null})";
  EXPECT_EQ(line("system.status", R"({"anything":[1]})"), status(0, idle_power));

  // A chat waiting for an action counts as working just like a running one, and an idle one does
  // not: three chats give active_turns 2.
  const std::pair<const char*, SessionState> chats[] = {
      {"s-1", SessionState::running}, {"s-2", SessionState::requires_action}, {"s-3", SessionState::idle}};
  for (const auto& [id, state] : chats) {
    auto s = load(id);
    s->update_meta([&](auto& m) { m.state = state; });
  }
  // The keep-awake part is what the power state reports, whatever the count here.
  machine.on_battery = true;
  // Three against two working chats keeps the two numbers apart: the reply must show running 3
  // beside active_turns 2.
  engine->keep_awake().power().apply(3);
  EXPECT_EQ(line("system.status", "7"),
            status(2, R"({"mode":"while_agents_run","holding":true,"running":3,"reason":null,"on_battery":true})"));
}

TEST_F(RpcTest, SetTelemetryReadsItsParamsAndStoresTheSwitch) {
  EXPECT_EQ(line("system.set_telemetry", "{}"), error_line(-32602, "invalid params: missing field `crash_reports`"));
  EXPECT_EQ(line("system.set_telemetry"), error_line(-32602, "invalid params: missing field `crash_reports`"));
  EXPECT_EQ(line("system.set_telemetry", R"({"crash_reports":"no"})"),
            error_line(-32602, "invalid params: invalid type: string \"no\", expected a boolean"));
  // An unknown field is refused even though the required one is present and valid.
  EXPECT_EQ(line("system.set_telemetry", R"({"crash_reports":false,"sending":false})"),
            error_line(-32602, "invalid params: unknown field `sending`, expected `crash_reports`"));

  // The data dir is known once per process: its absence can be seen only before anything sets it.
  if (!telemetry::DATA_DIR.get()) {
    // The array form fills crash_reports by position. These params are valid, so the refusal
    // carries -32000 and not the -32602 of a parse error.
    EXPECT_EQ(line("system.set_telemetry", "[false]"), error_line(-32000, "no data dir"));
    telemetry::DATA_DIR.set(dir.path() / "telemetry");
  }
  // An earlier test may have set another directory, so the path is read back from DATA_DIR and not
  // assumed to lie under this test's dir.
  const auto& data = *telemetry::DATA_DIR.get();
  EXPECT_EQ(line("system.set_telemetry", "[false]"),
            R"({"id":7,"result":{"telemetry":{"crash_reports":false,"sending":false}}})");
  // The switch has to reach both places: the saved setting and the flag the running process
  // consults.
  EXPECT_FALSE(telemetry::load(data).crash_reports);
  EXPECT_FALSE(telemetry::ENABLED.load());
  // With crash reports on, sending still depends on ACTIVE, which this test does not control, so
  // the expected value is computed.
  EXPECT_EQ(line("system.set_telemetry", R"({"crash_reports":true})"),
            R"({"id":7,"result":{"telemetry":{"crash_reports":true,"sending":)" +
                std::string(telemetry::ACTIVE.load() ? "true" : "false") + "}}}");
  EXPECT_TRUE(telemetry::load(data).crash_reports);
}

// The steps build on each other: each call starts from the mode and agent count the previous one
// left, so they cannot be reordered freely.
TEST_F(RpcTest, SetKeepAwakeStoresAppliesAndAnswersTheStatus) {
  EXPECT_EQ(
      line("system.set_keep_awake", R"({"mode":"Always"})"),
      error_line(-32602,
                 "invalid params: unknown variant `Always`, expected one of `while_agents_run`, `always`, `never`"));
  EXPECT_EQ(line("system.set_keep_awake", "{}"), error_line(-32602, "invalid params: missing field `mode`"));
  // Neither refused call may leave a row. The outer dereference unwraps the store's result, and
  // nullopt inside it means the key is absent.
  EXPECT_EQ(*core::db::SettingStore(db).get_setting("keep_awake"), std::nullopt);

  // "always" with no agent working takes the hold at once.
  EXPECT_EQ(
      line("system.set_keep_awake", R"({"mode":"always"})"),
      R"({"id":7,"result":{"keep_awake":{"mode":"always","holding":true,"running":0,"reason":null,"on_battery":null}}})");
  // The setting is saved as JSON text, so the quotes are part of the stored value.
  EXPECT_EQ(*core::db::SettingStore(db).get_setting("keep_awake"), std::optional<std::string>("\"always\""));
  EXPECT_EQ(engine->keep_awake().power().mode(), engine::KeepAwakeMode::always);

  // "never" while agents work releases it at once; the count is the last one applied.
  engine->keep_awake().power().apply(2);
  EXPECT_EQ(
      line("system.set_keep_awake", R"(["never"])"),
      R"({"id":7,"result":{"keep_awake":{"mode":"never","holding":false,"running":2,"reason":null,"on_battery":null}}})");

  // The same mode again rewrites the row and answers the current status.
  EXPECT_EQ(
      line("system.set_keep_awake", R"({"mode":{"never":null}})"),
      R"({"id":7,"result":{"keep_awake":{"mode":"never","holding":false,"running":2,"reason":null,"on_battery":null}}})");

  // A refused hold is reported, not failed.
  machine.refuse = "logind Inhibit failed (access denied)";
  // The mode is kept although the hold failed. The row held "never" before this call, so the new
  // engine below starting in "always" shows that this call was stored.
  EXPECT_EQ(
      line("system.set_keep_awake", R"({"mode":"always"})"),
      R"j({"id":7,"result":{"keep_awake":{"mode":"always","holding":false,"running":2,"reason":"logind Inhibit failed (access denied)","on_battery":null}}})j");

  // The next engine on this database starts in the stored mode.
  auto again = engine::Engine::create(ex(), dir.path(), app::engine_stores(db), app::engine_ports());
  ASSERT_TRUE(again.ok());
  EXPECT_EQ((*again)->keep_awake().power().mode(), engine::KeepAwakeMode::always);
}

// The setting must be written before the power state changes. With the opposite order the failed
// call would leave the mode at never and the hold released.
TEST_F(RpcTest, SetKeepAwakeThatCannotStoreChangesNothing) {
  machine.refuse.reset();
  engine->keep_awake().power().apply(1);  // holding, in the default mode
  ASSERT_TRUE(qz::testing::sql_beside(dir.path() / "qz.sqlite3", "DROP TABLE setting"));

  auto r = call("system.set_keep_awake", R"({"mode":"never"})");
  ASSERT_TRUE(r.error);
  EXPECT_EQ(r.error->code, -32000);
  // The message has to name the table the database could not find, so the cause reaches the
  // caller.
  EXPECT_NE(r.error->message.find("setting"), std::string::npos) << r.error->message;
  auto s = engine->keep_awake().power().status();
  EXPECT_EQ(s.mode, engine::KeepAwakeMode::while_agents_run);
  EXPECT_TRUE(s.holding);
}

}  // namespace
}  // namespace qz::rpc::testing
