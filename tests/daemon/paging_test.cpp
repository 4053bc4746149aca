/*
 * Appends events to a real event log in a temporary directory, then asks a transcript index for
 * pages or attach transcripts and compares the answers with literal values or with a fresh
 * snapshot of the same log. One index lives through a whole test, so a second query has to pick up
 * just what was logged since the first, including changes to items it has already folded. Session
 * state and the live flag are passed with each query, so the same log can be viewed in several
 * ways. The last test needs no log and checks the cut rule on hand-made items.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <set>

#include "common/temp_dir.hpp"
#include "daemon/engine/base/paging.hpp"

namespace qz::engine::paging_testing {

namespace ev = qz::engine::events;
namespace ce = qz::core::eventlog;
namespace pe = qz::protocol::events;
namespace it = qz::protocol::items;
using qz::protocol::ids::SessionState;

namespace {

it::ItemPayload user(std::string text) { return it::UserMessage{{it::TextBlock{std::move(text)}}}; }
it::ItemPayload agent(std::string text) { return it::AgentMessage{{it::TextBlock{std::move(text)}}}; }
it::ItemPayload command(std::string cmd) { return it::CommandExec{std::move(cmd), "/w", "", 0}; }
it::ItemPayload tool_call() {
  return it::ToolCall{"Read", qz::json::Value::object(), "", it::ToolKind::read, std::nullopt};
}

pe::EventPayload message(std::string text) {
  pe::AgentMessage m;
  m.text = std::move(text);
  return m;
}

class Paging : public ::testing::Test {
 protected:
  void SetUp() override { log_ = *ce::EventLog::open_inner(dir_.path()); }

  // Completed items, one per payload, with ids "i0", "i1", ... continuing the count.
  void complete(const std::vector<it::ItemPayload>& items) {
    // The counter runs on across calls, so an id equals the item's position only while no item is
    // appended by other means.
    for (const auto& p : items) EXPECT_TRUE(log_->append(pe::ItemCompleted{"i" + std::to_string(next_++), p}).ok());
  }

  // The defaults describe a session at rest with nobody streaming. A failed query records a test
  // failure and yields an empty value, so the test carries on from there.
  qz::json::Value page(std::uint64_t before, std::uint64_t max, SessionState state = SessionState::idle,
                       bool live = false) {
    auto r = ev::snapshot_items(index_, *log_, state, live, before, max);
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().to_string());
    return r.ok() ? *r : qz::json::Value();
  }

  static std::vector<std::string> ids(const qz::json::Value& page) {
    std::vector<std::string> out;
    for (const auto& item : page["items"]) out.push_back(item["item_id"].get<std::string>());
    return out;
  }

  // Members are destroyed in reverse order, so declaring the directory first keeps it in place
  // until the log handle has been released.
  qz::testing::TempDir dir_;
  std::shared_ptr<ce::EventLog> log_;
  ev::TranscriptIndex index_;
  int next_ = 0;
};

}  // namespace

TEST_F(Paging, PageMovesBackToTheTurnStart) {
  complete({user("a"), agent("b"), command("c"), command("d"), tool_call(), user("go"), command("x"), tool_call(),
            command("y"), command("z")});
  // Three items before position 10 would start at 7, in the middle of a turn. The start walks back
  // to the user message at 5, so the page holds five items: `max` sets where the walk begins and
  // is no strict limit on the size.
  auto p = page(10, 3);
  EXPECT_EQ(p["start"], 5);
  EXPECT_EQ(ids(p), (std::vector<std::string>{"i5", "i6", "i7", "i8", "i9"}));
  // The key order of the result and of an item.
  std::vector<std::string> keys;
  for (const auto& [k, v] : p.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"items", "messages", "start"}));
  keys.clear();
  for (const auto& [k, v] : p["items"][0].items()) keys.push_back(k);
  // This order is not alphabetical, so it shows that the JSON object keeps the order in which its
  // keys were inserted.
  EXPECT_EQ(keys, (std::vector<std::string>{"item_id", "payload", "started_at_ms", "ended_at_ms", "streaming"}));
}

TEST_F(Paging, NoExchangeStartBackToZero) {
  complete({user("a"), command("1"), command("2"), command("3"), command("4"), command("5"), command("6"), command("7"),
            command("8"), command("9")});
  // The candidate start is again 7, but just commands lie between it and the first item. The walk
  // ends at 0 and a request for three items returns all ten.
  auto p = page(10, 3);
  EXPECT_EQ(p["start"], 0);
  EXPECT_EQ(p["items"].size(), 10u);
}

TEST_F(Paging, Bounds) {
  // With a user message at every position the walk back has nowhere to go, so the expected starts
  // below are pure arithmetic on the limits.
  std::vector<it::ItemPayload> many(2500, user("u"));
  complete(many);
  struct Case {
    std::uint64_t before, max, start, count;
  };
  // The end is the smaller of `before` and 2500, the size is held between 1 and 2000, and the
  // start is their difference, no lower than 0. For 99999/3 that gives 2500 - 3 = 2497; for
  // 2500/5000 it gives 2500 - 2000 = 500.
  const Case cases[] = {
      {0, 300, 0, 0},                           // before 0: empty
      {99999, 3, 2497, 3},                      // beyond the end: clamped
      {10, 0, 9, 1},                            // 0 counts as 1
      {2500, 5000, 500, 2000},                  // at most 2000
      {2500, 2500, 500, 2000}, {5, 300, 0, 5},  // fewer than asked: from the beginning
  };
  for (const auto& c : cases) {
    auto p = page(c.before, c.max);
    EXPECT_EQ(p["start"], c.start) << c.before << "/" << c.max;
    EXPECT_EQ(p["items"].size(), c.count) << c.before << "/" << c.max;
  }
}

TEST_F(Paging, MessagesOfThePageRange) {
  complete({user("a"), command("b")});
  // A message is not an item and takes no id. Its position is the number of items logged before
  // it, here i0 and i1.
  EXPECT_TRUE(log_->append(message("at 2")).ok());  // position 2
  complete({user("c"), command("d")});
  EXPECT_TRUE(log_->append(message("at 4")).ok());  // position 4
  complete({user("e")});
  // Position 2 is a user message, so the start stays there. The message at 2 belongs to the page
  // and the one at 4 does not: the range includes its start and excludes its end, so adjoining
  // pages do not repeat a message.
  auto p = page(4, 2);  // items 2, 3
  EXPECT_EQ(p["start"], 2);
  ASSERT_EQ(p["messages"].size(), 1u);
  EXPECT_EQ(p["messages"][0]["message"]["text"], "at 2");
  EXPECT_EQ(p["messages"][0]["after_items"], 2);
  EXPECT_EQ(p["messages"][0]["message"]["type"], "agent_message");
  // Clamped to start 0 and end 5, this range covers both positions.
  p = page(5, 300);
  EXPECT_EQ(p["messages"].size(), 2u);
}

TEST_F(Paging, OpenItemsStreamOnlyWhileLive) {
  EXPECT_TRUE(log_->append(pe::TurnStarted{"t1"}).ok());
  EXPECT_TRUE(log_->append(pe::ItemStarted{"c1", "t1", command("make")}).ok());
  // The delta is folded into the open command, whose output was empty, and gives the "out"
  // expected below.
  EXPECT_TRUE(log_->append(pe::ItemDelta{"c1", it::OutputDelta{"out"}}).ok());
  struct Case {
    SessionState state;
    bool live;
    bool streaming;
  };
  // An open item streams when the session is running and the view is live; losing either one turns
  // it off. The log does not change between the cases, so the flag has to be worked out per query
  // and not kept with the folded item.
  for (auto c : {Case{SessionState::running, true, true}, Case{SessionState::running, false, false},
                 Case{SessionState::idle, true, false}}) {
    auto p = page(10, 10, c.state, c.live);
    ASSERT_EQ(p["items"].size(), 1u);
    // The end time stays null even when the item is shown as not streaming, because it was never
    // completed.
    EXPECT_TRUE(p["items"][0]["ended_at_ms"].is_null());
    EXPECT_EQ(p["items"][0]["streaming"], c.streaming);
    EXPECT_EQ(p["items"][0]["payload"]["output"], "out");
  }
}

TEST_F(Paging, ItemsArePresented) {
  EXPECT_TRUE(
      log_->append(pe::ItemCompleted{"f", it::FileChange{"/w/a.txt", {}, it::UnifiedDiff{"+x", false}, true}}).ok());
  auto p = page(1, 1);
  // The stored diff is the single line "+x", and the headers are built around it. The prefixes "a"
  // and "b" join straight onto the absolute path, and one added line with no old ones gives the
  // hunk -0,0 +1,1.
  EXPECT_EQ(p["items"][0]["payload"]["diff"]["unified"],
            "diff --git a/w/a.txt b/w/a.txt\n--- a/w/a.txt\n+++ b/w/a.txt\n@@ -0,0 +1,1 @@\n+x");
  EXPECT_FALSE(p["items"][0]["ended_at_ms"].is_null());
}

// The incremental index must answer exactly what a whole fold of the log answers, after every kind of change.
TEST_F(Paging, IncrementalMatchesWholeFold) {
  auto reference = [&](SessionState state) {
    qz::protocol::session::SessionMeta meta;
    meta.state = state;
    auto snap = log_->snapshot(meta);
    qz::json::Value out = qz::json::Value::object();
    out["items"] = ev::present_items(snap.items, true);
    out["messages"] = ev::present_messages(snap.messages, 0, snap.items.size());
    out["start"] = 0;
    return out;
  };
  // The bound lies far past the end and 2000 is the largest page, so a single page covers the
  // whole log. This test ends with 1503 items; beyond 2000 the start would no longer be 0 and the
  // comparison would fail.
  auto check = [&](SessionState state) { EXPECT_EQ(page(1u << 30, 2000, state, true), reference(state)); };

  check(SessionState::idle);  // empty log
  complete({user("hello")});
  check(SessionState::idle);
  EXPECT_TRUE(log_->append(pe::TurnStarted{"t1"}).ok());
  EXPECT_TRUE(log_->append(pe::ItemStarted{"a1", "t1", agent("")}).ok());
  EXPECT_TRUE(log_->append(pe::ItemDelta{"a1", it::TextDelta{"par"}}).ok());
  check(SessionState::running);
  // The item was already folded and checked with the text "par", so the index has to extend a
  // stored item and not just add new ones.
  EXPECT_TRUE(log_->append(pe::ItemDelta{"a1", it::TextDelta{"tial"}}).ok());
  EXPECT_TRUE(log_->append(message("between")).ok());
  EXPECT_TRUE(log_->append(pe::ItemStarted{"c1", "t1", command("ls")}).ok());
  check(SessionState::running);
  EXPECT_TRUE(log_->append(pe::ItemCompleted{"a1", agent("partial")}).ok());
  // The command c1 is still open when the turn ends, so the next check covers an unfinished item
  // in an idle session.
  EXPECT_TRUE(log_->append(pe::TurnCompleted{"t1", std::nullopt}).ok());
  check(SessionState::idle);
  for (int i = 0; i < 1500; ++i)
    EXPECT_TRUE(log_->append(pe::ItemCompleted{"x" + std::to_string(i), command("n")}).ok());
  check(SessionState::idle);
}

// An attach's transcript from the kept index is what a fresh fold of the log presents, byte for byte, for
// every state, with and without a tail cut, after changes to items it presented before.
TEST_F(Paging, AttachTranscriptIsAFreshFoldsSnapshot) {
  struct View {
    SessionState state;
    bool live;
    std::optional<std::uint64_t> tail;
  };
  const std::vector<View> views = {{SessionState::idle, false, std::nullopt},
                                   {SessionState::running, true, std::nullopt},
                                   {SessionState::running, false, 2},
                                   {SessionState::idle, true, 1},
                                   {SessionState::running, true, 3}};
  auto check = [&](const char* step) {
    for (const auto& v : views) {
      SCOPED_TRACE(std::string(step) + " state " + std::to_string(static_cast<int>(v.state)) + " live " +
                   std::to_string(v.live) + " tail " + (v.tail ? std::to_string(*v.tail) : "none"));
      qz::protocol::session::SessionMeta meta;
      meta.state = v.state;
      auto snap = log_->snapshot(meta);
      // The expected cut comes from the freshly folded items, with no tail meaning the whole
      // transcript.
      const std::size_t cut = v.tail ? ev::attach_cut(snap.items, *v.tail, v.live) : 0;
      // The second time from what the first kept, when it kept it.
      for (int again = 0; again < 2; ++again) {
        auto got = ev::attach_transcript(index_, *log_, v.state, v.live, v.tail);
        ASSERT_TRUE(got.has_value());
        ASSERT_TRUE(got->items);
        // The items arrive already serialized, so the comparison is between texts and also catches
        // a difference in key order or number format.
        EXPECT_EQ(*got->items, qz::json::dump(ev::present_items(std::span(snap.items).subspan(cut), v.live)));
        // Unlike a page, an attach has no upper end, so messages after the last item belong to it
        // too.
        EXPECT_EQ(got->messages, ev::present_messages(snap.messages, cut, UINT64_MAX));
        EXPECT_EQ(got->cut, cut);
      }
      auto got = ev::attach_transcript(index_, *log_, v.state, v.live, v.tail);
      ASSERT_TRUE(got.has_value());
      EXPECT_EQ(got->messages, ev::present_messages(snap.messages, cut, UINT64_MAX));
      EXPECT_EQ(got->cut, cut);
      EXPECT_EQ(got->event_seq, snap.recovery.event_seq);
      EXPECT_EQ(got->pending, snap.recovery.pending);
    }
  };
  auto add = [&](pe::EventPayload p) { EXPECT_TRUE(log_->append(std::move(p)).ok()); };
  auto request = [](std::string id) {
    qz::protocol::approvals::ApprovalRequest r;
    r.id = std::move(id);
    r.session = "s";
    r.turn = "t1";
    r.subject = qz::protocol::approvals::CommandSubject{{"ls"}, "/"};
    return r;
  };

  check("empty");
  complete({user("hello"), agent("hi")});
  add(pe::TurnStarted{"t1"});
  add(pe::ItemStarted{"a1", "t1", agent("")});
  add(pe::ItemDelta{"a1", it::TextDelta{"par"}});
  add(pe::ApprovalRequested{request("r1")});
  // Two requests are needed so that resolving r1 later leaves r2 pending, which tells removing one
  // from clearing all.
  add(pe::ApprovalRequested{request("r2")});
  add(message("between"));
  check("an open turn");
  // Items presented before change: an open one grows, a closed one is started again and completed anew.
  add(pe::ItemDelta{"a1", it::TextDelta{"tial"}});
  add(pe::ItemStarted{"i0", "t1", command("again")});
  add(pe::ApprovalResolved{"r1"});
  check("changed items");
  add(pe::ItemCompleted{"i0", command("done again")});
  add(pe::ItemCompleted{"a1", agent("partial")});
  add(pe::TurnCompleted{"t1", std::nullopt});
  check("the turn ended");
  // This item was completed long before, so the index must treat a late delta exactly as a fresh
  // fold does.
  add(pe::ItemDelta{"i1", it::TextDelta{" more"}});
  for (int i = 0; i < 1100; ++i) add(pe::ItemCompleted{"x" + std::to_string(i), command("n")});
  // Completes an id a second time with over a thousand newer items after it, so a change far from
  // the end has to be noticed.
  add(pe::ItemCompleted{"x5", command("replaced")});
  check("a long log");
}

// An event logged without a seq is folded by the pages but left out of a snapshot: the index does not
// stand for one then.
TEST_F(Paging, AnUnnumberedEventLeavesTheAttachToAFreshFold) {
  complete({user("a")});
  auto path = log_->events_path();
  // The path is copied first because it is read from the log. The handle is then let go before the
  // file is changed behind its back.
  log_.reset();
  std::string text;
  {
    std::ifstream in(path);
    std::getline(in, text);
  }
  const auto at = text.find("\"seq\":1");
  ASSERT_NE(at, std::string::npos);
  // The replaced text is exactly seven characters long. The copy is appended below, so the file
  // holds the numbered event followed by the same one with seq 0.
  text.replace(at, 7, "\"seq\":0");
  {
    std::ofstream out(path, std::ios::app);
    out << text << "\n";
  }
  log_ = *ce::EventLog::open_inner(dir_.path());
  // No value tells the caller to fold the log itself; it is not an error.
  EXPECT_FALSE(ev::attach_transcript(index_, *log_, SessionState::idle, false, std::nullopt).has_value());
}

TEST_F(Paging, AnotherLogStartsOver) {
  complete({user("a"), user("b")});
  // This query fills the index from the first log. Without it the second log would meet an empty
  // index and prove nothing.
  EXPECT_EQ(page(10, 10)["items"].size(), 2u);
  qz::testing::TempDir other;
  auto second = *ce::EventLog::open_inner(other.path());
  EXPECT_TRUE(second->append(pe::ItemCompleted{"z", user("z")}).ok());
  auto r = ev::snapshot_items(index_, *second, SessionState::idle, false, 10, 10);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(ids(*r), (std::vector<std::string>{"z"}));
}

TEST(AttachCut, Rules) {
  // The item at index `open` is marked in progress, so a value past the end, such as 99 for five
  // items, means none is open. Indexes in `exchanges` become user messages, the points a cut may
  // walk back to.
  auto items = [](std::size_t n, std::size_t open, std::set<std::size_t> exchanges) {
    std::vector<ce::SnapshotItem> out;
    for (std::size_t i = 0; i < n; ++i) {
      ce::SnapshotItem s;
      s.item_id = "i" + std::to_string(i);
      s.payload = exchanges.count(i) ? user("u") : command("c");
      s.in_progress = i == open;
      out.push_back(std::move(s));
    }
    return out;
  };
  // Live, open item at 3 of 20, tail 2: candidate 3, walked back to the message at 1.
  EXPECT_EQ(ev::attach_cut(items(20, 3, {1, 15}), 2, true), 1u);
  // Not live: the open item does not bound the cut; 18 walks back to 15.
  EXPECT_EQ(ev::attach_cut(items(20, 3, {1, 15}), 2, false), 15u);
  // A tail longer than the transcript, and a tail of 0 counted as 1.
  EXPECT_EQ(ev::attach_cut(items(5, 99, {2}), 50, true), 0u);
  EXPECT_EQ(ev::attach_cut(items(5, 99, {4}), 0, true), 4u);
}

}  // namespace qz::engine::paging_testing
