// Opening ACP sessions against the SDK agent: the handshake, new sessions with their modes, models and
// options, resume, load and fork where the agent offers them, authentication refusals, setting changes,
// steering, checkpoints with rewind, and shutdown.

#include "acp_sdk/acp_fixture.hpp"

namespace qz::adapters::agents::acp::testing {
namespace {

// The agent's side is checked through what it logged, the adapter's side through the handle. The
// same secret is looked for twice, in the `session/new` server entry and in the agent's process
// environment, because the two are filled separately.
TEST_F(AcpAgent, HandshakeSendsTheClientsCapabilitiesAsRequestOne) {
  ::setenv("CLAUDECODE", "1", 1);
  // CLAUDECODE must still be set in this process while the agent is spawned, or its absence from
  // the agent's environment below would prove nothing. It is unset right afterwards so that later
  // tests in this process don't inherit it.
  start("", [](SessionSpec& s) {
    s.mcp_servers.push_back({"quillory", "/bin/qz", {"mcp"}, {{"QZ_MCP_SECRET", "s3"}}});
    s.env.push_back({"ACCOUNT_VAR", "acct"});
  });
  ::unsetenv("CLAUDECODE");
  auto init = received("initialize");
  ASSERT_EQ(init.size(), 1u);
  // The whole request is compared as text, so an added, dropped or changed capability fails here,
  // not only a wrong value.
  EXPECT_EQ(
      json::dump(init[0]),
      R"({"protocolVersion":1,"clientCapabilities":{"fs":{"readTextFile":false,"writeTextFile":false},"terminal":false,)"
      R"("auth":{"terminal":false},"elicitation":{"form":{},"url":{}}},"clientInfo":{"name":"velmar-row","version":"0.1.1"}})");
  auto news = received("session/new");
  ASSERT_EQ(news.size(), 1u);
  // The entry carries its own environment: an agent may start its MCP servers with a minimal one.
  EXPECT_EQ(
      json::dump(news[0]["mcpServers"]),
      R"([{"name":"quillory","command":"/bin/qz","args":["mcp"],"env":[{"name":"QZ_MCP_SECRET","value":"s3"}]}])");
  EXPECT_TRUE(adapter().capabilities(*handle).collab);
  EXPECT_EQ(adapter().harness_session_id(*handle), "sess-1");
  // The agent's environment: Claude Code's markers removed, the account's and the servers' variables added.
  auto c = handle->child_process();
  ASSERT_TRUE(c);
  // `/proc/<pid>/environ` holds the environment the process was executed with, as NUL-separated
  // entries. It is read into a string with its length, so `find` searches past the NULs.
  std::ifstream env("/proc/" + std::to_string(c->pid) + "/environ");
  std::string all((std::istreambuf_iterator<char>(env)), {});
  EXPECT_EQ(all.find("CLAUDECODE="), std::string::npos);
  EXPECT_NE(all.find("QZ_MCP_SECRET=s3"), std::string::npos);
  EXPECT_NE(all.find("ACCOUNT_VAR=acct"), std::string::npos);
}

// Only the start and the tail of the message are compared; what stands between them is left open.
// The tail shows that several stderr lines are joined with ` | ` in the order they were printed.
TEST_F(AcpAgent, FailedHandshakeReportsTheAgentsLastStderrLines) {
  auto h = try_start(spec("--init-fail"));
  ASSERT_FALSE(h.ok());
  const std::string text = h.error().to_string();
  EXPECT_TRUE(text.starts_with("acp `initialize` failed: ")) << text;
  EXPECT_NE(text.find("` printed: Error: no credentials configured | hint: run the login first"), std::string::npos)
      << text;
}

// The settings are given in the spec, so they are applied while the session opens and their events
// land in `start_events`. The later change is read from `log` instead, which is why each count is
// exactly one.
TEST_F(AcpAgent, ChatSettingsAreAppliedAtStartAndChangedLater) {
  start("--config --modes", [](SessionSpec& s) {
    s.model = "deep";
    s.effort = "high";
    s.mode = "code";
  });
  auto sets = received("session/set_config_option");
  // Two requests, model before effort: the mode is not a third one, since it goes out through
  // `session/set_mode`.
  ASSERT_EQ(sets.size(), 2u);
  EXPECT_EQ(json::dump(sets[0]), R"({"sessionId":"sess-1","configId":"model","value":"deep"})");
  EXPECT_EQ(json::dump(sets[1]), R"({"sessionId":"sess-1","configId":"effort","value":"high"})");
  ASSERT_EQ(received("session/set_mode").size(), 1u);
  EXPECT_EQ(count_with(start_events, R"({"type":"session_model","model":"deep"})"), 1u)
      << EventLog::joined(start_events);
  EXPECT_EQ(count_with(start_events, R"({"type":"session_effort","effort":"high"})"), 1u);
  auto caps = adapter().capabilities(*handle);
  EXPECT_EQ(caps.models, (std::vector<std::string>{"fast", "deep"}));
  ASSERT_EQ(caps.model_options.size(), 2u);
  EXPECT_EQ(caps.model_options[0].provider, "Acme");
  EXPECT_EQ(caps.efforts, (std::vector<std::string>{"low", "high"}));
  EXPECT_EQ(caps.modes, (std::vector<std::string>{"ask", "code"}));

  // A value outside the agent's list is refused with an error that names the allowed values, in
  // the order the agent offered them.
  auto bad = rt::block_on(runtime, adapter().set_model(handle, "nope"));
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(), "`nope` is not one of the agent's Model values (fast, deep)");
  ASSERT_TRUE(rt::block_on(runtime, adapter().set_model(handle, "fast")).ok());
  auto ev = log->drain(runtime, 300ms);
  EXPECT_EQ(count_with(ev, R"({"type":"session_model","model":"fast"})"), 1u);
}

// The counterpart of the config-option test: with `--models` the same `set_model` call reaches the
// agent as `session/set_model` with a `modelId`. Nothing here offers an effort, and no checkpoint
// directory is set, so `set_effort` and `rewind` are refused as unsupported.
TEST_F(AcpAgent, SettingsTheAgentLacksAreUnsupported) {
  start("--models");
  ASSERT_TRUE(rt::block_on(runtime, adapter().set_model(handle, "m-large")).ok());
  auto sm = received("session/set_model");
  ASSERT_EQ(sm.size(), 1u);
  EXPECT_EQ(json::dump(sm[0]), R"({"sessionId":"sess-1","modelId":"m-large"})");
  auto effort = rt::block_on(runtime, adapter().set_effort(handle, "high"));
  ASSERT_FALSE(effort.ok());
  EXPECT_EQ(effort.error().message(), "set_effort is not supported by this adapter");
  auto caps = adapter().capabilities(*handle);
  EXPECT_EQ(caps.model_options[1].label, "m-large") << "an empty name shows the id";
  auto rewind = rt::block_on(runtime, adapter().rewind(handle, "t-x"));
  ASSERT_FALSE(rewind.ok());
  EXPECT_EQ(rewind.error().message(), "rewind is not supported by this adapter");
}

// The catalog probe opens a session only to read what the agent offers, then stops the agent.
TEST_F(AcpAgent, CatalogProbeReadsTheOfferedModelsAndStopsTheAgent) {
  // The probe takes a command and gives back no handle, so the log path is put into the command by
  // hand; `received` below depends on it.
  auto cat = rt::block_on(
      runtime, adapter().probe_catalog(agent_cmd("--config --log=" + (dir / "agent.log").string()), {}, dir / "wd"));
  ASSERT_TRUE(cat.ok()) << cat.error().to_string();
  ASSERT_EQ(cat.value().models.size(), 2u);
  EXPECT_EQ(cat.value().models[0].value, "fast");
  EXPECT_EQ(cat.value().models[0].provider, "Acme");
  EXPECT_EQ(cat.value().models[1].value, "deep");
  ASSERT_TRUE(cat.value().default_model);
  // Both sides must agree for each model: efforts are empty exactly when the model is not the
  // default. If the default were `fast`, `fast` would have to list efforts and `deep` none.
  for (const auto& m : cat.value().models)
    EXPECT_EQ(m.efforts.empty(), m.value != *cat.value().default_model)
        << m.value << ": efforts only on the current model";
  EXPECT_EQ(received("session/new").size(), 1u);
  EXPECT_EQ(received("session/prompt").size(), 0u);
  // Nothing of the agent is left running: its log names its pid.
  auto start = received("started");
  ASSERT_EQ(start.size(), 1u);
  // Signal 0 delivers nothing and only tells whether the pid exists. A zombie still counts as
  // existing, so this passes only once the agent has exited and been reaped, which may take a
  // moment; hence the polling.
  EXPECT_TRUE(::qz::testing::eventually([&] { return ::kill(start[0]["pid"].get<int>(), 0) != 0; }, 10s));
}

// How a stored chat is reopened depends on what the agent advertised.
TEST_F(AcpAgent, ResumeLoadAndForkFollowTheAgentsCapabilities) {
  struct Case {
    std::string flags;
    bool fork;
    std::string method;  // sent to the agent, or empty when refused
    std::string error;
  };
  // The first case offers both ways and expects `session/resume`, so resume wins over load. The
  // last one offers load alone, which is not enough for a fork.
  const std::vector<Case> cases = {
      {"--resume --load", false, "session/resume", ""},
      {"--load", false, "session/load", ""},
      {"", false, "",
       "acp resume (the agent advertises neither sessionCapabilities.resume nor loadSession) is not supported by this "
       "adapter"},
      {"--fork --load", true, "session/fork", ""},
      {"--load", true, "", "fork is not supported by this adapter"},
  };
  for (const auto& c : cases) {
    // Each case starts with an empty log; otherwise the counts of one would include the requests
    // of the cases before it.
    fs::remove(dir / "agent.log");
    auto op = c.fork ? adapter().fork(spec(c.flags), "sess-old") : adapter().resume(spec(c.flags), "sess-old");
    auto h = rt::block_on(runtime, std::move(op));
    // A non-empty `error` marks a refusal: there is no handle to look at, so the rest of the loop
    // body is skipped.
    if (!c.error.empty()) {
      ASSERT_FALSE(h.ok()) << c.flags;
      EXPECT_EQ(h.error().message(), c.error);
      continue;
    }
    ASSERT_TRUE(h.ok()) << c.flags << ": " << h.error().to_string();
    track(h.value());
    auto sent = received(c.method);
    ASSERT_EQ(sent.size(), 1u) << c.method;
    EXPECT_EQ(sent[0]["sessionId"], "sess-old");
    auto events = EventLog(adapter().events(*h.value())).drain(runtime, 300ms);
    EXPECT_EQ(count_with(events, "replayed"), 0u) << "history replayed by a load stays out of the timeline";
    if (c.fork) {
      EXPECT_EQ(adapter().harness_session_id(*h.value()), "sess-1") << "the copy, not the source";
      EXPECT_EQ(received("session/load").size(), 1u) << "a fork without state is reopened to read it";
      EXPECT_TRUE(adapter().capabilities(*h.value()).fork);
    } else {
      EXPECT_EQ(adapter().harness_session_id(*h.value()), "sess-old");
    }
  }
}

// Refusal means that no attempt was made either: the agent's log must hold no `authenticate`
// request, although two methods were offered.
TEST_F(AcpAgent, AnAgentThatDemandsAuthenticationIsRefusedWithItsMethods) {
  auto h = try_start(spec("--auth"));
  ASSERT_FALSE(h.ok());
  EXPECT_EQ(h.error().to_string(),
            "acp agent requires authentication (Authentication required); the agent offers auth methods: `token` (API "
            "token), `browser` (Browser); not authenticating automatically: the gateway has no non-interactive auth "
            "plan for this agent command (authenticate it out of band, or provision its credentials)");
  EXPECT_TRUE(received("authenticate").empty());
}

// The method appears twice in the text, once from the opening step and once from the failed
// request, followed by the agent's error object as it was sent.
TEST_F(AcpAgent, SessionOpenFailureNamesTheMethod) {
  auto h = try_start(spec("--new-fail"));
  ASSERT_FALSE(h.ok());
  EXPECT_EQ(
      h.error().to_string(),
      R"(acp `session/new` failed: acp `session/new` returned an error: {"code":-32603,"message":"cannot open sessions today"})");
}

TEST_F(AcpAgent, SteeringGoesIntoTheRunningTurnOrFallsBackToAQueuedPrompt) {
  // This has to be shorter than the 800 ms the running turn sleeps, so that the timeout case
  // expires while the turn is still going. The notice gives the limit in whole seconds, so 500 ms
  // reads as `0s` in the table below.
  timings.steering = 500ms;
  start("--steering");
  EXPECT_TRUE(adapter().capabilities(*handle).steer);
  struct Case {
    std::string text;
    std::string notice;  // empty: none
    bool queued;         // a new turn follows the running one
  };
  const std::vector<Case> cases = {
      {"steer-ok", "", false},
      {"steer-new", "acp: the agent started a separate turn for the steered message", false},
      {"steer-timeout", "acp: the agent didn't confirm the steered message within 0s", false},
      {"steer-prompt", "", true},
      {"steer-error", "acp: steering the running turn failed, queued the message as the next turn instead", true},
  };
  for (const auto& c : cases) {
    prompt("say:go;sleep:800");
    // Seeing "go" proves that the turn is running before the message is steered. It also consumes
    // that turn's own `turn_started`, so the count at the end of the loop sees only a follow-up
    // turn.
    log->until(runtime, R"("text":"go")");
    auto steered = rt::block_on(
        runtime, adapter().steer(handle, {protocol::items::ContentBlock(protocol::items::TextBlock{c.text})}));
    ASSERT_TRUE(steered.ok()) << c.text;
    // In the queued cases the follow-up's `turn_started` must be among these events, so no idle
    // state may be reported between the two turns.
    auto ev = log->until(runtime, R"("state":"idle")");
    if (!c.notice.empty()) { EXPECT_EQ(count_with(ev, c.notice), 1u) << c.text << "\n" << EventLog::joined(ev); }
    EXPECT_EQ(count_with(ev, R"("type":"turn_started")"), c.queued ? 1u : 0u) << c.text << "\n" << EventLog::joined(ev);
  }
}

TEST_F(AcpAgent, WithoutSteeringAMessageBecomesTheNextTurn) {
  start("");
  // Nothing is read from the log between this prompt and the steering, so the events collected
  // below hold the starts of both turns, hence the count of 2. The sleep keeps the first turn
  // running when the message comes in.
  prompt("sleep:300");
  ASSERT_TRUE(
      rt::block_on(runtime,
                   adapter().steer(handle, {protocol::items::ContentBlock(protocol::items::TextBlock{"say:next"})}))
          .ok());
  auto ev = log->until(runtime, R"("text":"next")");
  EXPECT_EQ(count_with(ev, R"("type":"turn_started")"), 2u);
  EXPECT_TRUE(received("_session/steering").empty());
}

// The file is changed before each prompt, so each turn's checkpoint holds a different text: "one"
// for the first, "two" for the second. "three" is written after both and is in neither checkpoint,
// so reading "two" after the rewind proves that a restore took place.
TEST_F(AcpAgent, RewindPutsTheWorkspaceBackToBeforeTheTurn) {
  const fs::path file = dir / "wd" / "notes.txt";
  qz::testing::write_file(file.string(), "one\n");
  start("", [&](SessionSpec& s) { s.checkpoint_dir = dir / "checkpoints.git"; });
  ASSERT_TRUE(adapter().capabilities(*handle).rewind);
  const std::string first = prompt("say:a");
  log->until(runtime, R"("state":"idle")");
  qz::testing::write_file(file.string(), "two\n");
  // The sleep keeps this turn running long enough for the refused rewind below; the wait for "b"
  // makes sure that it has begun.
  const std::string second = prompt("say:b;sleep:600");
  log->until(runtime, R"("text":"b")");
  auto busy = rt::block_on(runtime, adapter().rewind(handle, first));
  ASSERT_FALSE(busy.ok());
  EXPECT_NE(busy.error().message().find("acp: can't rewind while turn " + second + " is running"), std::string::npos);
  log->until(runtime, R"("state":"idle")");
  qz::testing::write_file(file.string(), "three\n");
  ASSERT_TRUE(rt::block_on(runtime, adapter().rewind(handle, second)).ok());
  std::ifstream in(file);
  std::string content((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(content, "two\n");
  // Going back to the later turn leaves the earlier checkpoint usable, so a second rewind can go
  // further back.
  ASSERT_TRUE(rt::block_on(runtime, adapter().rewind(handle, first)).ok());
  std::ifstream in1(file);
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(in1)), {}), "one\n");
  // An id of a turn that never ran: the refusal comes from the restore step and names the turn.
  auto missing = rt::block_on(runtime, adapter().rewind(handle, "t-00000000-0000-4000-8000-000000000000"));
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(missing.error().to_string().starts_with("acp: restoring the workspace checkpoint for turn t-0000"))
      << missing.error().to_string();
}

// The prompt waits for the whole checkpoint: a failure to write it is told before the agent says anything,
// and the turn goes on without a checkpoint.
TEST_F(AcpAgent, ACheckpointThatFailsIsToldBeforeThePromptAndTheTurnGoesOn) {
  start("", [&](SessionSpec& s) { s.checkpoint_dir = dir / "checkpoints.git"; });
  // A file where the checkpoints' refs go: the workspace can be read, the refs can't be written.
  fs::create_directories(dir / "checkpoints.git" / "refs" / "qz");
  qz::testing::write_file((dir / "checkpoints.git" / "refs" / "qz" / "checkpoints").string(), "");
  const std::string turn = prompt("say:a");
  auto ev = log->until(runtime, R"("state":"idle")");
  // `ev.size()` stands for "not found", which the two assertions after the loop rule out. `told`
  // keeps the last matching notice and `spoke` the first agent message, so `told < spoke` means
  // that no such notice came after the agent began to speak.
  std::size_t told = ev.size(), spoke = ev.size();
  for (std::size_t i = 0; i < ev.size(); ++i) {
    if (ev[i].find("acp: couldn't checkpoint the workspace before turn " + turn + "; that turn can't be rewound") !=
            std::string::npos &&
        ev[i].find("git update-ref failed") != std::string::npos)
      told = i;
    if (spoke == ev.size() && ev[i].find(R"("type":"agent_message")") != std::string::npos) spoke = i;
  }
  ASSERT_LT(told, ev.size()) << EventLog::joined(ev);
  ASSERT_LT(spoke, ev.size()) << EventLog::joined(ev);
  EXPECT_LT(told, spoke) << EventLog::joined(ev);
  EXPECT_EQ(said(ev, "a"), 1u) << EventLog::joined(ev);
  auto rewind = rt::block_on(runtime, adapter().rewind(handle, turn));
  ASSERT_FALSE(rewind.ok());
  EXPECT_NE(rewind.error().to_string().find("no checkpoint named"), std::string::npos) << rewind.error().to_string();
}

// `wait_cancel` holds the turn open, so the shutdown meets an agent in the middle of a turn, not
// an idle one.
TEST_F(AcpAgent, ShutdownEndsTheStreamAndTheAgentsGroup) {
  start("");
  prompt("say:x;wait_cancel");
  log->until(runtime, R"("text":"x")");
  // Taken while the agent still runs, since the check after the shutdown needs it.
  const int pgid = static_cast<int>(handle->child_process()->pgid);
  ASSERT_TRUE(rt::block_on(runtime, adapter().shutdown(handle)).ok());
  ASSERT_TRUE(rt::block_on(runtime, adapter().shutdown(handle)).ok()) << "a second shutdown does nothing";
  log->drain(runtime, 2s);
  EXPECT_TRUE(log->ended());
  // A negative pid addresses the whole process group, so this waits until no member is left,
  // including processes the agent started itself.
  EXPECT_TRUE(qz::testing::eventually([&] { return ::kill(-pgid, 0) != 0; }, 10s));
  auto late =
      rt::block_on(runtime, adapter().prompt(handle, {protocol::items::ContentBlock(protocol::items::TextBlock{"x"})}));
  ASSERT_FALSE(late.ok());
  EXPECT_EQ(late.error().message(), "acp agent is no longer running");
}

// A dropped handle's killed agent is reaped by a task of the adapter's reap group, so draining that group
// leaves neither the task nor a zombie behind.
TEST_F(AcpAgent, ADroppedHandlesChildIsReapedByItsOwnedTask) {
  start("");
  // Copied out first, because the handle is gone by the time the pid is checked.
  const auto pid = static_cast<pid_t>(handle->child_process()->pid);
  handles.clear();
  handle.reset();
  // Draining waits for the reap tasks to finish, so the checks below can look once and need no
  // polling.
  rt::block_on(runtime, adapter().reaps()->drain());
  EXPECT_EQ(adapter().reaps()->size(), 0u);
  errno = 0;
  // `kill` would still succeed on a zombie, so failing with `ESRCH` shows that the child was
  // waited for, not merely killed.
  EXPECT_EQ(::kill(pid, 0), -1) << "the agent is still there (a zombie: never reaped)";
  EXPECT_EQ(errno, ESRCH);
}

}  // namespace
}  // namespace qz::adapters::agents::acp::testing
