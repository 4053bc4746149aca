// A Claude Code child lost while it runs a tool (killed, or stopped with the daemon): the tool's item is
// closed as failed, so no item of the dying turn stays open.

#include <gtest/gtest.h>
#include <signal.h>

#include <thread>

#include "claude_cli/cli_fixture.hpp"
#include "common/proc_helpers.hpp"

namespace qz::adapters::agents::claude::adapter {
namespace {

using namespace std::chrono_literals;
using qz::testing::ModelReply;
using testing::count_with;
namespace ap = protocol::approvals;

using LostChild = CliChat;

TEST_F(LostChild, AToolInFlightIsClosedWhenTheChildIsKilledOrStopped) {
  for (const bool killed : {true, false}) {
    SCOPED_TRACE(killed ? "killed" : "stopped");
    ClaudeAdapter a(opts);
    auto [h, events] = open_chat(a);
    ASSERT_TRUE(h);
    auto input = json::parse(R"({"command":"echo up > started.txt; sleep 60; echo end","description":"wait"})");
    model.push(ModelReply::tool("toolu_sleep", "Bash", input.value()));
    prompt(a, h, "wait a minute");
    auto seen = events->until(runtime, "\"type\":\"approval_requested\"", 60s);
    ASSERT_FALSE(seen.empty());
    ASSERT_TRUE(rt::block_on(runtime, a.respond(h, approval_id(seen), ap::Allow{ap::OnceScope{}, std::nullopt})).ok());
    events->until(runtime, "\"type\":\"approval_resolved\"");
    // The command runs; its item stays open meanwhile.
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (!std::filesystem::exists(wd() / "started.txt") && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(20ms);
    ASSERT_TRUE(std::filesystem::exists(wd() / "started.txt"));
    std::filesystem::remove(wd() / "started.txt");
    auto quiet = events->drain(runtime, 300ms);
    EXPECT_EQ(count_with(quiet, "\"type\":\"item_completed\""), 0u) << EventLog::joined(quiet);
    std::vector<std::string> rest;
    if (killed) {
      ASSERT_TRUE(h->root_pid());
      ::kill(-static_cast<pid_t>(*h->root_pid()), SIGKILL);
      rest = events->until(runtime, "\"type\":\"turn_failed\"", 30s);
      auto tail = events->drain(runtime);
      rest.insert(rest.end(), tail.begin(), tail.end());
      EXPECT_TRUE(events->ended());
    } else {
      stop(a, h);
      rest = events->drain(runtime);
    }
    EXPECT_EQ(count_with(rest, "\"type\":\"item_completed\""), 1u) << EventLog::joined(rest);
    EXPECT_EQ(
        count_with(rest, R"("payload":{"type":"command_exec","command":"echo up > started.txt; sleep 60; echo end")"),
        1u)
        << EventLog::joined(rest);
    EXPECT_EQ(count_with(rest, R"("exit":1})"), 1u) << EventLog::joined(rest);
    // The command ran in a session of its own, which the end of the CLI's group does not reach; it ends with
    // the CLI all the same.
    EXPECT_TRUE(qz::testing::eventually([&] { return strays().empty(); }, 20s))
        << strays().size() << " process(es) still run in the chat's folder";
    if (killed) stop(a, h);
  }
}

}  // namespace
}  // namespace qz::adapters::agents::claude::adapter
