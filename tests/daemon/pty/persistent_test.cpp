// Persistent terminals over real connections: a terminal outlives its client and redraws its screen for
// the next one; a newer attach replaces the older; pty.end and the chat's end stop it, and its process
// group with it.

#include "daemon/pty/persistent/manager.hpp"
#include "daemon/pty/term_fixture.hpp"

namespace qz::pty::testing {
namespace {

using json::Value;
namespace persistent = pty::persistent;

// The attach's first frames: the size, then the replay, then the replay's end.
std::string replay_of(TermClient& c, std::string* size = nullptr) {
  auto first = c.next();
  EXPECT_TRUE(first && first->kind == 4 && first->payload.size() == 4);
  if (first && size) *size = first->payload;
  std::string replay;
  for (;;) {
    auto f = c.next();
    if (!f) return replay;
    if (f->kind == 5) {
      EXPECT_TRUE(f->payload.empty());
      return replay;
    }
    EXPECT_EQ(f->kind, 0);
    EXPECT_LE(f->payload.size(), 16384u);
    replay += f->payload;
  }
}

TEST_F(TermTest, AFolderTerminalOutlivesItsClientAndRedrawsForTheNext) {
  const std::string folder = std::filesystem::canonical(dir.path()).string();
  const std::string params = R"({"cols":1000,"rows":1000,"cwd":")" + folder + R"("})";
  Value first;
  auto a = request("pty.attach", params, first);
  ASSERT_TRUE(first.contains("result")) << first.dump();
  const Value& r = first["result"];
  EXPECT_EQ(r["shell"], shell);
  EXPECT_EQ(r["attachment_id"], 1);
  EXPECT_EQ(r["cols"], 500);
  EXPECT_EQ(r["rows"], 200);
  EXPECT_TRUE(r["chat"].is_null());
  std::string size;
  replay_of(a.client, &size);
  EXPECT_EQ(size, size_bytes(500, 200));
  const int pid = shell_pid(a.client);
  ASSERT_GT(pid, 1);
  a.client.type("cd /; echo kept-$((3*3)); printf '\\377 bad \\033[1'\n");
  ASSERT_TRUE(a.client.wait_for("kept-9"));
  a.client.close();
  join(a);

  Value second;
  auto b = request("pty.attach", R"({"cols":80,"rows":24,"cwd":")" + folder + R"("})", second);
  ASSERT_TRUE(second.contains("result"));
  EXPECT_EQ(second["result"]["session_id"], r["session_id"]);
  EXPECT_EQ(second["result"]["attachment_id"], 2);
  // The running terminal keeps its size until the client asks.
  EXPECT_EQ(second["result"]["cols"], 500);
  const std::string replay = replay_of(b.client);
  EXPECT_NE(replay.find("kept-9"), std::string::npos);
  b.client.resize(1000, 1);
  b.client.type("echo \"<<$(stty size) $PWD>>\"\n");
  ASSERT_TRUE(b.client.wait_for("<<2 500 />>"));

  // pty.end for the current attachment: an exit frame of 0, the stream ends, the group is gone.
  auto c = connect();
  const std::string id = second["result"]["session_id"].get<std::string>();
  c.client.send(R"({"id":7,"method":"pty.end","params":{"session_id":")" + id +
                R"(","attachment_id":1}})"
                "\n");
  EXPECT_EQ(c.client.reply(), server::testing::error_reply(7, -32000, "this terminal attachment was replaced"));
  c.client.send(R"({"id":8,"method":"pty.end","params":{"session_id":")" + id +
                R"(","attachment_id":2}})"
                "\n");
  EXPECT_EQ(c.client.reply(), (Value{{"id", 8}, {"result", Value::object()}}));
  b.client.drain();
  EXPECT_EQ(b.client.exit_code, 0u);
  EXPECT_TRUE(group_gone(pid));
  c.client.send(R"({"id":9,"method":"pty.end","params":{"session_id":")" + id +
                R"(","attachment_id":2}})"
                "\n");
  EXPECT_EQ(c.client.reply(), server::testing::error_reply(9, -32000, "the shell ended"));

  // The next attach starts a new terminal.
  Value third;
  auto d = request("pty.attach", R"({"cols":80,"rows":24,"cwd":")" + folder + R"("})", third);
  EXPECT_NE(third["result"]["session_id"], r["session_id"]);
  EXPECT_EQ(third["result"]["attachment_id"], 1);
  d.client.close();
  join(d);
}

// A resize and the input after it in one write: the program that input starts sees the new size, every
// time (the two take different ways to the terminal).
TEST_F(TermTest, InputAfterAResizeSeesTheNewSize) {
  const std::string folder = std::filesystem::canonical(dir.path()).string();
  Value reply;
  auto a = request("pty.attach", R"({"cols":80,"rows":24,"cwd":")" + folder + R"("})", reply);
  ASSERT_TRUE(reply.contains("result")) << reply.dump();
  replay_of(a.client);
  for (int i = 0; i < 40; ++i) {
    const auto cols = static_cast<std::uint16_t>(100 + i), rows = static_cast<std::uint16_t>(10 + i);
    const std::string mark = std::to_string(i);
    ASSERT_TRUE(a.client.send(frame_bytes(1, size_bytes(cols, rows)) +
                              frame_bytes(0, "echo \"<<" + mark + ":$(stty size)>>\"\n")));
    const std::string pattern = "<<" + mark + ":([0-9]+ [0-9]+)>>";
    ASSERT_TRUE(a.client.wait_for(pattern)) << i;
    EXPECT_EQ(a.client.match(pattern), std::to_string(rows) + " " + std::to_string(cols)) << i;
  }
  a.client.type("exit 0\n");
  a.client.drain();
  join(a);
}

TEST_F(TermTest, ANewerAttachReplacesOneStillInItsReplayAndItsInputIsNotWritten) {
  Value reply;
  auto a = request("pty.attach", R"({"cols":80,"rows":24,"cwd":"/no/such/folder"})", reply);
  ASSERT_TRUE(reply.contains("result"));
  replay_of(a.client);
  const int pid = shell_pid(a.client);
  // A large screen history, so the next replay is larger than what the socket takes at once. Written in
  // pipe-sized blocks: seq on the terminal itself writes a line at a time, and those thousands of small
  // chunks can fill an attachment's queue while this client is off the CPU, which drops the attachment
  // as a client that stopped reading (another test's subject).
  a.client.type("seq 1 20000 | cat\n");
  ASSERT_TRUE(a.client.wait_for("\n20000\r"));
  a.client.close();
  join(a);

  Value second;
  auto b = request("pty.attach", R"({"cols":80,"rows":24})", second);  // the machine's terminal again
  ASSERT_EQ(second["result"]["attachment_id"], 2);
  // b reads nothing of its replay; c replaces it.
  Value third;
  auto c = request("pty.attach", R"({"cols":80,"rows":24})", third);
  ASSERT_EQ(third["result"]["attachment_id"], 3);
  b.client.type("echo from-b\n");
  b.client.drain();  // its stream ends
  replay_of(c.client);
  c.client.type("echo from-$((1+2))\n");
  ASSERT_TRUE(c.client.wait_for("from-3"));
  EXPECT_EQ(c.client.out.find("from-b"), std::string::npos);
  c.client.type("exit 7\n");
  c.client.drain();
  EXPECT_EQ(c.client.exit_code, 7u);
  EXPECT_TRUE(group_gone(pid));
}

TEST_F(TermTest, AClientThatStopsReadingLosesItsAttachmentAndTheNextReplaysWhatItMissed) {
  Value reply;
  auto a = request("pty.attach", R"({"cols":80,"rows":24})", reply);
  ASSERT_TRUE(reply.contains("result"));
  replay_of(a.client);
  // Far more output than the stream and the attachment's queue hold while the client reads nothing.
  const auto finished = dir.path() / "finished";
  a.client.type("seq 1 1000000; echo done-$((5*5)); touch " + finished.string() + "\n");
  // The shell runs to its end whether or not the client reads.
  ASSERT_TRUE(qz::testing::eventually([&] { return std::filesystem::exists(finished); }, std::chrono::seconds(60)));
  // The terminal dropped the slow attachment: its stream ends after what was already sent.
  a.client.drain();
  EXPECT_FALSE(a.client.exit_code);
  EXPECT_EQ(a.client.out.find("done-25"), std::string::npos);
  Value second;
  auto b = request("pty.attach", R"({"cols":80,"rows":24})", second);
  EXPECT_EQ(second["result"]["session_id"], reply["result"]["session_id"]);
  const std::string replay = replay_of(b.client);
  // The terminal may still be taking in the last of that output: it follows the replay live.
  if (replay.find("done-25") == std::string::npos) { EXPECT_TRUE(b.client.wait_for("done-25")); }
  EXPECT_NE((replay + b.client.out).find("999999"), std::string::npos);
}

class ManagerTest : public TermTest {
 protected:
  struct Clock {
    std::atomic<std::int64_t> ms{0};
  };
  std::shared_ptr<Clock> clock = std::make_shared<Clock>();

  std::shared_ptr<persistent::Manager> manager(std::chrono::milliseconds idle) {
    persistent::Timings t;
    t.now = [c = clock] { return std::chrono::steady_clock::time_point(std::chrono::milliseconds(c->ms.load())); };
    return std::make_shared<persistent::Manager>(ex(), idle, t);
  }

  std::unique_ptr<persistent::Attachment> attach(const std::shared_ptr<persistent::Manager>& m, persistent::Key key) {
    return run([m, key]() -> rt::awaitable<std::unique_ptr<persistent::Attachment>> {
      auto op = m->attach_keyed(key, std::nullopt, OpenParams{80, 24, std::nullopt});
      auto got = co_await std::move(op);
      if (auto* a = std::get_if<std::unique_ptr<persistent::Attachment>>(&got)) co_return std::move(*a);
      ADD_FAILURE() << std::get<std::string>(got);
      co_return nullptr;
    });
  }

  // The terminal's shell, from the attachment's own live output.
  int pid_of(persistent::Attachment& a) {
    auto frames = a.take_frames();
    auto w = run([&a]() -> rt::awaitable<std::optional<std::string>> {
      auto op = a.write("echo pid=$((10000000+$$))\n");
      co_return co_await std::move(op);
    });
    EXPECT_FALSE(w);
    std::string out;
    std::smatch m;
    const std::regex re("pid=1([0-9]{7})");
    while (!std::regex_search(out, m, re)) {
      auto f = run([&frames]() -> rt::awaitable<std::optional<persistent::Frame>> {
        auto op = frames.recv();
        co_return co_await std::move(op);
      });
      if (!f) return -1;
      out += f->payload;
    }
    return std::stoi(m[1]);
  }
};

TEST_F(ManagerTest, FolderAndMachineTerminalsEndWhenIdleAndChatTerminalsWhenTheChatGoes) {
  auto m = manager(std::chrono::hours(24));
  auto home = attach(m, persistent::Key::home());
  auto chat = attach(m, persistent::Key::of_chat("s-1"));
  const int home_pid = pid_of(*home), chat_pid = pid_of(*chat);
  home.reset();
  chat.reset();
  // A day without an attachment on the injected clock (a day more at each look, as the detach reaches the
  // terminal when it does): the machine's terminal ends, the chat's does not.
  EXPECT_TRUE(qz::testing::eventually([&] {
    clock->ms += 24 * 3600 * 1000;
    return session_members(home_pid).empty() && ::kill(home_pid, 0) != 0;
  }));
  EXPECT_TRUE(::kill(chat_pid, 0) == 0);
  EXPECT_EQ(m->size(), 2u);
  run([m]() -> rt::awaitable<void> {
    auto op = m->end_chat("s-1");
    co_await std::move(op);
    auto again = m->end_chat("s-1");  // none left: returns at once
    co_await std::move(again);
  });
  EXPECT_EQ(m->size(), 1u);
  EXPECT_TRUE(group_gone(chat_pid));
  run([m]() -> rt::awaitable<void> { co_await m->shutdown(); });
}

TEST_F(ManagerTest, AReplacedAttachmentCanNeitherWriteNorResizeNorEnd) {
  auto m = manager(std::chrono::hours(24));
  auto first = attach(m, persistent::Key::of_folder(dir.path()));
  auto second = attach(m, persistent::Key::of_folder(dir.path()));
  EXPECT_EQ(first->session_id(), second->session_id());
  EXPECT_EQ(second->id(), first->id() + 1);
  const std::string id = first->session_id();
  auto answers = run([&]() -> rt::awaitable<std::vector<std::optional<std::string>>> {
    std::vector<std::optional<std::string>> out;
    auto w = first->write("echo no\n");
    out.push_back(co_await std::move(w));
    auto r = first->resize(100, 30);
    out.push_back(co_await std::move(r));
    auto e = m->end(id, first->id());
    out.push_back(co_await std::move(e));
    auto unknown = m->end("no-such-terminal", 1);
    out.push_back(co_await std::move(unknown));
    co_return out;
  });
  EXPECT_EQ(answers[0], std::string(persistent::kReplaced));
  EXPECT_EQ(answers[1], std::string(persistent::kReplaced));
  EXPECT_EQ(answers[2], std::string("this terminal attachment was replaced"));
  EXPECT_EQ(answers[3], std::string("this terminal session has already ended"));
  first.reset();
  second.reset();
  run([m]() -> rt::awaitable<void> { co_await m->shutdown(); });
}

}  // namespace
}  // namespace qz::pty::testing
