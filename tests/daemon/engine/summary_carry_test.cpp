// The boot summary a turn's end writes from what the hub took in: the bytes a refresh from the log at
// each turn end writes, whatever the turn held and however its events came; and a daemon stopped at any
// step between an event and its summary boots to what its log says.

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "daemon/engine/boot/load.hpp"
#include "daemon/engine/boot/summary.hpp"
#include "daemon/engine/fixture.hpp"

namespace qz::engine::testing {
namespace {

namespace items = protocol::items;
namespace ce = core::eventlog;
namespace fs = std::filesystem;

// The daemon's own summaries, each refresh and write held while the test holds them.
class HeldSummaries : public PresentationPort {
 public:
  // Waits before the base call, so while the gate is closed the refresh has not begun and has
  // touched nothing in the session folder.
  std::optional<SummaryCarry::Folded> refresh_boot_summary(const fs::path& session_dir, const std::string& workspace,
                                                           const std::string& session_id,
                                                           const ce::LogCheckpoint& checkpoint) override {
    wait();
    return PresentationPort::refresh_boot_summary(session_dir, workspace, session_id, checkpoint);
  }
  // Passes the same gate as the refresh. `folded` arrives by value, stays with this call through
  // the wait and is moved on once the gate opens.
  bool write_boot_summary(const fs::path& session_dir, const std::string& workspace, const std::string& session_id,
                          SummaryCarry::Folded folded) override {
    wait();
    return PresentationPort::write_boot_summary(session_dir, workspace, session_id, std::move(folded));
  }
  // Notifies all, since calls for several chats can wait at once. Closing the gate does not stop a
  // call that is already past wait().
  void hold(bool on) {
    {
      std::lock_guard g(m_);
      held_ = on;
    }
    cv_.notify_all();
  }

 private:
  // The predicate is checked under the lock, so a stray wakeup goes back to sleep. The lock is
  // gone on return: the base call runs without it, and hold() never waits for a write in progress.
  void wait() {
    std::unique_lock l(m_);
    cv_.wait(l, [&] { return !held_; });
  }
  std::mutex m_;
  std::condition_variable cv_;
  bool held_ = false;
};

// The log's checkpoint at each turn end as the hub takes it in: where a refresh from the log would run.
class TurnEnds : public ChatObserver {
 public:
  // Both ways a turn can end count. The chat id is ignored, so a turn end in any chat would record
  // the watched log's checkpoint: a test drives one chat at a time.
  bool on_event(const std::string&, const ev::Event& e) override {
    if (!std::holds_alternative<ev::TurnCompleted>(e.payload) && !std::holds_alternative<ev::TurnFailed>(e.payload))
      return false;
    std::lock_guard g(m_);
    // Before the first watch() there is no log, and turn ends are passed over.
    if (log) at.push_back(*log->checkpoint());
    return false;
  }
  // Hands out a copy, oldest first, so the caller can keep reading it while further turn ends come
  // in.
  std::vector<ce::LogCheckpoint> taken() {
    std::lock_guard g(m_);
    return at;
  }
  // Watches `of` from now on.
  void watch(std::shared_ptr<ce::EventLog> of) {
    // The log is swapped and the list emptied under one lock, so no checkpoint of the previous
    // chat mixes with those of the new one.
    std::lock_guard g(m_);
    log = std::move(of);
    at.clear();
  }

 private:
  std::mutex m_;
  std::shared_ptr<ce::EventLog> log;
  std::vector<ce::LogCheckpoint> at;
};

// One hub call: one event, or a run of them appended together.
using Call = std::vector<ev::EventPayload>;

class SummaryCarryTest : public EngineTest {
 protected:
  // The ports are handed to the base as a factory. The casts in summaries() and turn_ends() rely
  // on what is put in here, and on TurnEnds being the first observer.
  SummaryCarryTest()
      : EngineTest([](const fs::path&, std::shared_ptr<core::db::Db>) {
          Ports p;
          p.presentation = std::make_shared<HeldSummaries>();
          p.observers.push_back(std::make_shared<TurnEnds>());
          return p;
        }) {}
  // Opens the gate before the base fixture goes: a test that failed while holding would otherwise
  // leave a refresh or write waiting forever.
  ~SummaryCarryTest() override { summaries().hold(false); }

  HeldSummaries& summaries() { return static_cast<HeldSummaries&>(*ports.presentation); }
  TurnEnds& turn_ends() { return static_cast<TurnEnds&>(*ports.observers.front()); }

  // Loads the chat and points the one observer at its log, so taken() starts empty for each chat.
  SessionPtr chat(const std::string& id) {
    auto s = load(id);
    turn_ends().watch(s->log);
    return s;
  }
  fs::path sdir(const std::string& id) { return engine->chats().table().session_dir(id); }
  fs::path workspace() { return dir.path() / "proj"; }

  // A single event goes through the fixture's hub(), a longer run through one apply_run:
  // deltas(100) is one call with 100 events, not 100 calls.
  void call(const SessionPtr& s, Call c) {
    if (c.size() == 1) return hub(s, std::move(c.front()));
    std::vector<ce::EventLog::Appending> run_of;
    for (auto& p : c) run_of.push_back({std::move(p), std::nullopt});
    auto e = engine;
    auto id = s->meta_copy().id;
    auto r = run([e, id, s, run_of]() -> rt::awaitable<Result<void>> {
      auto op = e->chats().hub().apply_run(id, s, run_of);
      auto r = co_await std::move(op);
      co_return r;
    });
    // An ASSERT in a helper ends the helper and not the test, which goes on with its next step.
    ASSERT_TRUE(r.ok()) << r.error().to_string();
  }

  // Until the chat's summary stands at `at`, however loaded the machine.
  void written_at(const std::string& id, const ce::LogCheckpoint& at) {
    // Compares the checkpoint and not mere presence: a summary left by an earlier turn end keeps
    // the poll going, as does a missing one.
    ASSERT_TRUE(eventually([&] {
      auto s = boot::read_summary(sdir(id), workspace());
      return s && s->log == at;
    }));
  }

  // The bytes refreshing from the log at each of `at` in turn leaves, starting from no summary, on a copy.
  std::string refreshed(const std::string& id, const std::vector<ce::LogCheckpoint>& at) {
    // The copy is named after the chat and copy_file refuses an existing target, so this can run
    // once per chat id in a test.
    const fs::path copy = scratch.path() / ("refreshed-" + id);
    fs::create_directories(copy);
    fs::copy_file(sdir(id) / "events.jsonl", copy / "events.jsonl");
    // All refreshes work on the same folder, so the second finds the boot.json the first left. The
    // copied log is whole, so earlier checkpoints lie inside it and not at its end.
    for (const auto& cp : at) EXPECT_TRUE(boot::try_refresh(copy, workspace(), cp).ok());
    return qz::testing::read_file(copy / "boot.json");
  }

  // What a start on the chat's folder as it stands now loads, with its summary and with none: the same.
  // `from_summary`: the summary is one the start can use.
  void boots_as_its_log_says(const std::string& id, bool from_summary, const std::string& step) {
    SCOPED_TRACE(step);
    // The counter goes up once per call and names both folders: the third call compares with-3 and
    // without-3.
    const fs::path with = scratch.path() / ("with-" + std::to_string(++copies));
    const fs::path without = scratch.path() / ("without-" + std::to_string(copies));
    fs::copy(sdir(id), with, fs::copy_options::recursive);
    // Copied from the first copy and not from the live folder, so both loads see the same log even
    // if the daemon writes meanwhile.
    fs::copy(with, without, fs::copy_options::recursive);
    // Removing a file that is not there is no error, so this also works at steps where no summary
    // exists yet.
    fs::remove(without / "boot.json");
    auto a = boot::load_session_dir(with, workspace());
    auto b = boot::load_session_dir(without, workspace());
    ASSERT_TRUE(a.ok() && b.ok());
    // Without this the comparisons below would also pass for a start that ignored its summary and
    // parsed the whole log.
    EXPECT_EQ(a->full_parse, !from_summary);
    // The order of pending approvals is not part of the promise, so both sides are sorted by id,
    // on copies.
    auto by_id = [](ce::SessionRecovery r) {
      std::sort(r.pending.begin(), r.pending.end(), [](const auto& x, const auto& y) { return x.id < y.id; });
      return r;
    };
    EXPECT_EQ(by_id(a->recovery), by_id(b->recovery));
    EXPECT_EQ(json::to_text(boot::StoredWork::of(a->work)), json::to_text(boot::StoredWork::of(b->work)));
    EXPECT_EQ(a->last_agent_message, b->last_agent_message);
    EXPECT_EQ(a->log->last_seq(), b->log->last_seq());
  }

  qz::testing::TempDir scratch;
  int copies = 0;
};

ev::EventPayload agent_says(std::string id, std::string text) {
  return ev::ItemCompleted{std::move(id), items::AgentMessage{{items::TextBlock{std::move(text)}}}};
}
// The item is m1 in every delta, whichever message a shape has started.
ev::EventPayload delta(std::string text) { return ev::ItemDelta{"m1", items::TextDelta{std::move(text)}}; }
Call deltas(int n) {
  Call out;
  for (int i = 0; i < n; ++i) out.push_back(delta("c" + std::to_string(i)));
  return out;
}
// The same id with `done` false and then true makes the start and the end of one command. Just the
// finished form carries an exit code.
ev::EventPayload command(std::string id, bool done) {
  items::CommandExec c{"git worktree add ../side", "sub", "", std::nullopt};
  if (done) c.exit = 0;
  if (done) return ev::ItemCompleted{std::move(id), c};
  return ev::ItemStarted{std::move(id), "t1", c};
}
// The tests name files in either form: f1 by the single path, f2 by an empty path and a list of
// two.
ev::EventPayload changed(std::string id, std::string path, std::vector<std::string> paths) {
  return ev::ItemCompleted{std::move(id), items::FileChange{std::move(path), std::move(paths), {}, true}};
}

// Plays five shapes under two timings, ten chats in all, each opened by a small turn t0 whose end
// calls for the first summary.
TEST_F(SummaryCarryTest, ATurnEndWritesWhatARefreshFromTheLogWrites) {
  struct Shape {
    const char* name;
    std::vector<Call> calls;
  };
  // clang-format off
  const std::vector<Shape> shapes = {
      {"a streamed answer",
       {{ev::TurnStarted{"t1"}}, {ev::ItemCompleted{"i-1", items::UserMessage{{items::TextBlock{"hi"}}}}},
        {ev::ItemStarted{"m1", "t1", items::AgentMessage{}}}, deltas(100), deltas(100),
        {agent_says("m1", "the answer")}, {ev::TurnCompleted{"t1", std::nullopt}},
        {ev::StateChanged{protocol::ids::SessionState::idle}}}},
      {"approvals asked and answered over two turns",
       {{ev::TurnStarted{"t1"}}, {ev::ApprovalRequested{command_approval("a-1", "s")}},
        {ev::ApprovalRequested{command_approval("a-2", "s")}}, {ev::ApprovalRequested{command_approval("a-3", "s")}},
        {ev::ApprovalResolved{"a-2", "allowed"}}, {ev::TurnFailed{"t1", "boom", std::nullopt}},
        {ev::TurnStarted{"t2"}}, {ev::ApprovalResolved{"a-1", "denied"}}, {ev::TurnCompleted{"t2", std::nullopt}}}},
      {"settings, commands, file changes and a message that is not UTF-8",
       {{ev::SessionTitle{"named"}}, {ev::SessionModel{"other-model"}}, {ev::SessionEffort{"high"}},
        {ev::TurnStarted{"t1"}}, {command("c1", false)}, {command("c1", true)},
        {changed("f1", "a.txt", {})}, {changed("f2", "", {"b.txt", "c/d.txt"})},
        {agent_says("m9", "a bad \xfe byte")}, {ev::TurnCompleted{"t1", std::nullopt}}}},
      {"several turn ends in one burst",
       {{ev::TurnStarted{"t1"}, delta("x"), delta("y"), ev::TurnCompleted{"t1", std::nullopt}, ev::TurnStarted{"t2"},
         ev::ApprovalRequested{command_approval("a-9", "s", "t2")}, agent_says("m2", "two"),
         ev::TurnCompleted{"t2", std::nullopt}, ev::Notice{"info", "after"}},
        {ev::StateChanged{protocol::ids::SessionState::idle}}}},
      {"a turn left open after one that ended",
       {{ev::TurnStarted{"t1"}}, {agent_says("m1", "done")}, {ev::TurnCompleted{"t1", std::nullopt}},
        {ev::TurnStarted{"t2"}}, {ev::ItemStarted{"m2", "t2", items::AgentMessage{}}}, deltas(3)}},
  };
  // clang-format on
  int n = 0;
  for (const auto& shape : shapes) {
    // Folded on from a summary it wrote; or taken while the first refresh from the log was still running.
    for (const bool while_seeding : {false, true}) {
      SCOPED_TRACE(std::string(shape.name) + (while_seeding ? ", while the first summary was made" : ""));
      const std::string id = "s-" + std::to_string(++n);
      auto s = chat(id);
      // Closed before t0 ends, so the first refresh is still waiting while the whole shape comes
      // in.
      if (while_seeding) summaries().hold(true);
      hub(s, ev::TurnStarted{"t0"});
      hub(s, ev::TurnCompleted{"t0", std::nullopt});
      // In the other timing t0's summary is on disk before the shape begins, so what follows is
      // folded on top of it.
      if (!while_seeding) written_at(id, turn_ends().taken().back());
      for (const auto& c : shape.calls) call(s, c);
      summaries().hold(false);
      // Read after the last hub call, so the list is complete. For the approvals shape it holds
      // three entries: t0, the failed t1 and t2.
      const auto at = turn_ends().taken();
      written_at(id, at.back());
      EXPECT_EQ(qz::testing::read_file(sdir(id) / "boot.json"), refreshed(id, at));
      // Some shapes go on after their last turn end, the open turn t2 for one, so the start must
      // add the log's tail to the summary.
      boots_as_its_log_says(id, true, "after the last turn end");
    }
  }
}

// One chat is taken from step to step, and its folder is copied and loaded at each. The flag
// passed along says whether a usable boot.json should exist by then.
TEST_F(SummaryCarryTest, AChatStoppedAtAnyStepBootsToWhatItsLogSays) {
  auto s = chat("s-1");
  summaries().hold(true);
  hub(s, ev::TurnStarted{"t1"});
  hub(s, ev::ItemCompleted{"i-1", items::UserMessage{{items::TextBlock{"hi"}}}});
  hub(s, ev::TurnCompleted{"t1", std::nullopt});
  boots_as_its_log_says("s-1", false, "a turn ended, its summary not made yet");

  // The first refresh is still waiting, so after this second turn there is still no summary and a
  // start parses the whole log.
  hub(s, ev::TurnStarted{"t2"});
  hub(s, ev::ApprovalRequested{command_approval("a-1", "s-1", "t2")});
  hub(s, agent_says("m1", "asked"));
  hub(s, ev::TurnCompleted{"t2", std::nullopt});
  boots_as_its_log_says("s-1", false, "the next turn ended while the first summary was made");

  summaries().hold(false);
  written_at("s-1", turn_ends().taken().back());
  boots_as_its_log_says("s-1", true, "both summaries written");

  // From here boot.json stands at the end of t2 while the log runs on to the end of t3. It stays
  // usable, and the start has to take a-1's answer and the change to a.txt from the tail.
  summaries().hold(true);
  hub(s, ev::TurnStarted{"t3"});
  hub(s, ev::ApprovalResolved{"a-1", "allowed"});
  hub(s, changed("f1", "a.txt", {}));
  hub(s, ev::TurnFailed{"t3", "boom", std::nullopt});
  boots_as_its_log_says("s-1", true, "a turn ended, its summary not written yet");

  summaries().hold(false);
  written_at("s-1", turn_ends().taken().back());
  boots_as_its_log_says("s-1", true, "its summary written");

  // t4 never ends, so no new summary is due: its start and five deltas lie past the one written
  // for t3.
  hub(s, ev::TurnStarted{"t4"});
  call(s, deltas(5));
  boots_as_its_log_says("s-1", true, "stopped inside a turn");
}

// What the hub did not take in, or what the carry cannot write as it folded it, is refreshed from the log.
TEST_F(SummaryCarryTest, WhatTheCarryCannotVouchForIsRefreshedFromTheLog) {
  // `between` runs inside turn t2, when a summary at the end of t1 already stands on disk.
  struct Case {
    const char* name;
    std::function<void(const SessionPtr&)> between;
  };
  const std::vector<Case> cases = {
      {"an event appended past the hub",
       [](const SessionPtr& s) {
         // Goes straight to the log. A carry that simply folded on would miss this approval, while
         // a refresh from the log finds it pending.
         ASSERT_TRUE(s->log->append(ev::ApprovalRequested{command_approval("a-past", "s", "t2")}).ok());
       }},
      {"a file name that is not UTF-8",
       [this](const SessionPtr& s) { hub(s, changed("f1", std::string("bad\xff name.txt"), {})); }},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = "s-" + std::to_string(++n);
    auto s = chat(id);
    hub(s, ev::TurnStarted{"t1"});
    hub(s, ev::TurnCompleted{"t1", std::nullopt});
    written_at(id, turn_ends().taken().back());
    hub(s, ev::TurnStarted{"t2"});
    c.between(s);
    hub(s, ev::TurnCompleted{"t2", std::nullopt});
    // One more ordinary turn, to show that the summary also agrees with the log after the turn
    // that had to be refreshed.
    hub(s, ev::TurnStarted{"t3"});
    hub(s, agent_says("m1", "later"));
    hub(s, ev::TurnCompleted{"t3", std::nullopt});
    const auto at = turn_ends().taken();
    written_at(id, at.back());
    EXPECT_EQ(qz::testing::read_file(sdir(id) / "boot.json"), refreshed(id, at));
    boots_as_its_log_says(id, true, "after the last turn end");
  }
}

}  // namespace
}  // namespace qz::engine::testing
