// Terminals in a running `qz serve`: a chat's terminal starts in the chat's folder and ends when the chat is
// deleted, `--no-terminal` refuses them, no shell outlives the daemon, and the numbers in frames are big-endian.

#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>

#include "daemon/pty/term_fixture.hpp"
#include "daemon/server/serve_process.hpp"
#include "daemon/server/stored_chat.hpp"

namespace qz::pty::testing {
namespace {

namespace fs = std::filesystem;
using json::Value;
using qz::testing::ServeProcess;
using qz::testing::TempDir;

constexpr const char* kChat = "s-6a1d0e4b-2c3f-4d5e-8f9a-1b2c3d4e5f60";

std::string line(int id, const std::string& method, const std::string& params) {
  return R"({"id":)" + std::to_string(id) + R"(,"method":")" + method + R"(","params":)" + params + "}\n";
}

TEST(ServeTerminals, AChatsTerminalEndsWithTheChatAndNoShellOutlivesTheDaemon) {
  TempDir tmp;
  const fs::path data = tmp / "data";
  qz::testing::seed_stored_chat(data, kChat, tmp / "proj");
  FastShell fast(tmp.path());
  ServeProcess daemon(data);
  ASSERT_TRUE(daemon.wait_listening()) << daemon.err();
  const fs::path sock = data / "qz.sock";

  TermClient chat(qz::testing::connect_unix(sock));
  chat.send(line(1, "pty.attach", std::string(R"({"cols":80,"rows":24,"chat":")") + kChat + "\"}"));
  Value reply = chat.reply();
  ASSERT_TRUE(reply.contains("result")) << reply.dump();
  EXPECT_EQ(reply["result"]["chat"], kChat);
  const int chat_pid = shell_pid(chat);
  chat.type("echo \"<<$PWD>>\"\n");
  ASSERT_TRUE(chat.wait_for("<<[^$]*>>"));
  EXPECT_EQ(chat.match("<<([^$]*)>>"), fs::canonical(tmp / "proj").string());

  TermClient plain(qz::testing::connect_unix(sock));
  plain.send(line(1, "pty.open", R"({"cols":80,"rows":24})"));
  ASSERT_TRUE(plain.reply().contains("result"));
  const int plain_pid = shell_pid(plain);
  TermClient folder(qz::testing::connect_unix(sock));
  folder.send(line(1, "pty.attach", R"({"cols":80,"rows":24,"cwd":")" + tmp.path().string() + "\"}"));
  ASSERT_TRUE(folder.reply().contains("result"));
  const int folder_pid = shell_pid(folder);

  TermClient other(qz::testing::connect_unix(sock));
  other.send(line(2, "session.delete", std::string(R"({"session_id":")") + kChat + "\"}"));
  EXPECT_EQ(other.reply(), (Value{{"id", 2}, {"result", Value::object()}}));
  chat.drain();
  EXPECT_EQ(chat.exit_code, 0u);
  EXPECT_TRUE(group_gone(chat_pid));

  daemon.signal(SIGTERM);
  EXPECT_EQ(daemon.wait(), 0) << daemon.err();
  EXPECT_TRUE(group_gone(plain_pid));
  EXPECT_TRUE(group_gone(folder_pid));
}

// The numbers the daemon writes into frames, byte for byte: an attach's size frame, and the exit frame of a
// shell that exits with a code of its own.
TEST(ServeTerminals, FramesCarryTheirNumbersBigEndian) {
  TempDir tmp;
  const fs::path data = tmp / "data";
  FastShell fast(tmp.path());
  ServeProcess daemon(data);
  ASSERT_TRUE(daemon.wait_listening()) << daemon.err();
  const fs::path sock = data / "qz.sock";

  TermClient attached(qz::testing::connect_unix(sock));
  attached.send(line(1, "pty.attach", R"({"cols":120,"rows":40,"cwd":")" + tmp.path().string() + "\"}"));
  ASSERT_TRUE(attached.reply().contains("result"));
  auto size = attached.next();
  ASSERT_TRUE(size);
  EXPECT_EQ(frame_bytes(size->kind, size->payload), std::string("\x04\x00\x00\x00\x04\x00\x78\x00\x28", 9));

  TermClient opened(qz::testing::connect_unix(sock));
  opened.send(line(1, "pty.open", R"({"cols":80,"rows":24})"));
  ASSERT_TRUE(opened.reply().contains("result"));
  opened.type("exit 130\n");
  opened.drain();
  ASSERT_FALSE(opened.frames.empty());
  const TermFrame& last = opened.frames.back();
  EXPECT_EQ(frame_bytes(last.kind, last.payload), std::string("\x02\x00\x00\x00\x04\x00\x00\x00\x82", 9));

  daemon.signal(SIGTERM);
  EXPECT_EQ(daemon.wait(), 0) << daemon.err();
}

TEST(ServeTerminals, NoTerminalRefusesEveryTerminal) {
  TempDir tmp;
  const fs::path data = tmp / "data";
  ServeProcess daemon(data, {}, std::nullopt, {"QZ_NO_TERMINAL=1"});
  ASSERT_TRUE(daemon.wait_listening()) << daemon.err();
  TermClient c(qz::testing::connect_unix(data / "qz.sock"));
  const std::string off = "the terminal is turned off on this gateway (--no-terminal)";
  c.send(line(1, "pty.open", R"({"cols":80,"rows":24})"));
  EXPECT_EQ(c.reply(), server::testing::error_reply(1, -32000, off));
  c.send(line(2, "pty.attach", R"({"cols":80,"rows":24})"));
  EXPECT_EQ(c.reply(), server::testing::error_reply(2, -32000, off));
  daemon.signal(SIGTERM);
  EXPECT_EQ(daemon.wait(), 0) << daemon.err();
}

}  // namespace
}  // namespace qz::pty::testing
