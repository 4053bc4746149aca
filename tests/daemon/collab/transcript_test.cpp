// Block texts, transcript rendering within a budget, and transcripts read from real event logs under the
// process-wide gate.

#include "daemon/collab/transcript/read.hpp"

#include <gtest/gtest.h>

#include <future>

#include "common/log_capture.hpp"
#include "daemon/collab/event_logs.hpp"
#include "daemon/collab/transcript/bounded.hpp"
#include "support/rt_fixture.hpp"

namespace qz::collab::transcript {
namespace {

namespace pe = protocol::events;
namespace pi = protocol::items;

// Checks how chat events become a transcript, from the bytes up. The helpers build small payloads,
// render numbers them and feeds them to a Renderer under a byte budget, and the expected strings
// pin down labels, blank lines and the omission marker. TextTail and TextHead are tested on their
// own first, because a cut must fall between UTF-8 characters. The fixture then sends the same
// payloads through event logs, and the last test holds workers on a shared future to show that two
// transcript jobs run while a third queues.
std::string known_names(std::string_view id) {
  return id == "codex" ? "Codex" : id == "claude_code" ? "Claude Code" : "";
}

using testing::text;
using testing::user;

// The expected texts name the file by its path alone; "/w" must not show up in them.
pi::ContentBlock file(std::string path) { return pi::FileReferenceBlock{"/w", std::move(path)}; }

pe::EventPayload agent(std::string t) { return testing::agent({text(std::move(t))}); }
// The defaults give a received, ordinary message. Its label is built from the sender alone:
// "codex" goes through known_names to "Codex", and "Review" follows in quotes. The receiver's
// names must not appear.
pe::EventPayload peer(std::string t, pe::MessageDirection d = pe::MessageDirection::in, bool report = false) {
  pe::AgentMessage m;
  m.from = {"m1/s-x", "codex", "Review", "desk"};
  m.to = {"m1/s-me", "claude_code", "Me", "desk"};
  m.text = std::move(t);
  m.direction = d;
  m.report = report;
  return m;
}

// Numbers the events 1, 2, 3 and so on, then moves the renderer into finish, so it can't be used
// afterwards. When truncated is given it is overwritten on each call, which lets a test preset the
// opposite value and see it change.
std::string render(const std::vector<pe::EventPayload>& payloads, std::uint64_t budget, bool* truncated = nullptr) {
  Renderer r("Claude Code", budget, known_names);
  std::uint64_t seq = 0;
  for (const auto& p : payloads) r.add(pe::Event{++seq, 1000 + seq, p});
  auto out = std::move(r).finish();
  if (truncated) *truncated = out.truncated;
  return out.text;
}

// Both sinks take text in pieces, and a limit may be hit inside a piece or between two. A tail
// gives up bytes from the front, a head refuses bytes at the end, and neither may leave half a
// character behind.
TEST(CollabTextSinks, TailKeepsTheEndAndHeadTheBeginningOnCharacterBoundaries) {
  struct TailCase {
    std::uint64_t max;
    std::vector<std::string> pushes;
    std::string buf;
  };
  const TailCase tails[] = {
      {10, {"abc", "def"}, "abcdef"},
      {5, {"abc", "def"}, "bcdef"},
      {5, {"abcdefgh"}, "defgh"},     // longer than max: its end
      {5, {"xy", "abcde"}, "abcde"},  // exactly max: whole
      // "é" is two bytes; a cut inside it moves forward past it.
      {4, {"\xC3\xA9xyz"}, "xyz"},
      {4,
       {"a\xC3\xA9"
        "b",
        "xy"},
       "bxy"},  // dropping 2 bytes would split "é": 3 go
      {4, {"a\xC3\xA9", "xy"}, "\xC3\xA9xy"},
      {5, {"a\xC3\xA9", "xy"}, "a\xC3\xA9xy"},
  };
  for (const auto& c : tails) {
    TextTail t(c.max);
    std::uint64_t total = 0;
    for (const auto& p : c.pushes) {
      t.push(p);
      // The pushed count covers the dropped bytes too: with max 5, "abcdefgh" leaves 5 bytes in
      // buf but counts 8.
      total += p.size();
    }
    EXPECT_EQ(t.buf, c.buf) << c.max;
    EXPECT_EQ(t.pushed, total);
  }

  struct HeadCase {
    std::uint64_t limit;
    std::vector<std::string> pushes;
    std::string buf;
    bool truncated;
  };
  // Truncated means that text was lost, not that the head is full: "ab" fills a limit of 2, and
  // the empty push after it loses nothing, so the flag stays false.
  const HeadCase heads[] = {
      {6, {"abc", "def"}, "abcdef", false},
      {5, {"abc", "def"}, "abcde", true},
      {4, {"ab\xC3\xA9x"}, "ab\xC3\xA9", true},
      {3, {"ab\xC3\xA9"}, "ab", true},  // the character would cross the limit: left out whole
      {2, {"ab", ""}, "ab", false},
  };
  for (const auto& c : heads) {
    TextHead h(c.limit);
    for (const auto& p : c.pushes) h.push(p);
    EXPECT_EQ(h.buf, c.buf) << c.limit;
    EXPECT_EQ(h.truncated, c.truncated) << c.limit;
  }
}

TEST(CollabTextSinks, BlocksAsText) {
  // Each written block is trimmed and parted from the one before by a single line break, so "
  // first  " followed by a blank block and an image gives "first\n[image]".
  const std::vector<pi::ContentBlock> all = {
      text("  first  "),
      text(" \n "),  // blank: not written, no line break for it
      pi::ImageBlock{"image/png", ""},
      file("src/a.rs"),
      pi::IssueReferenceBlock{protocol::issues::IssueProvider::github, "QZ-1", "", "Crash", "", 0},
      pi::SlackReferenceBlock{"", "#dev", "Outage", "", 0, 0},
      pi::ChatReferenceBlock{"m/s", "s", "Plan", "", "", "", 0},
      text("last"),
  };
  TextTail with(1000);
  EXPECT_TRUE(write_blocks(with, all, true));
  EXPECT_EQ(with.buf,
            "first\n[image]\n[attached file src/a.rs]\n[attached issue QZ-1: Crash]\n[attached Slack thread in #dev: "
            "Outage]\n[attached chat \"Plan\"]\nlast");
  TextTail without(1000);
  EXPECT_TRUE(write_blocks(without, all, false));
  EXPECT_EQ(without.buf, "first\nlast");

  TextTail none(1000);
  // The result tells whether anything was written. Blank text and a file that isn't to be
  // mentioned write nothing, so a caller gets false and an untouched buffer.
  EXPECT_FALSE(write_blocks(none, std::vector<pi::ContentBlock>{text("  "), file("x")}, false));
  EXPECT_EQ(none.buf, "");

  // A head at its limit takes no line break and says it left something out.
  TextHead head(5);
  EXPECT_TRUE(write_blocks(head, std::vector<pi::ContentBlock>{text("12345"), text("6")}, true));
  // "12345" fills all 5 bytes. Had the line break been handled apart from the text after it, the
  // head could end in a break with nothing behind it.
  EXPECT_EQ(head.buf, "12345");
  EXPECT_TRUE(head.truncated);
}

TEST(CollabRenderer, WhatReachesATranscript) {
  struct Case {
    const char* name;
    std::vector<pe::EventPayload> events;
    std::string want;
  };
  const std::string att = "User: one\ntwo\n[attached file a/b.txt]";
  // Agent messages in a row share one label and are parted by a blank line, until a rendered entry
  // from someone else comes between: a1, a2, u, a3 gives three entries, not four. Events that
  // render nothing leave no label or gap.
  const std::vector<Case> cases = {
      {"nothing that renders",
       {pe::TurnStarted{"t"}, pe::EventPayload(pe::ItemCompleted{"r", pi::ItemPayload(pi::Reasoning{})}),
        pe::TurnCompleted{"t", std::nullopt}},
       "(no messages yet)"},
      {"agent run merges; a user message in between starts a new entry",
       {agent("a1"), agent("a2"), user({text("u")}), agent("a3")},
       "Claude Code: a1\n\na2\n\nUser: u\n\nClaude Code: a3"},
      {"blank user message left out; image alone",
       {user({text("  ")}), user({pi::ImageBlock{"image/png", "AA=="}})},
       "User: [image]"},
      {"two texts and a file", {user({text("one"), text("two"), file("a/b.txt")})}, att},
      {"sent messages and blank ones skipped; a report",
       {peer("mine", pe::MessageDirection::out), peer("   "), peer(" done ", pe::MessageDirection::in, true),
        peer("hi")},
       "[Report from Codex \u2014 \"Review\"]: done\n\n[Message from Codex \u2014 \"Review\"]: hi"},
      {"agent message without text is skipped", {agent("  "), agent("x")}, "Claude Code: x"},
  };
  for (const auto& c : cases) {
    // Preset to true, so the check below passes only if the renderer reports false itself.
    bool truncated = true;
    EXPECT_EQ(render(c.events, 49152, &truncated), c.want) << c.name;
    EXPECT_FALSE(truncated) << c.name;
  }
}

TEST(CollabRenderer, OverTheBudgetKeepsTheNewestAndCountsTheRest) {
  bool truncated = false;
  // One message longer than the budget: the marker for 0 messages, then "…" and its last budget - 52 bytes.
  const std::string big = "User: " + std::string(200, 'a') + std::string(100, 'z');
  // The entry is 6 + 200 + 100 = 306 bytes and 152 - 52 = 100 are kept, which are just the z's;
  // the "User: " label is cut off with the rest. The marker counts 0 because the only message is
  // still partly shown.
  EXPECT_EQ(render({user({text(std::string(200, 'a') + std::string(100, 'z'))})}, 152, &truncated),
            "[\u2026 0 earlier messages omitted]\n\n\u2026" + big.substr(big.size() - 100));
  EXPECT_TRUE(truncated);

  // Entries of 10 bytes ("User: xxxx") weigh 12; the budget less 48 for the marker, 24, holds the newest two.
  std::vector<pe::EventPayload> ten;
  for (char c = 'a'; c <= 'j'; ++c) ten.push_back(user({text(std::string(4, c))}));
  // 72 - 48 = 24 bytes hold two entries of weight 12, so i and j stay and the other 8 are counted.
  EXPECT_EQ(render(ten, 72, &truncated), "[\u2026 8 earlier messages omitted]\n\nUser: iiii\n\nUser: jjjj");
  EXPECT_TRUE(truncated);
  // Exactly one left out: "message", not "messages".
  const std::string hundred(94, 'h');  // "User: " + 94 = 100 bytes, weight 102
  // The two weigh 204, over 160 + 2, so the marker is needed; the 160 - 48 = 112 bytes left then
  // hold one entry of 102.
  EXPECT_EQ(render({user({text(hundred)}), user({text(hundred)})}, 160),
            "[\u2026 1 earlier message omitted]\n\nUser: " + hundred);
  // Everything fits when the sum of the weights is at most the budget + 2.
  const std::vector<pe::EventPayload> four(ten.begin(), ten.begin() + 4);
  // Four entries weigh 4 * 12 = 48 = 46 + 2. The extra 2 is the blank line counted for the last
  // entry but never written: the text itself is 4 * 10 + 3 * 2 = 46 bytes.
  EXPECT_EQ(render(four, 46, &truncated), "User: aaaa\n\nUser: bbbb\n\nUser: cccc\n\nUser: dddd");
  EXPECT_FALSE(truncated);
  // One byte less and 48 exceeds 47. The budget is now smaller than the 48 set aside for the
  // marker, yet the newest entry still appears in cut form, so 3 messages are omitted and not 4.
  EXPECT_TRUE(render(four, 45).starts_with("[\u2026 3 earlier messages omitted]\n\n\u2026"));

  // The kept end of a long entry never starts inside a character.
  const std::string accents = std::string(60, 'x') + "\xC3\xA9\xC3\xA9\xC3\xA9";  // x…x é é é
  const std::string got = render({user({text(accents)})}, 57);  // keeps 5 bytes: starts at a character start
  // The last 5 bytes would begin at the second byte of the first "é". The cut moves forward by
  // one, leaving two whole characters, 4 bytes.
  EXPECT_EQ(got, "[\u2026 0 earlier messages omitted]\n\n\u2026\xC3\xA9\xC3\xA9");
}

class CollabTranscriptRead : public rt::testing::RtTest {
 protected:
  std::shared_ptr<core::eventlog::EventLog> log_of(const std::vector<pe::EventPayload>& payloads) {
    return logs.appended(payloads);
  }
  // Runs the coroutine to its end and hands back the rendering. The read has to succeed in each
  // use here, even with a null or damaged log, since both of those give the empty transcript and
  // not an error.
  Rendered read_now(std::shared_ptr<core::eventlog::EventLog> log, std::uint64_t budget = 49152) {
    auto out = run([log, budget]() -> rt::awaitable<Result<Rendered, CollabError>> {
      auto r = co_await read("Claude Code", log, budget, known_names);
      co_return r;
    });
    EXPECT_TRUE(out.ok());
    return *out;
  }
  testing::EventLogs logs;
};

TEST_F(CollabTranscriptRead, FromTheTailTheFileOrNoLog) {
  EXPECT_EQ(read_now(nullptr), (Rendered{"(no messages yet)", false}));
  EXPECT_EQ(read_now(log_of({user({text("hi")}), agent("hello")})),
            (Rendered{"User: hi\n\nClaude Code: hello", false}));

  // 1500 events: past the in-memory tail, so the file is read; the budget keeps the newest.
  std::vector<pe::EventPayload> many;
  for (int i = 0; i < 1500; ++i) many.push_back(user({text("m" + std::to_string(i))}));
  auto big = log_of(many);
  // "User: m1499" is 11 bytes and weighs 13. The 100 - 48 = 52 bytes hold exactly four such
  // entries, which leaves 1500 - 4 = 1496 omitted.
  auto out = read_now(big, 100);
  EXPECT_TRUE(out.truncated);
  EXPECT_TRUE(out.text.ends_with("User: m1498\n\nUser: m1499")) << out.text;
  EXPECT_TRUE(out.text.starts_with("[\u2026 1496 earlier messages omitted]")) << out.text;
}

TEST_F(CollabTranscriptRead, ACorruptMiddleLineGivesTheEmptyTranscriptAndOneError) {
  std::vector<pe::EventPayload> many;
  // The log has to outgrow the in-memory tail, or the damaged line in the file would never be
  // read.
  for (int i = 0; i < 1100; ++i) many.push_back(user({text("m")}));
  auto log = log_of(many);
  testing::EventLogs::break_after_first_line(*log);
  qz::testing::LogCapture cap;
  // Nothing of the readable lines is kept: the result is the same as for an empty chat, with
  // truncated false, and the failure shows only in the log.
  EXPECT_EQ(read_now(log), (Rendered{"(no messages yet)", false}));
  EXPECT_EQ(cap.count("transcript: event log read failed"), 1u) << cap.all();
}

TEST_F(CollabTranscriptRead, AtMostTwoRenderingsRunAtOnce) {
  // Workers block on copies of one shared future, so a single set_value lets them all go,
  // including one that starts later.
  std::promise<void> release;
  auto gate = release.get_future().share();
  std::atomic<int> running{0}, started{0};
  // The coroutines use this lambda and the counters by reference, so all three must be joined
  // before the test body ends.
  auto blocked = [&]() -> rt::awaitable<Result<int, CollabError>> {
    auto op = bounded_work(ReadKind::transcript, [&running, &started, gate] {
      ++running;
      ++started;
      gate.wait();
      --running;
      return 1;
    });
    auto r = co_await std::move(op);
    co_return r;
  };
  auto first = spawn(ex(), blocked);
  auto second = spawn(ex(), blocked);
  ASSERT_TRUE(rt::testing::eventually([&] { return started == 2; }));
  auto third = spawn(ex(), blocked);
  // Waiting until the third is queued gives the next check its meaning; otherwise started could be
  // 2 merely because the third had not got that far.
  ASSERT_TRUE(rt::testing::eventually([&] { return read_gate(ReadKind::transcript).waiting() == 1; }));
  EXPECT_EQ(started, 2);
  // The other kinds have gates of their own.
  EXPECT_EQ(run([]() -> rt::awaitable<Result<int, CollabError>> {
              auto r = co_await bounded_work(ReadKind::history, [] { return 5; });
              co_return r;
            }).value(),
            5);
  // The first two finish and give back their places; the third then starts and finds the future
  // already set.
  release.set_value();
  for (auto* h : {&first, &second, &third})
    EXPECT_EQ(run([h]() -> rt::awaitable<Result<int, CollabError>> { co_return co_await h->join(); }).value(), 1);
  EXPECT_EQ(started, 3);
  // Both places are free again, so finished work has returned what it took.
  EXPECT_EQ(read_gate(ReadKind::transcript).available(), 2u);

  auto failed = run([]() -> rt::awaitable<Result<int, CollabError>> {
    // An exception thrown by the work must not escape through the co_await; it comes back as an
    // Internal error whose message names the kind of read and keeps the exception's text.
    auto r = co_await bounded_work(ReadKind::transcript, []() -> int { throw std::runtime_error("disk gone"); });
    co_return r;
  });
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().kind, CollabError::Kind::Internal);
  EXPECT_EQ(failed.error().message, "transcript worker failed: disk gone");
}

}  // namespace
}  // namespace qz::collab::transcript
