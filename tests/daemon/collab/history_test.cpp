// History items and pages read from real event logs, paged back with their cursors.

#include "daemon/collab/transcript/history.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <map>

#include "common/log_capture.hpp"
#include "daemon/collab/event_logs.hpp"
#include "support/rt_fixture.hpp"

namespace qz::collab::transcript {
namespace {

namespace pe = protocol::events;
namespace pi = protocol::items;

using testing::agent;
using testing::text;
using testing::user;

// Builds a collaboration message. Without an id, the history item made from it falls back to the
// id of its event.
pe::AgentMessage message(std::string from, std::string to, std::string t, std::optional<std::string> id,
                         pe::MessageDirection d = pe::MessageDirection::in) {
  pe::AgentMessage m;
  m.from = {std::move(from), "codex", "F", ""};
  m.to = {std::move(to), "codex", "T", ""};
  m.text = std::move(t);
  m.message_id = std::move(id);
  m.direction = d;
  return m;
}

TEST(CollabHistoryItem, WhichEventsMakeItemsAndWhatTheySay) {
  struct Case {
    const char* name;
    pe::EventPayload payload;
    // All three stay empty for a payload that makes no item; the loop then checks only that none
    // came back.
    std::optional<std::string> id, speaker, text;
    bool truncated = false;
  };
  // 8190 letters and the first two-byte character make exactly 8192 bytes, so that character is
  // kept whole and the second one is the first thing cut.
  const std::string long_text = std::string(8190, 'a') + "\xC3\xA9\xC3\xA9" + std::string(1806, 'b');  // 10000 bytes
  const std::vector<Case> cases = {
      {"user with attachment", user({text(" hi "), pi::FileReferenceBlock{"/w", "a.txt"}}), "e7", "user",
       "hi\n[attached file a.txt]"},
      {"agent: text blocks only", agent({text("done"), pi::FileReferenceBlock{"/w", "a.txt"}}), "e7", "agent", "done"},
      {"blank user message", user({text(" \n ")}), {}, {}, {}},
      {"long user message: 8192 bytes at most, cut before the character", user({text(long_text)}), "e7", "user",
       std::string(8190, 'a') + "\xC3\xA9", true},
      {"received message with an id", message("m/a", "m/b", " yo ", "msg-9"), "msg-9", "peer", "yo"},
      {"sent message without an id", message("m/a", "m/b", "yo", std::nullopt, pe::MessageDirection::out), "e7", "peer",
       "yo"},
      {"blank collaboration message", message("m/a", "m/b", "  ", "msg-9"), {}, {}, {}},
      {"turn event", pe::TurnStarted{"t"}, {}, {}, {}},
  };
  for (const auto& c : cases) {
    // Every payload is wrapped as event 7 at time 700, which is where the expected "e7" and 700
    // come from.
    auto item = history_item(pe::Event{7, 700, c.payload});
    // Stops the test on a mismatch, so past the `continue` below both the item and the expected
    // values are present.
    ASSERT_EQ(item.has_value(), c.id.has_value()) << c.name;
    if (!item) continue;
    EXPECT_EQ(item->id, *c.id) << c.name;
    EXPECT_EQ(item->speaker, *c.speaker) << c.name;
    EXPECT_EQ(item->text, *c.text) << c.name;
    EXPECT_EQ(item->truncated, c.truncated) << c.name;
    EXPECT_EQ(item->at_ms, 700u);
    EXPECT_EQ(item->message.has_value(), item->speaker == "peer") << c.name;
    if (item->message) {
      // Where the message had no id of its own, the nested message also carries the event's id,
      // here "e7".
      EXPECT_EQ(item->message->message_id, item->id);
      EXPECT_EQ(item->message->text, item->text);
      EXPECT_EQ(item->message->sent_at_ms, 700u);
    }
  }
}

TEST(CollabHistoryCursor, ReadersGetBackOnlyTheFormsTheyWereGiven) {
  // No cursor is valid and gives no bound, which means reading from the newest item.
  EXPECT_EQ(*conversation_bound(std::nullopt), std::nullopt);
  EXPECT_EQ(*conversation_bound("e12"), 12u);
  EXPECT_EQ(*conversation_bound("e+12"), 12u);
  // The cursor splits at its first dot, because a message id may contain dots itself: time 5, id
  // "msg.with.dots".
  EXPECT_EQ(messages_bound("x5.msg.with.dots")->value(), (MessagesCursor{5, "msg.with.dots"}));
  // The last value is 2 to the power of 64, one more than the sequence type can hold, and must be
  // refused rather than wrapped. "x5.a" is well formed but belongs to the other reader.
  for (const char* bad : {"", "e", "ex", "e-1", "x5.a", "f3", "e18446744073709551616"}) {
    auto r = conversation_bound(std::string(bad));
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_EQ(r.error().kind, CollabError::Kind::InvalidParams);
    EXPECT_EQ(r.error().message, "`cursor` isn't one this read returned");
  }
  // A time, a dot and an id are all required after the "x"; "e5" is a cursor of the conversation
  // reader.
  for (const char* bad : {"x5", "x.a", "xa.b", "e5", "y5.a", ""})
    EXPECT_FALSE(messages_bound(std::string(bad)).ok()) << bad;
}

class CollabHistoryRead : public rt::testing::RtTest {
 protected:
  std::shared_ptr<core::eventlog::EventLog> log_of(const std::vector<pe::EventPayload>& payloads) {
    return logs.appended(payloads);
  }
  std::shared_ptr<core::eventlog::EventLog> log_at(const std::vector<std::pair<std::uint64_t, pe::EventPayload>>& at) {
    return logs.timed(at);
  }
  // Goes the way of a real request: the cursor becomes a bound, then the bound and the limit
  // select the page. It expects success each time, so an unreadable log has to show up as an empty
  // page and not as an error.
  CollabHistoryPage page(std::shared_ptr<core::eventlog::EventLog> log, std::optional<std::string> cursor,
                         std::size_t limit) {
    auto bound = conversation_bound(cursor);
    EXPECT_TRUE(bound.ok());
    auto out = run([log, b = *bound, limit]() -> rt::awaitable<Result<CollabHistoryPage, CollabError>> {
      auto r = co_await history(log, b, limit);
      co_return r;
    });
    EXPECT_TRUE(out.ok());
    return *out;
  }
  static std::vector<std::string> ids(const CollabHistoryPage& p) {
    std::vector<std::string> out;
    for (const auto& i : p.items) out.push_back(i.id);
    return out;
  }
  // Both ends are included. The ids match because a log numbers its events from 1.
  static std::vector<std::string> e_range(int from, int to) {
    std::vector<std::string> out;
    for (int i = from; i <= to; ++i) out.push_back("e" + std::to_string(i));
    return out;
  }
  // Owns the temporary folders of the logs, so it has to live as long as the logs a test reads.
  testing::EventLogs logs;
};

TEST_F(CollabHistoryRead, PagesBackByCursorBoundedByCountAndBytes) {
  std::vector<pe::EventPayload> thirty;
  for (int i = 1; i <= 30; ++i) thirty.push_back(user({text("u" + std::to_string(i))}));
  auto log = log_of(thirty);
  auto first = page(log, std::nullopt, 20);
  EXPECT_EQ(ids(first), e_range(11, 30));
  // The cursor names the oldest item of the page and is itself excluded from the next one: e11 to
  // e30 come first, then e1 to e10, and with nothing older there is no further cursor.
  EXPECT_EQ(first.next_cursor, "e11");
  EXPECT_FALSE(first.truncated);
  EXPECT_EQ(first.scope, "conversation");
  auto second = page(log, first.next_cursor, 20);
  EXPECT_EQ(ids(second), e_range(1, 10));
  EXPECT_FALSE(second.next_cursor);
  // Nothing lies before event 0, so this valid cursor gives an empty page without a cursor.
  EXPECT_TRUE(page(log, "e0", 20).items.empty());
  EXPECT_FALSE(page(log, "e0", 20).next_cursor);

  // Exactly the limit: no cursor. Blank messages are no items and do not count.
  std::vector<pe::EventPayload> twenty(thirty.begin(), thirty.begin() + 20);
  // The log now has 21 events but only 20 items. Counting events would leave one over and wrongly
  // produce a cursor.
  twenty.insert(twenty.begin() + 3, user({text("   ")}));
  auto exact = page(log_of(twenty), std::nullopt, 20);
  EXPECT_EQ(exact.items.size(), 20u);
  EXPECT_FALSE(exact.next_cursor);

  // Twenty items of 4000 bytes: the 12 newest make 48000 bytes, a 13th would pass 49152.
  std::vector<pe::EventPayload> heavy;
  // Each text is under the 8192 bytes of a single item, so none is cut; the page is marked
  // truncated only because it stopped at the byte bound.
  for (int i = 0; i < 20; ++i) heavy.push_back(agent({text(std::string(4000, 'a' + i))}));
  auto cut = page(log_of(heavy), std::nullopt, 20);
  EXPECT_EQ(ids(cut), e_range(9, 20));
  EXPECT_TRUE(cut.truncated);
  EXPECT_EQ(cut.next_cursor, "e9");

  // One item over the byte bound on its own still makes the page; its cut text marks the page truncated.
  auto single = page(log_of({user({text(std::string(60000, 'z'))})}), std::nullopt, 20);
  ASSERT_EQ(single.items.size(), 1u);
  EXPECT_EQ(single.items[0].text.size(), 8192u);
  EXPECT_TRUE(single.truncated);
  EXPECT_FALSE(single.next_cursor);

  // A chat without a log is no error: the page is empty and still names its scope.
  EXPECT_EQ(page(nullptr, std::nullopt, 20), (CollabHistoryPage{{}, std::nullopt, false, "conversation"}));
}

TEST_F(CollabHistoryRead, AnUnreadableLogGivesAnEmptyPageAndOneError) {
  std::vector<pe::EventPayload> many;
  // 1100 events are more than the in-memory tail keeps, so the read has to go to the file and
  // meets the damage there.
  for (int i = 0; i < 1100; ++i) many.push_back(user({text("m")}));
  auto log = log_of(many);
  // Damaged only after the log was opened, so the fault turns up in the read and not in the
  // opening.
  testing::EventLogs::break_after_first_line(*log);
  qz::testing::LogCapture cap;
  // The newest 20 lines are intact, yet the page stays empty: the reader does not pass off what it
  // could read as the whole history.
  EXPECT_EQ(page(log, std::nullopt, 20), (CollabHistoryPage{{}, std::nullopt, false, "conversation"}));
  EXPECT_EQ(cap.count("history: event log read failed; returning no history rather than a partial page"), 1u);
}

TEST_F(CollabHistoryRead, AnExternalParticipantsMessagesFromEveryLogOnceEach) {
  const std::string ext = "m1/ext-bot";
  // Only msg-1 and msg-2 count here, because the bot is their sender or receiver; the other
  // agents' message and the typed one are passed over.
  auto a = log_at({{100, message(ext, "m1/s-a", "hello", "msg-1")},
                   {150, message("m1/s-b", "m1/s-a", "not the bot's", "msg-x")},
                   {160, user({text("typed")})},
                   {200, message("m1/s-a", ext, "reply", "msg-2", pe::MessageDirection::out)}});
  auto b = log_at({{100, message(ext, "m1/s-a", "hello", "msg-1")},  // the same message, logged at both ends
                   {300, message(ext, "m1/s-b", "more", "msg-3")},
                   {400, message(ext, "m1/s-b", "dots", "msg.4.5")}});
  // A third log, longer than the in-memory tail so it is read from its file, breaks after one of the
  // bot's messages: that one still counts.
  std::vector<std::pair<std::uint64_t, pe::EventPayload>> long_log = {{50, message(ext, "m1/s-c", "early", "msg-0")}};
  // The bot's message at time 50 is the file's first line, so the broken line lands right after it
  // and in front of all of these.
  for (int i = 0; i < 1100; ++i) long_log.emplace_back(60, user({text("x")}));
  auto c = log_at(long_log);
  testing::EventLogs::break_after_first_line(*c);
  std::map<std::string, std::shared_ptr<core::eventlog::EventLog>> logs_by_chat = {
      {"s-a", a}, {"s-b", b}, {"s-c", c}};  // "s-gone" has none
  std::vector<protocol::session::SessionMeta> chats(4);
  const char* chat_ids[] = {"s-a", "s-gone", "s-b", "s-c"};
  for (int i = 0; i < 4; ++i) chats[i].id = chat_ids[i];
  auto read = [&](std::optional<std::string> cursor, std::size_t limit) {
    auto bound = messages_bound(cursor);
    EXPECT_TRUE(bound.ok());
    // Maps a chat to its log and gives null for a chat without one, which the reader must skip.
    // The map is captured by value, so the function does not depend on this frame.
    LogOf log_of =
        [logs_by_chat](const protocol::session::SessionMeta& m) -> std::shared_ptr<const core::eventlog::EventLog> {
      auto it = logs_by_chat.find(m.id);
      return it == logs_by_chat.end() ? nullptr : it->second;
    };
    auto out = run([ext, b = *bound, limit, chats, log_of]() -> rt::awaitable<Result<CollabHistoryPage, CollabError>> {
      auto r = co_await external_history(ext, b, limit, chats, log_of);
      co_return r;
    });
    EXPECT_TRUE(out.ok());
    return *out;
  };

  qz::testing::LogCapture cap;
  auto newest = read(std::nullopt, 2);
  // Logs are merged by time and a page lists its items oldest first. Over all logs the order is
  // msg-0 at 50, msg-1 at 100, msg-2 at 200, msg-3 at 300 and msg.4.5 at 400, so two per page take
  // three reads.
  EXPECT_EQ(ids(newest), (std::vector<std::string>{"msg-3", "msg.4.5"}));
  // Time and id of the oldest item on the page; the next page continues strictly before that pair.
  EXPECT_EQ(newest.next_cursor, "x300.msg-3");
  EXPECT_EQ(newest.scope, "quillory_messages");
  auto older = read(newest.next_cursor, 2);
  // msg-1 is in two logs but appears once, since messages are told apart by their id.
  EXPECT_EQ(ids(older), (std::vector<std::string>{"msg-1", "msg-2"}));
  EXPECT_EQ(older.next_cursor, "x100.msg-1");
  auto oldest = read(older.next_cursor, 2);
  EXPECT_EQ(ids(oldest), (std::vector<std::string>{"msg-0"}));
  EXPECT_FALSE(oldest.next_cursor);
  // One line for each of the three reads above, as every read goes through the damaged log again.
  EXPECT_EQ(cap.count("external history: skipping an unreadable chat log"), 3u);

  // One item per page: the collection is compacted after every log and still ends on the newest.
  auto one = read(std::nullopt, 1);
  EXPECT_EQ(ids(one), (std::vector<std::string>{"msg.4.5"}));
  // The id's own dots survive the round trip: read back, this cursor means time 400 and id
  // "msg.4.5", and the next page holds msg-3.
  EXPECT_EQ(one.next_cursor, "x400.msg.4.5");
  EXPECT_EQ(ids(read(one.next_cursor, 1)), (std::vector<std::string>{"msg-3"}));
}

}  // namespace
}  // namespace qz::collab::transcript
