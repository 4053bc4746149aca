// The permission mode a chat starts in, through the real Claude Code CLI against the stand-in model
// service: the mode reaches the CLI and decides which tools ask, an "allow for the session" answer switches
// the CLI's mode for the chat's later edits (the client is told, and the chat's relaunches start in it), and
// a mode the CLI does not know fails the start clearly.

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "claude_cli/cli_fixture.hpp"

namespace qz::adapters::agents::claude::adapter {
namespace {

using namespace std::chrono_literals;
using qz::testing::ModelReply;
using testing::count_with;
namespace ap = protocol::approvals;

constexpr const char* kNowAcceptingEdits =
    R"({"type":"notice","level":"info","message":"permission mode is now acceptEdits"})";

class PermissionMode : public CliChat {
 protected:
  // The permission mode the chat's CLI last reported.
  std::optional<std::string> reported_mode(const std::shared_ptr<Handle>& h) {
    auto sh = own_handle<ClaudeHandle>(*h, "test").shared;
    return rt::block_on(runtime, on_chat_call(sh, [](const SharedPtr& chat) { return chat->permission_mode; }));
  }
  std::string file_text() const {
    std::ifstream in(wd() / "f.txt");
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  ModelReply edit(const std::string& id, const std::string& from, const std::string& to) const {
    json::Value input = json::Value::object();
    input["file_path"] = (wd() / "f.txt").string();
    input["old_string"] = from;
    input["new_string"] = to;
    return ModelReply::tool(id, "Edit", input);
  }
  // Prompts for one edit; the events up to the approval it asks for, or up to the turn's end.
  std::vector<std::string> edit_turn(ClaudeAdapter& a, const std::shared_ptr<Handle>& h, EventLog& events,
                                     const std::string& id, const std::string& from, const std::string& to, bool asks) {
    model.push(edit(id, from, to));
    model.push(ModelReply::text("edit step finished"));
    prompt(a, h, "edit the file");
    return events.until(runtime, asks ? "\"type\":\"approval_requested\"" : "\"type\":\"turn_completed\"", 60s);
  }
};

TEST_F(PermissionMode, TheStartModeDecidesWhetherAnEditAsks) {
  const struct {
    const char* name;
    std::optional<std::string> mode;
    bool asks;
    const char* after;  // the file once the turn ended without asking
  } cases[] = {
      {"no mode", std::nullopt, true, nullptr},
      {"default", "default", true, nullptr},
      {"acceptEdits", "acceptEdits", false, "a\nB\nc\n"},
      {"dontAsk", "dontAsk", false, "a\nb\nc\n"},  // refused without asking
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::ofstream(wd() / "f.txt") << "a\nb\nc\n";
    ClaudeAdapter a(opts);
    auto [h, events] = open_chat(a, c.mode);
    ASSERT_TRUE(h);
    auto seen = edit_turn(a, h, *events, "toolu_1", "b", "B", c.asks);
    ASSERT_FALSE(seen.empty());
    if (c.asks) {
      EXPECT_NE(seen.back().find("\"type\":\"approval_requested\""), std::string::npos) << EventLog::joined(seen);
      ASSERT_TRUE(
          rt::block_on(runtime, a.respond(h, approval_id(seen), ap::Allow{ap::OnceScope{}, std::nullopt})).ok());
      auto rest = events->until(runtime, "\"type\":\"turn_completed\"", 60s);
      EXPECT_EQ(file_text(), "a\nB\nc\n");
    } else {
      EXPECT_NE(seen.back().find("\"type\":\"turn_completed\""), std::string::npos) << EventLog::joined(seen);
      EXPECT_EQ(count_with(seen, "approval_requested"), 0u) << EventLog::joined(seen);
      EXPECT_EQ(file_text(), c.after);
    }
    stop(a, h);
  }
}

// The CLI's suggestion for an edit answered "for the session" switches it to accepting edits: the chat's
// next edit runs without asking, and the client is told of the switch once, when it happens.
TEST_F(PermissionMode, AnEditAllowedForTheSessionLetsTheNextEditThrough) {
  std::ofstream(wd() / "f.txt") << "a\nb\nc\n";
  ClaudeAdapter a(opts);
  auto h = start(a, spec());
  ASSERT_TRUE(h);
  EventLog events(a.events(*h));
  auto started = events.drain(runtime);
  EXPECT_EQ(count_with(started, "permission mode is now"), 0u) << EventLog::joined(started);
  auto seen = edit_turn(a, h, events, "toolu_1", "b", "B", true);
  ASSERT_FALSE(seen.empty());
  ASSERT_NE(seen.back().find("\"type\":\"approval_requested\""), std::string::npos) << EventLog::joined(seen);
  EXPECT_NE(seen.back().find("Switch permission mode to acceptEdits (session)"), std::string::npos) << seen.back();
  EXPECT_EQ(count_with(seen, "permission mode is now"), 0u) << EventLog::joined(seen);
  ASSERT_TRUE(rt::block_on(runtime, a.respond(h, approval_id(seen), ap::Allow{ap::SessionScope{}, std::nullopt})).ok());
  auto rest = events.until(runtime, "\"type\":\"turn_completed\"", 60s);
  // The answer carried the suggestion: no fallback to a one-time allow.
  EXPECT_EQ(count_with(rest, "fell back to a one-time allow"), 0u) << EventLog::joined(rest);
  EXPECT_EQ(count_with(rest, kNowAcceptingEdits), 1u) << EventLog::joined(rest);
  EXPECT_EQ(file_text(), "a\nB\nc\n");

  // The next turn's CLI reports the same mode: no change to tell.
  auto next = edit_turn(a, h, events, "toolu_2", "c", "C", false);
  ASSERT_FALSE(next.empty());
  EXPECT_NE(next.back().find("\"type\":\"turn_completed\""), std::string::npos) << EventLog::joined(next);
  EXPECT_EQ(count_with(next, "approval_requested"), 0u) << EventLog::joined(next);
  EXPECT_EQ(count_with(next, "permission mode is now"), 0u) << EventLog::joined(next);
  EXPECT_EQ(file_text(), "a\nB\nC\n");
  stop(a, h);
}

// The mode a chat's CLI was switched to holds for the chat's later CLIs: resumed (a restart) or forked, the
// conversation goes on in it, although a resumed CLI would start in its default mode. Each is started by an
// adapter of its own, as the daemon starts them.
TEST_F(PermissionMode, ARelaunchedChatStartsInTheModeItsCliWasSwitchedTo) {
  const struct {
    const char* name;
    std::optional<std::string> start_mode;
    bool plan;  // the switch comes from a plan approved, else from an edit allowed for the session
    const char* now;
  } cases[] = {
      {"edit allowed for the session", std::nullopt, false, "acceptEdits"},
      {"plan approved", "plan", true, "default"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::ofstream(wd() / "f.txt") << "a\nb\nc\n";
    auto s = spec();
    s.mode = c.start_mode;
    std::shared_ptr<Handle> h;
    {
      ClaudeAdapter a(opts);
      h = start(a, s);
      ASSERT_TRUE(h);
      EventLog events(a.events(*h));
      events.drain(runtime);
      std::vector<std::string> seen;
      if (c.plan) {
        model.push(ModelReply::tool("toolu_plan", "ExitPlanMode", json::Value::object({{"plan", "edit f.txt"}})));
        model.push(ModelReply::text("plan approved"));
        prompt(a, h, "make a plan");
        seen = events.until(runtime, "\"type\":\"approval_requested\"", 60s);
        ASSERT_FALSE(seen.empty());
        EXPECT_NE(seen.back().find("\"kind\":\"plan\""), std::string::npos) << seen.back();
        auto approved =
            rt::block_on(runtime, a.respond(h, approval_id(seen), ap::Allow{ap::OnceScope{}, json::Value::object()}));
        ASSERT_TRUE(approved.ok()) << approved.error().to_string();
      } else {
        seen = edit_turn(a, h, events, "toolu_1", "b", "B", true);
        ASSERT_FALSE(seen.empty());
        ASSERT_TRUE(
            rt::block_on(runtime, a.respond(h, approval_id(seen), ap::Allow{ap::SessionScope{}, std::nullopt})).ok());
      }
      auto rest = events.until(runtime, "\"type\":\"turn_completed\"", 60s);
      EXPECT_EQ(count_with(rest, std::string("\"message\":\"permission mode is now ") + c.now + "\""), 1u)
          << EventLog::joined(rest);
      stop(a, h);
    }
    const std::string conversation = session_id_of(s.session_id);
    auto forked_spec = spec();
    for (const bool fork : {false, true}) {
      SCOPED_TRACE(fork ? "forked" : "resumed");
      ClaudeAdapter a(opts);
      // The chat's own start mode goes with it, as a stored chat's would.
      auto again = fork ? forked_spec : s;
      again.mode = c.start_mode;
      auto r = rt::block_on(runtime, fork ? a.fork(again, conversation) : a.resume(again, conversation));
      ASSERT_TRUE(r.ok()) << r.error().to_string();
      auto rh = std::move(r).value();
      EventLog events(a.events(*rh));
      auto seen = events.drain(runtime);
      // The CLI says which mode it started in; that is no change of the chat's.
      EXPECT_EQ(reported_mode(rh), std::optional<std::string>(c.now));
      EXPECT_EQ(count_with(seen, "permission mode is now"), 0u) << EventLog::joined(seen);
      if (!c.plan) {
        std::ofstream(wd() / "f.txt") << "a\nb\nc\n";
        auto next = edit_turn(a, rh, events, fork ? "toolu_3" : "toolu_2", "c", "C", false);
        ASSERT_FALSE(next.empty());
        EXPECT_EQ(count_with(next, "approval_requested"), 0u) << EventLog::joined(next);
        EXPECT_EQ(file_text(), "a\nb\nC\n");
      }
      stop(a, rh);
    }
  }
}

TEST_F(PermissionMode, AModeTheCliDoesNotKnowFailsTheStartSayingSo) {
  ClaudeAdapter a(opts);
  auto s = spec();
  s.mode = "sometimes";
  auto h = rt::block_on(runtime, a.start(std::move(s)));
  ASSERT_FALSE(h.ok());
  const std::string why = h.error().to_string();
  EXPECT_NE(why.find("'sometimes' is invalid"), std::string::npos) << why;
}

}  // namespace
}  // namespace qz::adapters::agents::claude::adapter
