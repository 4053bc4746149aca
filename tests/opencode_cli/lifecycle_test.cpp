// The shared server's life with chats on it: an unexpected death reported to every chat, resume with the
// transcript replayed, fork onto a copy, the catalog and efforts, and questions answered once.

#include "opencode_cli/fixture.hpp"

namespace qz::adapters::agents::opencode::testing {
namespace {

namespace ap = protocol::approvals;

// The stub's gate holds the answer open halfway, so the kill lands in the middle of chat a's turn
// while chat b is idle on the same server. That lets one death show both what a running turn gets
// and what a quiet chat gets.
TEST_F(OpencodeServerTest, UnexpectedDeathFailsTheTurnAndEndsEveryChat) {
  adapter = start_server();
  ASSERT_TRUE(adapter);
  auto gate = std::make_shared<::qz::testing::StubGate>();
  // The stub sends "Working" and then waits on the gate, so "..." cannot have streamed when the
  // server dies. This is why the completed item below must hold exactly "Working".
  model.script({.text = {"Working", "..."}, .gate = gate});
  auto [a, alog] = open_chat(spec());
  auto [b, blog] = open_chat(spec());
  ASSERT_TRUE(a && b);
  std::string turn = prompt(a, "go");
  // The first delta proves that an answer is open. A kill before it could leave no item to
  // complete.
  alog->until(runtime, "\"item_delta\"", 60s);
  // SIGKILL cannot be caught, so the server gets no chance to say goodbye to its chats, and the
  // exit status carries the signal 9 that the notice names.
  ASSERT_EQ(::kill(static_cast<pid_t>(adapter->server_pid()), SIGKILL), 0);
  auto seen = alog->until(runtime, "\"state\":\"idle\"", 20s);
  // Releases the stub's handler, which still waits on the gate for a request whose client is dead.
  gate->open();
  auto all = EventLog::joined(seen);
  const std::string why = "opencode serve exited unexpectedly (signal: 9 (SIGKILL))";
  // The turn fails once: by the watcher's report, or by its own message request, which the death cut off.
  EXPECT_EQ(count_with(seen, R"({"type":"turn_failed","turn":")" + turn + "\""), 1u) << all;
  EXPECT_EQ(count_with(seen, R"({"type":"notice","level":"error","message":")" + why + "\"}"), 1u) << all;
  // The answer that was streaming ends with what streamed, before the turn.
  auto failed = std::find_if(seen.begin(), seen.end(),
                             [](const auto& e) { return e.find("\"turn_failed\"") != std::string::npos; });
  // With one completion in the whole log and one in this slice, the only completion must come
  // before the failure.
  std::vector<std::string> before(seen.begin(), failed);
  EXPECT_EQ(count_with(seen, "\"item_completed\""), 1u) << all;
  EXPECT_EQ(count_with(before, R"("item_completed","item_id":"prt_)"), 1u) << all;
  EXPECT_EQ(count_with(before, R"("content":[{"type":"text","text":"Working"}])"), 1u) << all;
  alog->drain(runtime);
  EXPECT_TRUE(alog->ended());
  // The other chat had no turn: the notice and the end only.
  auto bseen = blog->drain(runtime, 2s);
  EXPECT_EQ(count_with(bseen, "\"turn_failed\""), 0u);
  EXPECT_EQ(count_with(bseen, why), 1u);
  EXPECT_TRUE(blog->ended());
  // The adapter stays set, so TearDown still stops it and checks that the server's process group
  // is gone.
  EXPECT_FALSE(adapter->alive());
}

TEST_F(OpencodeServerTest, ResumeReplaysTheTranscriptAndForkAttachesACopy) {
  adapter = start_server();
  ASSERT_TRUE(adapter);
  model.script({.text = {"Remembered answer"}});
  auto [h, log] = open_chat(spec());
  ASSERT_TRUE(h);
  prompt(h, "remember this");
  auto first = log->until(runtime, "\"turn_completed\"", 60s);
  std::string id = *adapter->harness_session_id(*h);
  // This closes the chat only. The adapter keeps running, and the resumes below go by the session
  // id.
  ASSERT_TRUE(rt::block_on(runtime, adapter->shutdown(h)).ok());

  // The second round shows that a resume leaves the stored transcript as it was: a replay that
  // added to it would give two completed items here.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    auto r = rt::block_on(runtime, adapter->resume(spec(), id));
    ASSERT_TRUE(r.ok()) << r.error().to_string();
    EXPECT_EQ(adapter->harness_session_id(*r.value()), id);
    EventLog rlog(adapter->events(*r.value()));
    // A resume runs no turn, so there is no closing turn event to wait for and the log is read for
    // a limited time instead.
    auto replayed = rlog.drain(runtime, 1500ms);
    auto all = EventLog::joined(replayed);
    // The answer comes back as a completed item with its original id; the user's prompt is not an item.
    EXPECT_EQ(count_with(replayed, "\"item_completed\""), 1u) << all;
    EXPECT_EQ(count_with(replayed, "Remembered answer"), 1u) << all;
    EXPECT_EQ(count_with(replayed, "\"item_started\""), 0u) << all;
    EXPECT_EQ(count_with(replayed, "\"turn_"), 0u) << all;
    ASSERT_TRUE(rt::block_on(runtime, adapter->shutdown(r.value())).ok());
  }

  // A chat whose log holds the answer already gets nothing again.
  auto answered = std::find_if(first.begin(), first.end(),
                               [](const auto& e) { return e.find("\"item_completed\"") != std::string::npos; });
  ASSERT_NE(answered, first.end());
  // The searched text is 11 characters long, so `at` is the first character of the id. In
  // "item_id":"prt_1" found at 0, the id starts at 11, the closing quote is at 16, and the length
  // is 5.
  const auto at = answered->find("\"item_id\":\"") + 11;
  SessionSpec logged = spec();
  // The first id matches no item of the replay, so an unknown id in the list must do no harm. The
  // second is the answer's own id, which holds the replay back.
  logged.completed_items = {"i-the-users-prompt", answered->substr(at, answered->find('"', at) - at)};
  auto known = rt::block_on(runtime, adapter->resume(logged, id));
  ASSERT_TRUE(known.ok()) << known.error().to_string();
  EventLog klog(adapter->events(*known.value()));
  auto quiet = klog.drain(runtime, 1500ms);
  EXPECT_EQ(count_with(quiet, "\"item_"), 0u) << EventLog::joined(quiet);
  ASSERT_TRUE(rt::block_on(runtime, adapter->shutdown(known.value())).ok());

  // This spec lists no completed items, so the silence checked below comes from the fork itself
  // and not from the filter used above.
  auto f = rt::block_on(runtime, adapter->fork(spec(), id));
  ASSERT_TRUE(f.ok()) << f.error().to_string();
  EXPECT_NE(adapter->harness_session_id(*f.value()), id);
  EventLog flog(adapter->events(*f.value()));
  auto forked = flog.drain(runtime, 1500ms);
  EXPECT_EQ(count_with(forked, "\"item_completed\""), 0u) << EventLog::joined(forked);

  auto bad = rt::block_on(runtime, adapter->resume(spec(), "ses_missing"));
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().contexts().front(), "resuming opencode session ses_missing");
}

TEST_F(OpencodeServerTest, CatalogEffortsAndModelChoice) {
  adapter = start_server();
  ASSERT_TRUE(adapter);
  auto [h, log] = open_chat(spec());
  ASSERT_TRUE(h);
  auto caps = adapter->capabilities(*h);
  EXPECT_NE(std::find(caps.models.begin(), caps.models.end(), "stub/m1"), caps.models.end());
  // The comparison is sensitive to order: the stub's configuration names high before low, yet low
  // is expected first.
  EXPECT_EQ(caps.efforts, (std::vector<std::string>{"low", "high"}));
  EXPECT_TRUE(caps.set_effort);
  EXPECT_TRUE(caps.fork);
  // The server was started without a RuntimeCollab.
  EXPECT_FALSE(caps.collab);
  // The spec names no model, so the reported one is the configuration's default.
  auto start = log->drain(runtime, 500ms);
  EXPECT_EQ(count_with(start, R"({"type":"session_model","model":"stub/m1"})"), 1u) << EventLog::joined(start);

  struct Case {
    std::string effort;
    std::string outcome;  // the event, or the error
  };
  std::vector<Case> cases = {
      {"high", R"({"type":"session_effort","effort":"high"})"},
      {"default", R"({"type":"session_effort","effort":null})"},
      {"max", "opencode: `stub/m1` offers low, high as variants, not `max`"},
  };
  // A wrong outcome fails in either branch: an accepted "max" finds no event with the error's
  // text, and a refused "high" gives an error that is not the event's text.
  for (const auto& c : cases) {
    auto r = rt::block_on(runtime, adapter->set_effort(h, c.effort));
    if (r.ok()) {
      auto seen = log->drain(runtime, 300ms);
      EXPECT_EQ(count_with(seen, c.outcome), 1u) << EventLog::joined(seen);
    } else {
      EXPECT_EQ(r.error().to_string(), c.outcome);
    }
  }
  auto no_slash = rt::block_on(runtime, adapter->set_model(h, "m1"));
  ASSERT_FALSE(no_slash.ok());
  EXPECT_EQ(no_slash.error().message(), "opencode: model must be \"providerID/modelID\" (got `m1`)");
  // This name has the provider/model form, so it gets past the refusal above and fails on the
  // lookup instead.
  auto unknown = rt::block_on(runtime, adapter->set_model(h, "stub/m9"));
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.error().message(),
            "opencode: model `stub/m9` isn't offered by a connected provider (`capabilities.get` lists what is)");
  // A new chat naming an effort its model does not offer is refused before anything is made.
  auto s = spec();
  s.effort = "max";
  auto refused = rt::block_on(runtime, adapter->start(s));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(), "opencode: `stub/m1` offers low, high as variants, not `max`");

  auto catalog = rt::block_on(runtime, adapter->catalog((dir.path() / "wd").string()));
  ASSERT_TRUE(catalog.ok());
  EXPECT_EQ(catalog->default_model, "stub/m1");
}

TEST_F(OpencodeServerTest, QuestionAnsweredOnce) {
  // The extra text is appended inside the configuration's outer object, after its last member, so
  // it has to begin with a comma.
  adapter = start_server(R"(,"permission":{"question":"allow"})");
  ASSERT_TRUE(adapter);
  model.script(
      {.tool = "question",
       .tool_args =
           R"({"questions":[{"question":"Which one?","header":"Pick","options":[{"label":"A","description":"first"},{"label":"B","description":"second"}]}]})"});
  // The turn makes a second model request once the tool has its result, and that request takes
  // this reply.
  model.script({.text = {"you chose"}});
  auto [h, log] = open_chat(spec());
  ASSERT_TRUE(h);
  prompt(h, "ask me");
  auto asked = log->until(runtime, "\"approval_requested\"", 60s);
  const auto& req = asked.back();
  EXPECT_NE(req.find(R"("title":"Pick")"), std::string::npos) << req;
  auto at = req.find("\"id\":\"a-");
  ASSERT_NE(at, std::string::npos);
  // The id starts 6 characters after the match and keeps its "a-". In "id":"a-7" found at 0, the
  // closing quote is at 9, so the length is 9 - 6 - 0 = 3.
  std::string id = req.substr(at + 6, req.find('"', at + 6) - at - 6);
  // The answer is keyed "0" for the only question and picks the option by its label.
  ap::ApprovalDecision choice =
      ap::Allow{ap::OnceScope{}, json::parse(R"({"answers":{"0":{"selected":["B"]}}})").value()};
  auto r = rt::block_on(runtime, adapter->respond(h, id, choice));
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  auto rest = log->until(runtime, "\"turn_completed\"", 60s);
  EXPECT_EQ(count_with(rest, "\"approval_resolved\""), 1u) << EventLog::joined(rest);
  // The answer reached the model with the tool's result.
  bool answered = false;
  for (const auto& t : model.turns()) answered = answered || t.body.find("B") != std::string::npos;
  EXPECT_TRUE(answered);
}

}  // namespace
}  // namespace qz::adapters::agents::opencode::testing
