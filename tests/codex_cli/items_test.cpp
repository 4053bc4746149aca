// The thread items the real `codex app-server` reports for the tools a model uses, each mapped to the
// chat's item (commands, patches, image views, web searches, a plan in Plan mode, a compacted context),
// with their deltas.

#include <fstream>

#include "codex_cli/codex_fixture.hpp"

namespace qz::adapters::agents::codex::testing {
namespace {

using Svc = qz::testing::codex::ModelService;

// The one event of `kind` for item `id`.
std::string item_event(const std::vector<std::string>& seen, const std::string& kind, const std::string& id) {
  std::string found;
  for (const auto& e : seen)
    if (e.starts_with("{\"type\":\"" + kind + "\",\"item_id\":\"" + id + "\"")) {
      EXPECT_TRUE(found.empty()) << "twice: " << e;
      found = e;
    }
  EXPECT_FALSE(found.empty()) << "no " << kind << " for " << id << " in\n" << EventLog::joined(seen);
  return found;
}

TEST_F(CodexCli, EachToolsItemIsMappedToTheChatsItem) {
  static const char kPng[] =
      "\x89\x50\x4e\x47\x0d\x0a\x1a\x0a\x00\x00\x00\x0d\x49\x48\x44\x52\x00\x00\x00\x01\x00\x00\x00\x01\x08\x06\x00"
      "\x00\x00\x1f\x15\xc4\x89\x00\x00\x00\x0d\x49\x44\x41\x54\x78\xda\x63\x64\xf8\xcf\x50\x0f\x00\x03\x86\x01\x80"
      "\x5a\x34\x7d\x6b\x00\x00\x00\x00\x49\x45\x4e\x44\xae\x42\x60\x82";
  std::ofstream(proj() / "dot.png", std::ios::binary).write(kPng, sizeof kPng - 1);
  const std::string image = (proj() / "dot.png").string();
  service.then(Svc::stream({Svc::call("exec_command", {{"cmd", "echo mapped"}}, "call_echo")}));
  service.then(
      Svc::stream({Svc::patch("*** Begin Patch\n*** Add File: added.txt\n+added\n*** End Patch\n", "call_patch")}));
  service.then(Svc::stream({Svc::call("view_image", {{"path", image}}, "call_view")}));
  service.then(Svc::stream({Svc::web_search("codex stand-in weather"), Svc::message("searched", "msg_2")}));
  service.then(Svc::text("Here is my plan.\n<proposed_plan>\n# Fix it\n1. Read the code\n</proposed_plan>"));

  auto h = start(spec());
  ASSERT_TRUE(h);
  EventLog events(codex.events(*h));
  auto turn = run(codex.prompt(h, {text_block("use your tools")}));
  ASSERT_TRUE(turn.ok()) << turn.error().to_string();
  // The first command's end tells whether the sandbox runs; without it Codex asks to retry unsandboxed and the
  // turn waits for that answer.
  auto seen = events.until(runtime, "\"item_completed\",\"item_id\":\"call_echo\"");
  if (sandbox_unavailable(seen)) {
    stop(h);
    GTEST_SKIP() << "Codex's command sandbox (bubblewrap) cannot start on this machine";
  }
  for (auto& e : events.until(runtime, "turn_completed")) seen.push_back(std::move(e));
  EXPECT_EQ(count_with(seen, "approval_requested"), 0u)
      << "a sandboxed command and a patch inside the project run unasked";

  auto ran = item_event(seen, "item_completed", "call_echo");
  EXPECT_NE(ran.find("\"payload\":{\"type\":\"command_exec\",\"command\":"), std::string::npos) << ran;
  EXPECT_NE(ran.find("echo mapped"), std::string::npos) << ran;
  EXPECT_NE(ran.find("\"cwd\":\"" + proj().string() + "\",\"output\":\"mapped\\n\",\"exit\":0}"), std::string::npos)
      << ran;
  // Codex streams a short command's output only sometimes (it may come whole with the item's end): each
  // output line it does send is the command's item delta.
  const std::size_t output_lines = count_with(events.raws(), "\"method\":\"item/commandExecution/outputDelta\"");
  EXPECT_EQ(
      count_with(events.all(), "{\"type\":\"item_delta\",\"item_id\":\"call_echo\",\"delta\":{\"type\":\"output\""),
      output_lines);
  EXPECT_NE(item_event(seen, "item_started", "call_echo").find("\"turn\":\"" + turn.value() + "\""), std::string::npos);

  auto patched = item_event(seen, "item_completed", "call_patch");
  EXPECT_NE(patched.find("\"payload\":{\"type\":\"file_change\""), std::string::npos) << patched;
  EXPECT_NE(patched.find("added.txt"), std::string::npos) << patched;
  EXPECT_NE(patched.find("\"diff\":{\"unified\":\"diff --git a/"), std::string::npos) << patched;
  EXPECT_NE(patched.find("\"applied\":true"), std::string::npos) << patched;
  EXPECT_TRUE(fs::exists(proj() / "added.txt"));

  // Kinds of their own that the chat has no item for stay tool calls under Codex's name.
  auto viewed = item_event(seen, "item_completed", "call_view");
  EXPECT_NE(viewed.find("\"payload\":{\"type\":\"tool_call\",\"name\":\"imageView\""), std::string::npos) << viewed;
  EXPECT_NE(viewed.find(image), std::string::npos) << viewed;

  EXPECT_NE(item_event(seen, "item_completed", "ws_1")
                .find("\"payload\":{\"type\":\"web_search\",\"query\":\"codex stand-in weather\",\"results\":[]}"),
            std::string::npos);
  EXPECT_NE(item_event(seen, "item_completed", "msg_2").find("\"text\":\"searched\""), std::string::npos);

  // In Plan mode the proposed plan is an item of its own, streamed, beside the message around it.
  plan_mode(h);
  auto planning = run(codex.prompt(h, {text_block("plan it")}));
  ASSERT_TRUE(planning.ok()) << planning.error().to_string();
  seen = events.until(runtime, "turn_completed");
  const std::string steps =
      "\"payload\":{\"type\":\"plan\",\"steps\":[{\"text\":\"# Fix it\\n1. Read the code\\n\",\"status\":\"active\"}]}";
  std::string plan_item;
  for (const auto& e : seen)
    if (e.starts_with("{\"type\":\"item_completed\"") && e.find(steps) != std::string::npos) plan_item = e;
  ASSERT_FALSE(plan_item.empty()) << EventLog::joined(seen);
  const std::size_t from = std::string_view("{\"type\":\"item_completed\",\"item_id\":\"").size();
  const std::string plan_id = plan_item.substr(from, plan_item.find('"', from) - from);
  std::string streamed;  // the plan's text deltas, in order
  const std::string delta =
      "{\"type\":\"item_delta\",\"item_id\":\"" + plan_id + "\",\"delta\":{\"type\":\"text\",\"text\":";
  for (const auto& e : seen)
    if (e.starts_with(delta)) streamed += json::parse(e).value()["delta"]["text"].get<std::string>();
  EXPECT_EQ(streamed, "# Fix it\n1. Read the code\n") << EventLog::joined(seen);
  EXPECT_NE(item_event(seen, "item_started", plan_id).find("\"turn\":\"" + planning.value() + "\""), std::string::npos);
  EXPECT_EQ(count_with(seen, "\"text\":\"Here is my plan.\\n\"}]}"), 1u) << EventLog::joined(seen);
  stop(h);
}

TEST_F(CodexCli, ACompactedContextIsAnItemOfTheTurnThatCompactedIt) {
  // A context limit below one turn's tokens: the next turn starts by compacting the thread, which asks the
  // model for a summary first.
  const std::string config = qz::testing::read_file(codex_home() / "config.toml");
  std::ofstream(codex_home() / "config.toml") << "model_auto_compact_token_limit = 50\n" << config;
  service.then(Svc::text("one"));
  service.then(Svc::text("what was said so far"));
  service.then(Svc::text("two"));
  auto h = start(spec());
  ASSERT_TRUE(h);
  EventLog events(codex.events(*h));
  ASSERT_TRUE(run(codex.prompt(h, {text_block("first")})).ok());
  auto first = events.until(runtime, "turn_completed");
  EXPECT_EQ(count_with(first, "contextCompaction"), 0u) << EventLog::joined(first);
  auto second = run(codex.prompt(h, {text_block("second")}));
  ASSERT_TRUE(second.ok()) << second.error().to_string();
  auto seen = events.until(runtime, "turn_completed");
  std::string compacted;
  for (const auto& e : seen)
    if (e.starts_with("{\"type\":\"item_started\"") && e.find("\"name\":\"contextCompaction\"") != std::string::npos)
      compacted = e;
  ASSERT_FALSE(compacted.empty()) << EventLog::joined(seen);
  EXPECT_NE(compacted.find("\"turn\":\"" + second.value() + "\""), std::string::npos) << compacted;
  EXPECT_NE(compacted.find("\"kind\":\"other\""), std::string::npos) << compacted;
  const std::size_t from = std::string_view("{\"type\":\"item_started\",\"item_id\":\"").size();
  const std::string id = compacted.substr(from, compacted.find('"', from) - from);
  EXPECT_EQ(count_with(seen, "{\"type\":\"item_completed\",\"item_id\":\"" + id + "\""), 1u) << EventLog::joined(seen);
  EXPECT_EQ(count_with(seen, "\"text\":\"two\"}]}"), 1u) << EventLog::joined(seen);
  EXPECT_EQ(service.turns().size(), 3u);
  stop(h);
}

}  // namespace
}  // namespace qz::adapters::agents::codex::testing
