// The Claude Code adapter against the real CLI, offline and without an account: everything it answers
// before a model is reached (the handshake, the catalog, settings and modes, interrupts), the turn that
// fails for want of a sign-in, and a resume the CLI refuses.

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "claude_cli/cli_fixture.hpp"

namespace qz::adapters::agents::claude::adapter {
namespace {

using namespace std::chrono_literals;
using testing::count_with;
using testing::EventLog;
namespace fs = std::filesystem;

// Signed out: nothing reaches a model.
class ClaudeCli : public CliChat {
 protected:
  ClaudeCli() { signed_in = false; }
};

TEST_F(ClaudeCli, PinnedVersion) {
  std::string out;
  FILE* p = ::popen((std::string(QZ_CLAUDE_CLI) + " --version").c_str(), "r");
  ASSERT_NE(p, nullptr);
  char buf[256];
  while (std::fgets(buf, sizeof buf, p) != nullptr) out += buf;
  EXPECT_EQ(::pclose(p), 0);
  EXPECT_EQ(out, "2.1.328 (Claude Code)\n");
}

TEST_F(ClaudeCli, StartReadsTheCatalogCommandsAndAppliedSettings) {
  ClaudeAdapter a(opts);
  auto h = start(a, spec());
  ASSERT_TRUE(h);
  EventLog events(a.events(*h));
  auto seen = events.drain(runtime);
  auto caps = a.capabilities(*h);
  ASSERT_FALSE(caps.models.empty());
  // The "default" entry stands for a model a named row already lists, so it is no row of its own.
  EXPECT_EQ(std::count(caps.models.begin(), caps.models.end(), "default"), 0);
  EXPECT_NE(std::find(caps.models.begin(), caps.models.end(), "sonnet"), caps.models.end());
  EXPECT_FALSE(caps.commands.empty());
  EXPECT_TRUE(caps.set_effort);
  // A chat's mode is chosen at its start; nothing switches it in a running chat.
  EXPECT_FALSE(caps.set_mode);
  EXPECT_NE(std::find(caps.modes.begin(), caps.modes.end(), "acceptEdits"), caps.modes.end());
  EXPECT_EQ(count_with(seen, "\"type\":\"session_commands\""), 1u) << EventLog::joined(seen);
  ASSERT_EQ(count_with(seen, "\"type\":\"session_model\""), 1u) << EventLog::joined(seen);
  EXPECT_EQ(count_with(seen, "\"type\":\"session_effort\""), 1u);
  // The applied model is reported under its catalog value, not the CLI's full id.
  std::string model_event = *std::find_if(
      seen.begin(), seen.end(), [](const std::string& s) { return s.find("session_model") != std::string::npos; });
  bool known = false;
  for (const auto& m : caps.models) known = known || model_event.find("\"" + m + "\"") != std::string::npos;
  EXPECT_TRUE(known) << model_event;
  stop(a, h);
  EXPECT_TRUE(events.drain(runtime).empty());
  EXPECT_TRUE(events.ended());
}

TEST_F(ClaudeCli, RequestedModelAndEffortAreTakenAndSwitchedLive) {
  ClaudeAdapter a(opts);
  auto s = spec();
  s.model = "sonnet";
  s.effort = "high";
  auto h = start(a, s);
  ASSERT_TRUE(h);
  EventLog events(a.events(*h));
  auto seen = events.drain(runtime);
  EXPECT_EQ(count_with(seen, "{\"type\":\"session_model\",\"model\":\"sonnet\"}"), 1u) << EventLog::joined(seen);
  EXPECT_EQ(count_with(seen, "{\"type\":\"session_effort\",\"effort\":\"high\"}"), 1u) << EventLog::joined(seen);

  ASSERT_TRUE(rt::block_on(runtime, a.set_model(h, "opus")).ok());
  seen = events.drain(runtime);
  EXPECT_EQ(count_with(seen, "{\"type\":\"session_model\",\"model\":\"opus\"}"), 1u) << EventLog::joined(seen);
  ASSERT_TRUE(rt::block_on(runtime, a.set_effort(h, "low")).ok());
  seen = events.drain(runtime);
  EXPECT_EQ(count_with(seen, "{\"type\":\"session_effort\",\"effort\":\"low\"}"), 1u) << EventLog::joined(seen);
  auto refused = rt::block_on(runtime, a.set_effort(h, "extreme"));
  ASSERT_FALSE(refused.ok());
  EXPECT_NE(refused.error().message().find("claude: effort `extreme` is not offered for this session's model"),
            std::string::npos);
  stop(a, h);
}

TEST_F(ClaudeCli, ARefusedModelFailsANewChatButOnlyWarnsAResumedOne) {
  ClaudeAdapter a(opts);
  auto s = spec();
  s.model = "claude-nonexistent-9-9";
  auto h = rt::block_on(runtime, a.start(s));
  ASSERT_FALSE(h.ok());
  const std::string e = h.error().to_string();
  EXPECT_EQ(e.rfind("claude adapter start: Claude Code did not take model `claude-nonexistent-9-9`: claude "
                    "control_request `set_model` returned an error: ",
                    0),
            0u)
      << e;

  // No transcript: the resume starts afresh under the id, leniently.
  std::string id = text::uuid_v4();
  auto r = rt::block_on(runtime, a.resume(s, id));
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  auto rh = std::move(r).value();
  EventLog events(a.events(*rh));
  auto seen = events.drain(runtime);
  EXPECT_EQ(count_with(seen, "Claude Code did not take model `claude-nonexistent-9-9`"), 1u) << EventLog::joined(seen);
  EXPECT_EQ(count_with(seen, "; continuing with Claude Code's own choice."), 1u);
  EXPECT_EQ(count_with(seen, "Claude had no stored conversation for this session (" + id + ")"), 1u);
  stop(a, rh);
}

TEST_F(ClaudeCli, PermissionModeAndInterruptAreAnswered) {
  ClaudeAdapter a(opts);
  auto s = spec();
  s.mode = "plan";
  auto h = start(a, s);
  ASSERT_TRUE(h);
  auto sh = own_handle<ClaudeHandle>(*h, "test").shared;
  auto mode = rt::block_on(runtime, [&]() -> rt::awaitable<Result<json::Value>> {
    json::Value req = json::Value::object();
    req["subtype"] = "set_permission_mode";
    req["mode"] = "acceptEdits";
    auto r = co_await send_control_request(sh, std::move(req));
    co_return r;
  });
  EXPECT_TRUE(mode.ok()) << mode.error().to_string();
  auto usage = rt::block_on(runtime, [&]() -> rt::awaitable<Result<json::Value>> {
    json::Value req = json::Value::object();
    req["subtype"] = "get_context_usage";
    auto r = co_await send_control_request(sh, std::move(req));
    co_return r;
  });
  EXPECT_TRUE(usage.ok()) << usage.error().to_string();
  EXPECT_TRUE(rt::block_on(runtime, a.interrupt(h, true)).ok());
  EXPECT_TRUE(rt::block_on(runtime, a.interrupt(h, false)).ok());
  stop(a, h);
}

TEST_F(ClaudeCli, APromptWithoutSignInFailsItsTurnWithTheCliText) {
  ClaudeAdapter a(opts);
  auto h = start(a, spec());
  ASSERT_TRUE(h);
  EventLog events(a.events(*h));
  events.drain(runtime);
  ASSERT_TRUE(rt::block_on(runtime, a.prompt(h, {protocol::items::TextBlock{"hi"}})).ok());
  auto seen = events.until(runtime, "\"type\":\"turn_failed\"");
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(count_with(seen, "\"type\":\"turn_started\""), 1u) << EventLog::joined(seen);
  // Sent once more after the authentication failure, then shown.
  EXPECT_NE(seen.back().find("\"error\":\"Not logged in · Please run /login\""), std::string::npos) << seen.back();
  EXPECT_EQ(count_with(seen, "\"type\":\"item_completed\""), 1u) << EventLog::joined(seen);
  EXPECT_EQ(count_with(seen, "\"type\":\"error\",\"message\":\"Not logged in · Please run /login\""), 1u);
  stop(a, h);
}

// The CLI answers the interrupted turn with the sign-in failure and then an error result: that turn is
// over, and the prompt is not sent again.
TEST_F(ClaudeCli, AnInterruptedTurnIsNotSentAgainAfterTheSignInFailure) {
  ClaudeAdapter a(opts);
  auto h = start(a, spec());
  ASSERT_TRUE(h);
  EventLog events(a.events(*h));
  events.drain(runtime);
  auto turn = rt::block_on(runtime, a.prompt(h, {protocol::items::TextBlock{"hi"}}));
  ASSERT_TRUE(turn.ok());
  ASSERT_TRUE(rt::block_on(runtime, a.interrupt(h, false)).ok());
  auto seen = events.until(runtime, "\"type\":\"turn_failed\"");
  ASSERT_FALSE(seen.empty());
  EXPECT_NE(seen.back().find("\"turn\":\"" + turn.value() + "\""), std::string::npos) << seen.back();
  // A resend would run a second turn of the CLI's, reported as its sign-in failure.
  auto after = events.drain(runtime, 2000ms);
  EXPECT_EQ(count_with(after, "Not logged in"), 0u) << EventLog::joined(after);
  EXPECT_EQ(count_with(after, "\"type\":\"turn_"), 0u) << EventLog::joined(after);
  stop(a, h);
}

TEST_F(ClaudeCli, AResumeTheCliCannotFindFallsBackToAFreshConversation) {
  ClaudeAdapter a(opts);
  std::string id = text::uuid_v4();
  // Listed under another project: our check finds it, the CLI (looking under this folder's project) not.
  fs::create_directories(dir.path() / "cfg" / "projects" / "elsewhere");
  std::ofstream(dir.path() / "cfg" / "projects" / "elsewhere" / (id + ".jsonl")) << "";
  auto r = rt::block_on(runtime, a.resume(spec(), id));
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  auto h = std::move(r).value();
  EventLog events(a.events(*h));
  auto seen = events.drain(runtime);
  EXPECT_EQ(count_with(seen, "Claude had no stored conversation for this session (" + id + ")"), 1u)
      << EventLog::joined(seen);
  stop(a, h);
}

TEST_F(ClaudeCli, AResumeWithoutAnyFallbackTellsTheChildDiedDuringInitialize) {
  auto s = spec();
  s.session_id = "s-" + text::uuid_v4();
  auto r = rt::block_on(runtime, spawn(opts, s, SpawnMode::resume, text::uuid_v4()));
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(is_died_during_initialize(r.error())) << r.error().to_string();
  EXPECT_EQ(r.error().to_string().rfind("claude `initialize` control_request failed: claude control_request "
                                        "`initialize` returned an error: claude exited unexpectedly (stdout closed)",
                                        0),
            0u)
      << r.error().to_string();
}

}  // namespace
}  // namespace qz::adapters::agents::claude::adapter
