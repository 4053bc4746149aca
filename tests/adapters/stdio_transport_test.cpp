// The stdio transport: the stdout reader against the fake harness, the stderr line cutting (as a table over
// chunkings, and through a real child), and the writer.

#include "adapters/stdio_rpc/transport.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <mutex>
#include <string>
#include <vector>

#include "adapters/codec.hpp"
#include "adapters/child.hpp"
#include "support/rt_fixture.hpp"

namespace qz::adapters::stdio_rpc {
namespace {

using namespace std::chrono_literals;
using rt::awaitable;

// ---- stderr line cutting, without a process

std::vector<std::string> split_stderr(const std::string& bytes, std::size_t chunk) {
  StderrLines lines;
  std::vector<std::string> out;
  for (std::size_t i = 0; i < bytes.size(); i += chunk)
    lines.feed(std::string_view(bytes).substr(i, chunk), [&](std::string l) { out.push_back(std::move(l)); });
  if (auto last = lines.finish()) out.push_back(std::move(*last));
  return out;
}

std::string cut(std::string head) { return head + std::string(kTruncationMarker); }

TEST(StderrLinesTest, CutsLinesAtTheLimitWhateverTheChunking) {
  const std::string at_limit(kStderrLineLimit, 'a');
  const std::string euro = "\xE2\x82\xAC";  // three bytes
  // A euro sign across the cut: its first byte is the 16384th.
  const std::string split_char = std::string(kStderrLineLimit - 1, 'b') + euro + "tail";
  struct Case {
    const char* name;
    std::string input;
    std::vector<std::string> lines;
  };
  const std::vector<Case> cases = {
      {"exactly at the limit", at_limit + "\n", {at_limit}},
      {"at the limit with CR LF", at_limit + "\r\nnext\n", {at_limit, "next"}},
      {"one over", at_limit + "c\n", {cut(at_limit)}},
      {"one over ending in CR without LF is a cut at the end", at_limit + "\r", {cut(at_limit)}},
      {"long line skipped to its line feed",
       std::string(100000, 'x') + "\nafter\n",
       {cut(std::string(kStderrLineLimit, 'x')), "after"}},
      {"invalid byte replaced", "bad \xFF byte\n", {"bad \xEF\xBF\xBD byte"}},
      {"split character dropped at the cut", split_char + "\n", {cut(std::string(kStderrLineLimit - 1, 'b'))}},
      {"empty lines kept", "\n\r\nx\n", {"", "", "x"}},
      {"last piece without line feed, CR kept", "one\ntwo\r", {"one", "two\r"}},
      {"nothing", "", {}},
  };
  for (const auto& c : cases) {
    for (std::size_t chunk : {std::size_t{1}, std::size_t{7}, kStderrChunk, std::size_t{1} << 20}) {
      if (chunk == 1 && c.input.size() > 20000) continue;  // slow and adds nothing over 7
      EXPECT_EQ(split_stderr(c.input, chunk), c.lines) << c.name << ", chunks of " << chunk;
    }
  }
}

TEST(StderrLinesTest, TruncatedHeadStaysWithinTheLimitAfterReplacement) {
  // Invalid bytes become three-byte U+FFFD each: the text is cut back to a character boundary.
  std::string bytes(kStderrLineLimit + 10, '\xFF');
  std::string t = truncated_head(bytes);
  ASSERT_GT(t.size(), kTruncationMarker.size());
  std::string head = t.substr(0, t.size() - kTruncationMarker.size());
  EXPECT_LE(head.size(), kStderrLineLimit);
  EXPECT_EQ(head.size() % 3, 0u);
  EXPECT_EQ(head.size(), kStderrLineLimit / 3 * 3);
  EXPECT_EQ(t.substr(head.size()), kTruncationMarker);
  EXPECT_EQ(kTruncationMarker.size(), 27u);
}

// ---- against real children

struct Spawned {
  pid_t pid = -1;
  int in = -1, out = -1, err = -1;  // ours: the child's stdin (write end), stdout and stderr (read ends)
  int wait() {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
    return status;
  }
};

Spawned spawn_piped(const std::vector<std::string>& argv, const std::vector<std::string>& env_extra = {}) {
  int in[2], out[2], err[2];
  if (::pipe2(in, O_CLOEXEC) || ::pipe2(out, O_CLOEXEC) || ::pipe2(err, O_CLOEXEC)) throw std::runtime_error("pipe2");
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_adddup2(&fa, err[1], 2);
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) env.emplace_back(*e);
  for (const auto& e : env_extra) env.push_back(e);
  std::vector<char*> cargv, cenv;
  for (const auto& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
  cargv.push_back(nullptr);
  for (const auto& e : env) cenv.push_back(const_cast<char*>(e.c_str()));
  cenv.push_back(nullptr);
  Spawned s;
  int rc = ::posix_spawn(&s.pid, cargv[0], &fa, nullptr, cargv.data(), cenv.data());
  posix_spawn_file_actions_destroy(&fa);
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  if (rc != 0) throw std::runtime_error("posix_spawn");
  s.in = in[1];
  s.out = out[0];
  s.err = err[0];
  return s;
}

std::string hex(std::string_view bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
    out += ' ';
  }
  return out;
}

using Event = ReaderEvent<codec::Frame>;

struct Seen {
  std::string what;  // "frame", "malformed", "closed", "closed-error"
  std::string line;
};

// What the reader handed over, with a "read" mark wherever the after-read hook ran.
std::vector<Seen> read_marked(rt::TaskGroup& tasks, rt::Runtime& runtime, Spawned& child) {
  auto seen = std::make_shared<std::vector<Seen>>();
  auto reader = spawn_reader(
      tasks, runtime.executor(), child.out, codec::classify,
      [seen](Event ev) {
        if (auto* f = std::get_if<Event::Frame>(&ev.kind)) seen->push_back({"frame", f->line});
        else if (auto* m = std::get_if<Event::Malformed>(&ev.kind)) seen->push_back({"malformed", m->line});
        else seen->push_back({std::get<Event::Closed>(ev.kind).error ? "closed-error" : "closed", ""});
      },
      [seen] {
        seen->push_back({"read", ""});
      });
  rt::block_on(runtime, reader.join());
  return *seen;
}

std::vector<Seen> without_reads(const std::vector<Seen>& marked) {
  std::vector<Seen> out;
  for (const auto& s : marked)
    if (s.what != "read") out.push_back(s);
  return out;
}

// The after-read hook runs after the lines of each read and before the end: the lines of one small write
// (one read) are never split by it, and the end always comes after the last one.
void expect_reads_bracket_lines(const std::vector<Seen>& marked, std::size_t first_write_lines) {
  ASSERT_GE(marked.size(), 2u);
  EXPECT_EQ(marked[marked.size() - 2].what, "read");
  EXPECT_EQ(marked.back().what.rfind("closed", 0), 0u);
  for (std::size_t i = 0; i < first_write_lines && i < marked.size(); ++i)
    EXPECT_EQ(marked[i].what, "frame") << "mark " << i;
}

class StdioTransportTest : public rt::testing::RtTest {
 protected:
  StdioTransportTest() { ::signal(SIGPIPE, SIG_IGN); }

  Spawned fake(const std::string& script) {
    qz::testing::write_file(dir_ / "script", script);
    return spawn_piped({QZ_FAKE_HARNESS}, {"QZ_FAKE_SCRIPT=" + dir_ / "script"});
  }

  qz::testing::ScratchDir dir_;
};

TEST_F(StdioTransportTest, ReaderSplitsJoinsAndTrimsLinesOfAnyLength) {
  std::string long_result(300000, 'y');
  auto child =
      fake("send_hex " + hex("{\"id\":1,\"result\":{}}\n{\"id\":2,\"result\":{}}\n{\"id\":3,\"result\":{}}\n") +
           "\n"
           "send_split 4 3 {\"id\":4,\"result\":{}}\n"
           "send_crlf {\"id\":5,\"result\":{}}\n"
           "send_hex 20 09 20 0a 0d 0a\n"
           "send this is not json\n"
           "send {\"id\":6,\"result\":\"${x:300000}\"}\n"
           "send_nonl {\"method\":\"last\"}\n");
  ::close(child.in);
  ::close(child.err);
  auto marked = read_marked(tasks_, *runtime_, child);
  expect_reads_bracket_lines(marked, 3);
  auto seen = without_reads(marked);
  EXPECT_EQ(child.wait(), 0);
  ASSERT_EQ(seen.size(), 9u);
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(seen[i].what, "frame");
    EXPECT_EQ(seen[i].line, "{\"id\":" + std::to_string(i + 1) + ",\"result\":{}}");
  }
  EXPECT_EQ(seen[5].what, "malformed");
  EXPECT_EQ(seen[5].line, "this is not json");
  EXPECT_EQ(seen[6].what, "frame");
  EXPECT_EQ(seen[6].line, "{\"id\":6,\"result\":\"" + std::string(300000, 'x') + "\"}");
  EXPECT_EQ(seen[7].what, "frame");
  EXPECT_EQ(seen[7].line, "{\"method\":\"last\"}");
  EXPECT_EQ(seen[8].what, "closed");
}

TEST_F(StdioTransportTest, ReaderStopsAtALineThatIsNotUtf8) {
  auto child = fake("send {\"id\":1,\"result\":{}}\n"
                    "send_hex " +
                    hex("{\"id\":2,\"result\":\"\xFF\"}\n{\"id\":3,\"result\":{}}\n") + "\n");
  ::close(child.in);
  ::close(child.err);
  auto marked = read_marked(tasks_, *runtime_, child);
  expect_reads_bracket_lines(marked, 1);
  auto seen = without_reads(marked);
  child.wait();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].what, "frame");
  EXPECT_EQ(seen[1].what, "closed-error");
}

TEST_F(StdioTransportTest, StderrDrainPassesCutAndReplacedLines) {
  auto child = fake("stderr first\n"
                    "stderr_flood 1 100000\n"
                    "stderr_hex " +
                    hex("bad \xFF\n\nno line feed") + "\n");
  ::close(child.in);
  ::close(child.out);
  auto lines = std::make_shared<std::vector<std::string>>();
  auto drain = drain_stderr(tasks_, runtime_->executor(), child.err, [lines](Result<std::string> l) {
    lines->push_back(l.ok() ? l.value() : "error: " + l.error().message());
  });
  rt::block_on(*runtime_, drain.join());
  EXPECT_EQ(child.wait(), 0);
  EXPECT_EQ(*lines, (std::vector<std::string>{"first", cut(std::string(kStderrLineLimit, 'x')), "bad \xEF\xBF\xBD", "",
                                              "no line feed"}));
}

TEST_F(StdioTransportTest, WriterWritesEachLineWholeAndDrainsAfterTheLastSender) {
  auto child = spawn_piped({"/bin/cat"});
  ::close(child.err);
  {
    auto [lines, writer] = spawn_writer(tasks_, runtime_->executor(), child.in);
    LineSender other = lines;
    EXPECT_TRUE(lines.send("{\"id\":1}"));
    EXPECT_TRUE(other.send("two"));
  }  // every sender gone: the writer still writes both, then closes cat's input
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(child.out, buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(child.out);
  EXPECT_EQ(child.wait(), 0);
  EXPECT_EQ(out, "{\"id\":1}\ntwo\n");
}

TEST_F(StdioTransportTest, WriterEndsAtAFailedWriteAndLaterSendsFail) {
  auto child = spawn_piped({"/bin/true"});
  ::close(child.err);
  ::close(child.out);
  child.wait();  // its input has no reader any more
  auto [lines, writer] = spawn_writer(tasks_, runtime_->executor(), child.in);
  EXPECT_TRUE(lines.send("lost"));
  rt::block_on(*runtime_, writer.join());
  EXPECT_FALSE(lines.send("after the end"));
}

// A line's report comes once the line is in the child's input; the lines a failed write leaves behind drop
// theirs, so whoever waits learns that the child never got them.
TEST_F(StdioTransportTest, WriterReportsTheLinesItWroteAndDropsTheReportsOfTheRest) {
  auto child = spawn_piped({"/bin/cat"});
  ::close(child.err);
  {
    auto [lines, writer] = spawn_writer(tasks_, runtime_->executor(), child.in);
    auto [tx, rx] = rt::Oneshot<bool>::channel();
    EXPECT_TRUE(lines.send(OutLine("reported", std::move(tx))));
    auto written = rt::block_on(*runtime_, rx.recv());
    ASSERT_TRUE(written.ok()) << written.error().to_string();
    EXPECT_TRUE(*written);
  }
  char buf[64];
  ssize_t n = ::read(child.out, buf, sizeof buf);
  EXPECT_EQ(std::string(buf, n > 0 ? std::size_t(n) : 0), "reported\n");
  ::close(child.out);
  EXPECT_EQ(child.wait(), 0);

  auto gone = spawn_piped({"/bin/true"});
  ::close(gone.err);
  ::close(gone.out);
  gone.wait();
  auto [lines, writer] = spawn_writer(tasks_, runtime_->executor(), gone.in);
  auto [first, first_rx] = rt::Oneshot<bool>::channel();
  auto [queued, queued_rx] = rt::Oneshot<bool>::channel();
  lines.send(OutLine("lost", std::move(first)));
  lines.send(OutLine("behind it", std::move(queued)));
  rt::block_on(*runtime_, writer.join());
  for (auto* rx : {&first_rx, &queued_rx}) {
    auto r = rt::block_on(*runtime_, rx->recv());
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), ErrorKind::closed);
  }
}

}  // namespace
}  // namespace qz::adapters::stdio_rpc
