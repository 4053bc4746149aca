// What a power cut can leave in events.jsonl, built byte by byte: every write after the last sync may be
// lost, torn, zero-filled or persisted out of order. Opening must keep every durable event, cut only what a
// crash can explain, refuse damage inside the synced length, sync its own repairs and the names of what it
// creates, and never hand out a seq again for a different event.

#include <algorithm>
#include <mutex>

#include "core/eventlog/durable.hpp"
#include "eventlog_fixture.hpp"

namespace qz::core::eventlog::testing {
namespace {

std::mutex g_synced_mu;
std::vector<std::filesystem::path> g_synced;
void record_sync(const std::filesystem::path& p) {
  std::lock_guard lk(g_synced_mu);
  g_synced.push_back(p);
}

// Records every sync of the event log while installed.
struct SyncRecorder {
  SyncRecorder() {
    std::lock_guard lk(g_synced_mu);
    g_synced.clear();
    eventlog::testing::set_sync_observer(&record_sync);
  }
  ~SyncRecorder() { eventlog::testing::set_sync_observer(nullptr); }
  std::size_t count(const std::filesystem::path& p) {
    std::lock_guard lk(g_synced_mu);
    return static_cast<std::size_t>(std::count(g_synced.begin(), g_synced.end(), p));
  }
};

std::string zeros(std::size_t n) { return std::string(n, '\0'); }

TEST(EventlogPowerCut, CrashStates) {
  const std::string l1 = notice_line(1), l2 = notice_line(2), l3 = notice_line(3), l4 = notice_line(4),
                    l5 = notice_line(5);
  const std::string body2 = notice(2).to_json();  // l2 without its line feed
  const std::string half3 = l3.substr(0, l3.size() / 2);
  const std::uint64_t s12 = l1.size() + l2.size();
  struct Case {
    const char* name;
    std::string bytes;
    std::uint64_t synced;  // length known to be synced, or kNoneSynced
    bool opens;
    std::vector<std::uint64_t> seqs;  // read back; every durable event among them
    std::string after;                // the file after opening (the bytes unchanged when it is refused)
    std::uint64_t refused_at = 0;     // the damaged line's start named by a refusal
  };
  // clang-format off
  const std::vector<Case> cases = {
      {"torn tail", l1 + l2 + half3, s12, true, {1, 2}, l1 + l2},
      {"torn tail, nothing known synced", l1 + l2 + half3, kNoneSynced, true, {1, 2}, l1 + l2},
      {"torn middle after the synced length", l1 + l2 + half3 + l4 + l5, s12, true, {1, 2}, l1 + l2},
      {"torn middle with nothing known synced is refused", l1 + l2 + half3 + l4 + l5, kNoneSynced, false, {}, "",
       s12},
      {"zero hole with two later lines", l1 + l2 + zeros(l3.size()) + l4 + l5, kNoneSynced, true, {1, 2}, l1 + l2},
      {"zero hole after the synced length", l1 + l2 + zeros(l3.size()) + l4 + l5, s12, true, {1, 2}, l1 + l2},
      {"torn write then a zero hole", l1 + l2 + half3 + zeros(40) + l4, kNoneSynced, true, {1, 2}, l1 + l2},
      {"zero tail", l1 + l2 + zeros(64), s12, true, {1, 2}, l1 + l2},
      {"zero tail ending in a line feed", l1 + l2 + zeros(64) + "\n", kNoneSynced, true, {1, 2}, l1 + l2},
      {"missing line feed after a durable line, then later lines", l1 + body2 + zeros(1) + l3 + l4,
       l1.size() + body2.size(), true, {1, 2}, l1 + l2},
      {"missing line feed after a durable line, nothing known synced", l1 + body2 + zeros(1) + l3 + l4, kNoneSynced,
       true, {1, 2}, l1 + l2},
      {"NUL inside a line", l1 + "{\"seq\":2,\"at_ms\"" + zeros(3) + "}\n" + l3, kNoneSynced, true, {1}, l1},
      {"damage before the synced length is refused", l1 + "garbage\n" + l3 + l4,
       l1.size() + 8 + l3.size() + l4.size(), false, {}, "", l1.size()},
      {"damage straddling the synced length", l1 + "garbage\n" + l3 + l4, l1.size() + 4, true, {1}, l1},
      {"damage after the synced length", l1 + "garbage\n" + l3 + l4, l1.size(), true, {1}, l1},
      {"bad UTF-8 after the synced length", l1 + "\xff\xfe\n" + l3, l1.size(), true, {1}, l1},
      {"whole lines past the synced length stay", l1 + l2 + l3, l1.size(), true, {1, 2, 3}, l1 + l2 + l3},
      {"a zero hole is crash damage even inside the synced length", l1 + zeros(8) + "\n" + l3, kNoneSynced - 1, true,
       {1}, l1},
  };
  // clang-format on
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    LogCapture cap;
    const auto path = dir.path() / "events.jsonl";
    write_file(path, c.bytes);
    std::vector<Event> all;
    auto log = EventLog::open_inner(dir.path(), &all, c.synced);
    if (!c.opens) {
      ASSERT_FALSE(log.ok());
      EXPECT_NE(log.error().to_string().find("corrupt event log at byte " + std::to_string(c.refused_at)),
                std::string::npos)
          << log.error().to_string();
      EXPECT_EQ(read_file(path), c.bytes);
      continue;
    }
    ASSERT_TRUE(log.ok()) << log.error().to_string();
    EXPECT_EQ(seqs_of(all), c.seqs);
    EXPECT_EQ(read_file(path), c.after);
    // A repaired file was synced whole.
    if (c.after != c.bytes) { EXPECT_EQ((*log)->synced_len(), c.after.size()); }
    // The next seq follows every kept one: no seq names two different events.
    const std::uint64_t next = (*log)->append(pe::Notice{"info", "after"}).value().seq;
    EXPECT_EQ(next, c.seqs.back() + 1);
    log->reset();
    auto reread = parse_events_file(path);
    ASSERT_TRUE(reread.ok()) << reread.error().to_string();
    EXPECT_FALSE(reread->recovered_tail);
    auto want = c.seqs;
    want.push_back(next);
    EXPECT_EQ(seqs_of(reread->events), want);
  }
}

// The repairs reach the disk before opening returns: after a power cut the added line feed must not turn
// back into a hole that glues a durable event to a later line.
TEST(EventlogPowerCut, OpeningSyncsItsRepairs) {
  const std::string l1 = notice_line(1), l2 = notice_line(2);
  struct Case {
    const char* name;
    std::string bytes;
    std::size_t syncs;
  };
  const std::vector<Case> cases = {
      {"clean file: nothing to sync", l1 + l2, 0},
      {"missing final line feed", l1 + notice(2).to_json(), 1},
      {"torn tail", l1 + l2.substr(0, 9), 1},
      {"torn tail without its line feed after the cut", l1 + notice(2).to_json() + zeros(2), 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const auto path = dir.path() / "events.jsonl";
    write_file(path, c.bytes);
    write_file(dir.path() / "raw.jsonl", "");
    SyncRecorder syncs;
    auto log = EventLog::open_inner(dir.path());
    ASSERT_TRUE(log.ok()) << log.error().to_string();
    EXPECT_EQ(syncs.count(path), c.syncs);
    EXPECT_EQ((*log)->synced_len(), c.syncs ? (*log)->events_len() : 0u);
  }
}

// A new log's names reach the disk: the files' in the session folder, the session folder's in `sessions`,
// and `sessions`' own when opening made it.
TEST(EventlogPowerCut, NewLogsSyncTheirFolders) {
  TempDir data;
  const auto sessions = data.path() / "sessions";
  const auto chat = sessions / "c1";
  {
    SyncRecorder syncs;
    ASSERT_TRUE(EventLog::open_inner(chat).ok());
    EXPECT_EQ(syncs.count(chat), 1u);
    EXPECT_EQ(syncs.count(sessions), 1u);
    EXPECT_EQ(syncs.count(data.path()), 1u);
  }
  {
    // A second chat: `sessions` existed already.
    SyncRecorder syncs;
    ASSERT_TRUE(EventLog::open_inner(sessions / "c2").ok());
    EXPECT_EQ(syncs.count(sessions / "c2"), 1u);
    EXPECT_EQ(syncs.count(sessions), 1u);
    EXPECT_EQ(syncs.count(data.path()), 0u);
  }
  {
    // Reopening creates nothing and syncs nothing.
    SyncRecorder syncs;
    ASSERT_TRUE(EventLog::open_inner(chat).ok());
    EXPECT_EQ(syncs.count(chat), 0u);
    EXPECT_EQ(syncs.count(sessions), 0u);
  }
}

}  // namespace
}  // namespace qz::core::eventlog::testing
