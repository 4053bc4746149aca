// Plain terminals over a real connection: `pty.open` starts a real shell on a real pseudo-terminal and the
// connection carries frames until the shell or the client ends; the shell's process group never outlives
// the terminal.

#include <sys/stat.h>

#include <thread>

#include "daemon/pty/term_fixture.hpp"

namespace qz::pty::testing {
namespace {

using json::Value;

TEST_F(TermTest, AShellThatExitsSendsItsLastOutputThenItsExitCodeAndClosesTheStream) {
  Value reply;
  auto c = request("pty.open", R"({"cols":80,"rows":24,"future_key":1})", reply);
  ASSERT_EQ(reply, (Value{{"id", 1}, {"result", {{"shell", shell}}}}));
  const int pid = shell_pid(c.client);
  ASSERT_GT(pid, 1);
  // A background job may still write after the shell's exit: forwarded until the terminal is quiet or gone.
  c.client.type("(echo late-$((2+3))) & exit 3\n");
  c.client.drain();
  EXPECT_NE(c.client.out.find("late-5"), std::string::npos);
  ASSERT_TRUE(c.client.exit_code);
  EXPECT_EQ(*c.client.exit_code, 3u);
  EXPECT_EQ(c.client.frames.back().payload, std::string("\0\0\0\3", 4));
  EXPECT_TRUE(group_gone(pid));
  EXPECT_TRUE(qz::testing::eventually([] {
    return rt::testing::LogCapture::get().count({"terminal closed", "client_gone=false"}) == 1;
  }));
}

TEST_F(TermTest, TheShellGetsTheTerminalsEnvironmentSizeAndFolder) {
  const auto target = dir.path() / "work";
  std::filesystem::create_directory(target);
  std::filesystem::create_directory_symlink(target, dir.path() / "link");
  ScopedEnv home_env("HOME", dir.path().c_str());
  struct Case {
    std::string params;
    std::string want;  // what the shell prints for: $TERM $COLORTERM, its size, its folder
  };
  const std::string canonical = std::filesystem::canonical(target).string();
  const std::string home = dir.path().string();
  const Case cases[] = {
      {R"({"cols":0,"rows":5000,"cwd":")" + (dir.path() / "link").string() + R"("})",
       "xterm-256color truecolor 1000 2 " + canonical},
      {R"({"cols":120,"rows":40,"cwd":")" + (dir.path() / "shell.sh").string() + R"("})",
       "xterm-256color truecolor 40 120 " + home},
      {R"({"cols":120,"rows":40,"cwd":"/no/such/folder"})", "xterm-256color truecolor 40 120 " + home},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.params);
    Value reply;
    auto c = request("pty.open", k.params, reply);
    ASSERT_TRUE(reply.contains("result")) << reply.dump();
    c.client.type("echo \"<$TERM $COLORTERM $(stty size) $PWD>\"; exit\n");
    ASSERT_TRUE(c.client.wait_for("<[^$]*>"));
    EXPECT_EQ(c.client.match("<([^$]*)>"), k.want);
    c.client.drain();
    EXPECT_EQ(c.client.exit_code, 0u);
  }
}

TEST_F(TermTest, LangIsSetOnlyWhenTheDaemonHasNeitherLangNorLcAll) {
  ScopedEnv lang("LANG", nullptr);
  ScopedEnv all("LC_ALL", nullptr);
  struct Case {
    const char* lang;  // null: unset
    const char* lc_all;
    std::string want;
  };
  const Case cases[] = {{nullptr, nullptr, "en_US.UTF-8"}, {nullptr, "C", "unset"}, {"", nullptr, ""}};
  for (const auto& k : cases) {
    lang.set(k.lang);
    all.set(k.lc_all);
    Value reply;
    auto c = request("pty.open", R"({"cols":80,"rows":24})", reply);
    c.client.type("echo \"<<${LANG-unset}>>\"; exit\n");
    c.client.drain();
    EXPECT_EQ(c.client.match("<<([^$<>]*)>>"), k.want) << (k.lang ? k.lang : "-") << (k.lc_all ? k.lc_all : "-");
  }
}

TEST_F(TermTest, ClientFramesOfEveryShapeAreReadOrSkippedAndResizesAreClamped) {
  Value reply;
  auto c = request("pty.open", R"({"cols":80,"rows":24})", reply);
  std::string burst = frame_bytes(7, "junk") + frame_bytes(1, "abc") + frame_bytes(1, "abcde") + frame_bytes(0, "") +
                      frame_bytes(1, size_bytes(0, 0)) + frame_bytes(0, "echo \"<<$(stty size)>>\"\n");
  ASSERT_TRUE(c.client.send(burst));
  ASSERT_TRUE(c.client.wait_for("<<2 2>>"));
  ASSERT_TRUE(c.client.resize(65535, 65535));
  c.client.type("echo \"<<$(stty size)>>\"\n");
  ASSERT_TRUE(c.client.wait_for("<<1000 1000>>"));
  ASSERT_TRUE(c.client.resize(80, 24));
  // The largest input frame there is.
  const std::string line = "exit 4\n";
  c.client.type(std::string(65536 - line.size(), ' ') + line);
  c.client.drain();
  EXPECT_EQ(c.client.exit_code, 4u);
}

TEST_F(TermTest, InputRightBehindTheRequestLineIsReadAsFrames) {
  auto c = connect();
  c.client.send(std::string(R"({"id":1,"method":"pty.open","params":{"cols":80,"rows":24}})") + "\n" +
                frame_bytes(0, "echo early-$((40+2)); exit 6\n"));
  EXPECT_TRUE(c.client.reply().contains("result"));
  c.client.drain();
  EXPECT_NE(c.client.out.find("early-42"), std::string::npos);
  EXPECT_EQ(c.client.exit_code, 6u);
}

TEST_F(TermTest, OutputBytesPassThroughAsTheTerminalProducedThem) {
  Value reply;
  auto c = request("pty.open", R"({"cols":80,"rows":24})", reply);
  // Bytes that are not UTF-8, an escape left open, and a long line without a line feed.
  c.client.type("printf 'A\\377\\376\\300B\\033[12'; head -c 100000 /dev/zero | tr '\\0' x; exit 0\n");
  c.client.drain();
  EXPECT_NE(c.client.out.find("A\xff\xfe\xc0"
                              "B\x1b[12"),
            std::string::npos);
  EXPECT_NE(c.client.out.find(std::string(100000, 'x')), std::string::npos);
  EXPECT_EQ(c.client.exit_code, 0u);
}

TEST_F(TermTest, AClientThatGoesHangsUpTheShellAndItsWholeGroupIsGone) {
  struct Case {
    const char* what;
    std::function<void(TermClient&)> leave;
  };
  const Case cases[] = {
      {"closes", [](TermClient& c) { c.close(); }},
      {"only stops sending", [](TermClient& c) { c.shutdown_write(); }},
      {"sends a frame over 64 KiB", [](TermClient& c) { c.send(std::string("\0\0\1\0\1", 5)); }},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    rt::testing::LogCapture::get().clear();
    Value reply;
    auto c = request("pty.open", R"({"cols":80,"rows":24})", reply);
    const int pid = shell_pid(c.client);
    ASSERT_GT(pid, 1);
    // A job that ignores the hang-up goes all the same.
    c.client.type("(trap '' HUP; exec sleep 1000) & echo started\n");
    ASSERT_TRUE(c.client.wait_for("\nstarted"));
    k.leave(c.client);
    join(c);
    EXPECT_TRUE(group_gone(pid));
    EXPECT_FALSE(c.client.exit_code);
    EXPECT_EQ(rt::testing::LogCapture::get().count({"terminal closed", "client_gone=true"}), 1u);
  }
  EXPECT_EQ(rt::testing::LogCapture::get().count({"terminal: oversized client frame, closing", "len=65537"}), 1u);
}

TEST_F(TermTest, AClientThatNeverReadsHoldsUpOnlyItsOwnShell) {
  Value reply;
  auto stuck = request("pty.open", R"({"cols":80,"rows":24})", reply);
  const int pid = shell_pid(stuck.client);
  ASSERT_GT(pid, 1);
  stuck.client.type("yes 0123456789012345678901234567890123456789\n");
  // The shell fills the stream, the queues and the pseudo-terminal, then blocks; another terminal runs on.
  for (int i = 0; i < 2; ++i) {
    auto other = request("pty.open", R"({"cols":80,"rows":24})", reply);
    other.client.type("echo other-$((1+1)); exit 9\n");
    other.client.drain();
    EXPECT_NE(other.client.out.find("other-2"), std::string::npos);
    EXPECT_EQ(other.client.exit_code, 9u);
  }
  stuck.client.close();
  join(stuck);
  EXPECT_TRUE(group_gone(pid));
}

TEST_F(TermTest, TheThirtyThirdTerminalIsRefusedUntilOneEnds) {
  std::vector<Slot> held;
  for (std::uint32_t i = 0; i < kMaxTerminals - 1; ++i) held.push_back(*Slot::take());
  Value reply;
  auto last = request("pty.open", R"({"cols":80,"rows":24})", reply);
  ASSERT_TRUE(reply.contains("result"));
  auto c = connect();
  c.client.send(R"({"id":2,"method":"pty.open","params":{"cols":80,"rows":24}})"
                "\n");
  EXPECT_EQ(c.client.reply(),
            server::testing::error_reply(2, -32000, "too many open terminals on this gateway (limit 32)"));
  EXPECT_EQ(ACTIVE.load(), kMaxTerminals);
  // The refused connection still answers requests.
  c.client.send(R"({"id":3,"method":"echo","params":1})"
                "\n");
  EXPECT_EQ(c.client.reply(), (Value{{"id", 3}, {"result", 1}}));
  last.client.type("exit\n");
  last.client.drain();
  ASSERT_TRUE(qz::testing::eventually([] { return ACTIVE.load() == kMaxTerminals - 1; }));
  c.client.send(R"({"id":4,"method":"pty.open","params":{"cols":80,"rows":24}})"
                "\n");
  EXPECT_TRUE(c.client.reply().contains("result"));
  c.client.type("exit\n");
  c.client.drain();
  held.clear();
}

TEST_F(TermTest, WithTerminalsTurnedOffNothingOpensAndNothingIsCounted) {
  Value reply;
  auto running = request("pty.attach", R"({"cols":80,"rows":24})", reply);
  ASSERT_TRUE(reply.contains("result")) << reply.dump();
  DISABLED = true;
  const std::uint32_t before = ACTIVE.load();
  const std::string off = "the terminal is turned off on this gateway (--no-terminal)";
  auto c = connect();
  c.client.send(R"({"id":1,"method":"pty.open","params":{"cols":80,"rows":24}})"
                "\n");
  EXPECT_EQ(c.client.reply(), server::testing::error_reply(1, -32000, off));
  // Also for the key whose terminal already runs.
  c.client.send(R"({"id":2,"method":"pty.attach","params":{"cols":80,"rows":24}})"
                "\n");
  EXPECT_EQ(c.client.reply(), server::testing::error_reply(2, -32000, off));
  EXPECT_EQ(ACTIVE.load(), before);
  DISABLED = false;
  running.client.close();
  join(running);
}

TEST_F(TermTest, ParamsThatDoNotReadAreRefusedAndTheConnectionReadsOn) {
  auto c = connect();
  const std::pair<std::string, Value> cases[] = {
      {R"({"id":1,"method":"pty.open","params":{"cols":80}})",
       server::testing::error_reply(1, -32602, "invalid params: missing field `rows`")},
      {R"({"id":2,"method":"pty.attach","params":{"cols":80,"rows":24,"junk":1}})",
       server::testing::error_reply(
           2, -32602, "invalid params: unknown field `junk`, expected one of `cols`, `rows`, `chat`, `cwd`")},
      {R"({"id":3,"method":"pty.end","params":{"session_id":"p-1"}})",
       server::testing::error_reply(3, -32602, "invalid params: missing field `attachment_id`")},
      {R"({"id":4,"method":"pty.end","params":{"session_id":"p-1","attachment_id":2}})",
       server::testing::error_reply(4, -32000, "this terminal session has already ended")},
  };
  for (const auto& [line, want] : cases) {
    c.client.send(line + "\n");
    EXPECT_EQ(c.client.reply(), want) << line;
  }
}

}  // namespace
}  // namespace qz::pty::testing

namespace qz::pty::testing {
namespace {

TEST_F(TermTest, AShellThatCannotStartIsAnsweredAndGivesItsPlaceBack) {
  ScopedEnv missing("SHELL", (dir.path() / "no-such-shell").c_str());
  auto c = connect();
  c.client.send(R"({"id":1,"method":"pty.open","params":{"cols":80,"rows":24}})"
                "\n");
  EXPECT_EQ(
      c.client.reply(),
      server::testing::error_reply(
          1, -32000, "could not start " + (dir.path() / "no-such-shell").string() + ": No such file or directory"));
  EXPECT_EQ(ACTIVE.load(), 0u);
  // Blank SHELL: the account's login shell (root's bash here, whatever it is called).
  missing.set("   ");
  c.client.send(R"({"id":2,"method":"pty.open","params":{"cols":80,"rows":24}})"
                "\n");
  json::Value reply = c.client.reply();
  ASSERT_TRUE(reply.contains("result")) << reply.dump();
  EXPECT_NE(reply["result"]["shell"], "   ");
  c.client.close();
  join(c);
}

}  // namespace
}  // namespace qz::pty::testing
