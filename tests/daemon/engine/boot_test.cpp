// Start-up through the boot summary: the file's form and reading rules, and restarts on one data dir over
// damaged log ends and summaries that do not describe their log. Whichever way a chat is loaded, it must
// come back exactly as a whole parse of its (repaired) log gives it.

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "daemon/engine/base/agent_message.hpp"
#include "daemon/engine/base/chat.hpp"
#include "daemon/engine/base/file_in.hpp"
#include "daemon/engine/boot/load.hpp"
#include "daemon/engine/boot/summary.hpp"
#include "daemon/engine/fixture.hpp"
#include "sys/fs.hpp"
#include "daemon/app/stores.hpp"

namespace qz::engine::testing {
namespace {

namespace items = protocol::items;
namespace fs = std::filesystem;
using ::qz::testing::read_file;
namespace ce = core::eventlog;

void spit(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary | std::ios::trunc) << text; }
void add(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary | std::ios::app) << text; }

ev::EventPayload file_change(std::string path) {
  items::FileChange c;
  c.path = std::move(path);
  c.applied = true;
  return ev::ItemCompleted{"fc-" + c.path, c};
}

ev::EventPayload agent_says(std::string text) {
  return ev::ItemCompleted{"m-" + text, items::AgentMessage{{items::TextBlock{std::move(text)}}}};
}

std::string work_text(const checkouts::SessionWork& w) { return json::to_text(boot::StoredWork::of(w)); }

// ---- the file

class SummaryFileTest : public ::testing::Test {
 protected:
  fs::path sdir() { return dir.path(); }
  std::optional<boot::Summary> read(const std::string& text, const fs::path& ws = "/w/proj") {
    spit(dir.path() / "boot.json", text);
    return boot::read_summary(dir.path(), ws);
  }
  qz::testing::TempDir dir;
};

constexpr const char* kGood =
    R"({"version":4,"log":{"last_seq":7,"events_len":900,"ring_offset":0},)"
    R"("recovery":{"pending":[],"event_seq":7,"last_at_ms":70,"last_prompt_at_ms":60,"attention_seq":5,)"
    R"("settings":{"title":{"title":"t"}},"open_turn":{"turn":"t-2","seq":6}},)"
    R"("work":{"workspace":"/w/proj","seq":7,"last_change_seq":6,"last_change_ms":66,"files":{"a.txt":66},)"
    R"("ran_in":["/w/proj"],"created_worktrees":["/w/wt"]},"last_agent_message":"done"})";

TEST_F(SummaryFileTest, WrittenCompactInItsKeyOrderAndReadBack) {
  auto s = read(kGood);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->log, (ce::LogCheckpoint{7, 900, 0}));
  EXPECT_EQ(s->recovery.attention_seq, 5u);
  EXPECT_EQ(s->recovery.open_turn, (ce::OpenTurn{"t-2", 6}));
  EXPECT_EQ(s->work.files.times.at("a.txt"), 66u);
  EXPECT_EQ(s->last_agent_message, "done");
  auto work = s->work.to_work();
  EXPECT_EQ(work.seq, 7u);
  EXPECT_TRUE(work.ran_in.contains("/w/proj"));
  EXPECT_TRUE(work.created_worktrees.contains("/w/wt"));
  // A relative path from an older summary is taken under the workspace.
  EXPECT_EQ(work.files, (std::map<std::string, std::uint64_t>{{"/w/proj/a.txt", 66}}));

  fs::remove(dir.path() / "boot.json");
  ASSERT_TRUE(boot::write_file(dir.path(), *s).ok());
  EXPECT_EQ(read_file(dir.path() / "boot.json"), kGood);  // the same bytes: order, no blanks, no newline
  EXPECT_FALSE(fs::exists(dir.path() / "boot.json.tmp"));
  EXPECT_EQ(fs::status(dir.path() / "boot.json").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);

  // A temporary file an earlier run left behind is in no write's way.
  spit(dir.path() / "boot.json.tmp", std::string(5000, 'x'));
  ASSERT_TRUE(boot::write_file(dir.path(), *s).ok());
  EXPECT_EQ(read_file(dir.path() / "boot.json"), kGood);

  // A start-up's loader, the summary's only writer, makes a missing one in place and replaces one that is
  // there (through a link to it, too) as every writer does; both are the same bytes, owner-only.
  fs::remove(dir.path() / "boot.json");
  ASSERT_TRUE(boot::write_file(dir.path(), *s, /*alone=*/true).ok());
  EXPECT_EQ(read_file(dir.path() / "boot.json"), kGood);
  EXPECT_EQ(fs::status(dir.path() / "boot.json").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  fs::rename(dir.path() / "boot.json", dir.path() / "elsewhere.json");
  spit(dir.path() / "elsewhere.json", "stale");
  fs::create_symlink("elsewhere.json", dir.path() / "boot.json");
  ASSERT_TRUE(boot::write_file(dir.path(), *s, /*alone=*/true).ok());
  EXPECT_TRUE(fs::is_symlink(dir.path() / "boot.json"));
  EXPECT_EQ(read_file(dir.path() / "elsewhere.json"), kGood);
}

// Writes racing on one chat (two quick turn ends) leave one whole summary, never one torn by another.
// The start's late writes create a summary only where none is: one written meanwhile is newer.
TEST_F(SummaryFileTest, CreatingLeavesASummaryThatIsThere) {
  auto created = boot::create_file(dir.path(), kGood);
  ASSERT_TRUE(created.ok());
  EXPECT_TRUE(*created);
  EXPECT_EQ(read_file(dir.path() / "boot.json"), kGood);
  EXPECT_EQ(fs::status(dir.path() / "boot.json").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  spit(dir.path() / "boot.json", "newer");
  created = boot::create_file(dir.path(), kGood);
  ASSERT_TRUE(created.ok());
  EXPECT_FALSE(*created);
  EXPECT_EQ(read_file(dir.path() / "boot.json"), "newer");
  // A folder that is gone (its chat deleted) is not made again.
  EXPECT_FALSE(boot::create_file(dir.path() / "gone", kGood).ok());
  EXPECT_FALSE(fs::exists(dir.path() / "gone"));
}

TEST_F(SummaryFileTest, RacingWritesLeaveOneWholeSummary) {
  auto s = read(kGood);
  ASSERT_TRUE(s);
  std::vector<boot::Summary> sizes;
  for (int i = 0; i < 4; ++i) {
    auto v = *s;
    v.last_agent_message = std::string(static_cast<std::size_t>(1 + i * 3000), 'x');
    sizes.push_back(std::move(v));
  }
  for (int round = 0; round < 100; ++round) {
    std::vector<std::thread> writers;
    for (const auto& v : sizes) writers.emplace_back([&, v] { (void)boot::write_file(dir.path(), v); });
    for (auto& w : writers) w.join();
    ASSERT_TRUE(boot::read_summary(dir.path(), "/w/proj")) << "round " << round;
  }
}

TEST_F(SummaryFileTest, ReadingRules) {
  auto replace = [](std::string text, const std::string& from, const std::string& to) {
    auto at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    return text.replace(at, from.size(), to);
  };
  const std::string good = kGood;
  struct Case {
    const char* name;
    std::string text;
    bool readable;
  } cases[] = {
      {"whitespace around", "\n  " + good + " \n", true},
      {"no last_agent_message", replace(good, R"(,"last_agent_message":"done")", ""), true},
      {"no open turn", replace(good, R"(,"open_turn":{"turn":"t-2","seq":6})", ""), true},
      {"null last_agent_message", replace(good, R"("last_agent_message":"done")", R"("last_agent_message":null)"),
       true},
      {"work without the defaulted keys",
       replace(replace(good, R"("last_change_seq":6,"last_change_ms":66,)", ""), R"(,"created_worktrees":["/w/wt"])",
               ""),
       true},
      {"extra keys at every level",
       replace(replace(replace(good, R"({"version":4,)", R"({"x":[1,{"y":2}],"version":4,)"), R"("last_seq":7,)",
                       R"("last_seq":7,"z":null,)"),
               R"("seq":7,)", R"("seq":7,"later":"yes",)"),
       true},
      {"version 1", replace(good, R"("version":4)", R"("version":1)"), false},
      {"version 2, without the logged settings", replace(good, R"("version":4)", R"("version":2)"), false},
      {"version 3, without the open turn", replace(good, R"("version":4)", R"("version":3)"), false},
      {"version 5", replace(good, R"("version":4)", R"("version":5)"), false},
      {"work without files", replace(good, R"("files":{"a.txt":66},)", ""), false},
      {"log without ring_offset", replace(good, R"(,"ring_offset":0)", ""), false},
      {"recovery without attention_seq", replace(good, R"(,"attention_seq":5)", ""), false},
      {"no work", good.substr(0, good.find(R"(,"work")")) + "}", false},
      {"cut inside log", good.substr(0, good.find("events_len") + 14), false},
      {"key twice at the top", replace(good, R"({"version":4,)", R"({"version":4,"version":4,)"), false},
      {"key twice in log", replace(good, R"("last_seq":7,)", R"("last_seq":7,"last_seq":7,)"), false},
      {"path twice in files", replace(good, R"({"a.txt":66})", R"({"a.txt":66,"a.txt":67})"), false},
      {"something after the object", good + "{}", false},
      {"an array", "[2]", false},
      {"empty", "", false},
  };
  for (const auto& c : cases) EXPECT_EQ(read(c.text).has_value(), c.readable) << c.name;
}

TEST_F(SummaryFileTest, TheWorkspaceIsComparedAsAPath) {
  std::string text = kGood;
  text.replace(text.find(R"("workspace":"/w/proj")"), 21, R"("workspace":"/w//proj/")");
  EXPECT_TRUE(read(text, "/w/proj"));
  EXPECT_TRUE(read(text, "/w/proj/"));
  EXPECT_FALSE(read(text, "/w/other"));
  EXPECT_FALSE(read(text, "/w/pro"));
}

TEST_F(SummaryFileTest, APathThatIsNotUtf8FailsTheWriteAndLeavesThePreviousFile) {
  auto s = *read(kGood);
  s.work.files.times.emplace("bad\xff.txt", 1);
  auto r = boot::write_file(dir.path(), s);
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().to_string().find("serializing boot summary"), std::string::npos) << r.error().to_string();
  EXPECT_EQ(read_file(dir.path() / "boot.json"), kGood);

  s = *read(kGood);
  s.work.workspace = "/w/\xc3";
  EXPECT_FALSE(boot::write_file(dir.path(), s).ok());
  EXPECT_EQ(read_file(dir.path() / "boot.json"), kGood);
}

TEST_F(SummaryFileTest, AnEmptyLogStillGetsItsSummary) {
  auto log = ce::EventLog::open_inner(dir.path() / "s");
  ASSERT_TRUE(log.ok());
  boot::write_summary(dir.path() / "s", **log, {}, checkouts::SessionWork::for_folder("/w/proj"), std::nullopt);
  auto s = boot::read_summary(dir.path() / "s", "/w/proj");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->log.last_seq, 0u);
  EXPECT_EQ(s->log.ring_offset, s->log.events_len);
  EXPECT_EQ(s->last_agent_message, std::nullopt);
}

// ---- restarts

// One chat per way its folder can be found at the next start.
enum class Damage {
  exact,            // the summary's checkpoint is the end of the log
  appended,         // events logged after the summary
  torn_after,       // events after the summary, then a line torn by a crash
  torn_only,        // a torn line right after the checkpoint
  hole_before,      // a zero-filled hole (a power cut) in a line before the checkpoint
  many_after,       // more events after the summary than the in-memory tail keeps, and a torn line
  missing,          // no boot.json
  seq_mismatch,     // the checkpoint's seq is not the seq of the line that ends at its length
  longer_log,       // the summary was taken of a longer log (the file was cut back since)
  log_cut,          // the log lost lines at its end, down to a line start before the checkpoint
  len_mid_line,     // events_len inside a line
  ring_mid_line,    // ring_offset inside a line
  ring_past_len,    // ring_offset beyond events_len
  seq_repeats,      // a line after the checkpoint repeats the last seq
  other_workspace,  // written for another folder
  other_version,    // a version this build does not write
  garbage,          // not JSON
};

struct DamageCase {
  Damage damage;
  const char* name;
  bool from_summary;
};

constexpr DamageCase kDamages[] = {
    {Damage::exact, "exact", true},
    {Damage::appended, "appended", true},
    {Damage::torn_after, "torn_after", true},
    {Damage::torn_only, "torn_only", true},
    {Damage::hole_before, "hole_before", false},
    {Damage::many_after, "many_after", true},
    {Damage::missing, "missing", false},
    {Damage::seq_mismatch, "seq_mismatch", false},
    {Damage::longer_log, "longer_log", false},
    {Damage::log_cut, "log_cut", false},
    {Damage::len_mid_line, "len_mid_line", false},
    {Damage::ring_mid_line, "ring_mid_line", false},
    {Damage::ring_past_len, "ring_past_len", false},
    {Damage::seq_repeats, "seq_repeats", false},
    {Damage::other_workspace, "other_workspace", false},
    {Damage::other_version, "other_version", false},
    {Damage::garbage, "garbage", false},
};

class BootRestartTest : public EngineTest {
 protected:
  EnginePtr reopen() {
    auto db = core::db::Db::open(dir.path() / "qz.sqlite3");
    EXPECT_TRUE(db.ok());
    auto e = Engine::create(ex(), dir.path(), app::engine_stores(*db), app::engine_ports(ports));
    EXPECT_TRUE(e.ok());
    return *e;
  }

  // A few events of every kind the folds look at; `n` rounds of them.
  void talk(const SessionPtr& s, const std::string& id, int n, const std::string& tag) {
    for (int i = 0; i < n; ++i) {
      const std::string k = tag + std::to_string(i);
      hub(s, ev::ItemCompleted{"u-" + k, items::UserMessage{{items::TextBlock{"ask " + k}}}});
      hub(s, file_change("src/" + k + ".cpp"));
      hub(s, ev::ApprovalRequested{command_approval("ap-" + k, id)});
      if (i % 2 == 0) hub(s, ev::ApprovalResolved{"ap-" + k, "approved"});
      hub(s, agent_says("answer " + k));
    }
  }

  // The summary a start-up would write for the log as it is now.
  static void summarize(const fs::path& sdir, const SessionPtr& s) {
    auto events = s->log->read_since(0);
    auto work = checkouts::SessionWork::for_folder(s->meta_copy().workspace_path);
    for (const auto& e : events) work.fold(e);
    std::optional<std::string> message;
    for (auto it = events.rbegin(); it != events.rend() && !message; ++it) message = engine::agent_message_text(*it);
    boot::write_summary(sdir, *s->log, ce::EventLog::recovery_of(events), work, message);
  }
  void damage(Damage d, const fs::path& sdir, const std::string& id) {
    const fs::path events = sdir / "events.jsonl";
    const fs::path summary_path = sdir / "boot.json";
    auto summary = boot::read_summary(sdir, dir.path() / "proj");
    ASSERT_TRUE(summary) << id;
    auto line = [&](std::uint64_t seq, const std::string& text) {
      return R"({"seq":)" + std::to_string(seq) + R"(,"at_ms":)" + std::to_string(1000 + seq) +
             R"(,"payload":{"type":"notice","level":"info","message":")" + text + "\"}}\n";
    };
    std::uint64_t seq = summary->log.last_seq;
    auto rewrite = [&](auto edit) {
      edit(*summary);
      ASSERT_TRUE(boot::write_file(sdir, *summary).ok());
    };
    switch (d) {
      case Damage::exact: break;
      case Damage::appended: add(events, line(seq + 1, "a") + line(seq + 2, "b")); break;
      case Damage::torn_after:
        add(events, line(seq + 1, "a") + R"({"seq":)" + std::to_string(seq + 2) + R"(,"at)");
        break;
      case Damage::torn_only: add(events, R"({"seq":)" + std::to_string(seq + 1)); break;
      case Damage::hole_before: {
        std::string text = read_file(events);
        text.replace(summary->log.ring_offset + 20, 8, std::string(8, '\0'));
        spit(events, text);
        break;
      }
      case Damage::many_after: {
        std::string more;
        for (int i = 1; i <= 1100; ++i) more += line(seq + i, "m" + std::to_string(i));
        add(events, more + R"({"seq":99999,"at_ms":1,"payload":{"ty)");
        break;
      }
      case Damage::missing: fs::remove(summary_path); break;
      case Damage::seq_mismatch: rewrite([](boot::Summary& s) { s.log.last_seq += 1; }); break;
      case Damage::longer_log:
        rewrite([&](boot::Summary& s) {
          s.log.last_seq += 2;
          s.log.events_len = fs::file_size(events) + 200;
        });
        break;
      case Damage::log_cut: {
        // Cut back to the start of the checkpoint's last line: the file ends before events_len.
        std::string text = read_file(events);
        text.resize(text.rfind('\n', text.size() - 2) + 1);
        spit(events, text);
        break;
      }
      case Damage::len_mid_line: rewrite([](boot::Summary& s) { s.log.events_len -= 3; }); break;
      case Damage::ring_mid_line: rewrite([](boot::Summary& s) { s.log.ring_offset += 2; }); break;
      case Damage::ring_past_len:
        add(events, line(seq + 1, "a"));
        rewrite([&](boot::Summary& s) { s.log.ring_offset = fs::file_size(events); });
        break;
      case Damage::seq_repeats: add(events, line(seq, "again")); break;
      case Damage::other_workspace: rewrite([](boot::Summary& s) { s.work.workspace = "/somewhere/else"; }); break;
      case Damage::other_version: rewrite([](boot::Summary& s) { s.version = boot::kSummaryVersion + 1; }); break;
      case Damage::garbage: spit(summary_path, R"({"version":2,"log":{"last_seq":)"); break;
    }
  }

  // What a whole parse of the folder as it is now gives, on a copy (the folder itself is not touched).
  boot::Loaded truth_of(const fs::path& sdir, const std::string& name) {
    const fs::path copy = scratch.path() / ("truth-" + name);
    fs::copy(sdir, copy, fs::copy_options::recursive);
    fs::remove(copy / "boot.json");
    auto loaded = boot::load_session_dir(copy, dir.path() / "proj");
    EXPECT_TRUE(loaded.ok()) << name;
    EXPECT_TRUE(loaded->full_parse);
    return std::move(*loaded);
  }
  // Whether a load of a copy of the folder as it is now takes the summary.
  bool takes_summary(const fs::path& sdir, const std::string& name) {
    const fs::path copy = scratch.path() / ("path-" + name);
    fs::copy(sdir, copy, fs::copy_options::recursive);
    auto loaded = boot::load_session_dir(copy, dir.path() / "proj");
    EXPECT_TRUE(loaded.ok()) << name;
    return loaded.ok() && !loaded->full_parse;
  }

  qz::testing::TempDir scratch;
};

TEST_F(BootRestartTest, EveryChatComesBackAsAWholeParseGivesItWhicheverWayItIsLoaded) {
  std::map<std::string, DamageCase> chats;
  for (const auto& c : kDamages) {
    const std::string id = std::string("s-") + c.name;
    auto s = load(id);
    talk(s, id, c.damage == Damage::many_after ? 30 : 3, "a");
    summarize(engine->chats().table().session_dir(id), s);
    talk(s, id, 1, "b");  // logged after the summary, before the damage
    summarize(engine->chats().table().session_dir(id), s);
    chats.emplace(id, c);
  }
  {
    engine->chats().table().sessions().clear();  // the first daemon is gone; its logs are closed
  }

  std::map<std::string, std::string> summary_before;
  std::map<std::string, boot::Loaded> truth;
  // Seqs subscribers saw, as the rows keep them: a damage that loses lines does not hand them out again.
  std::map<std::string, std::uint64_t> row_seq;
  for (const auto& [id, c] : chats) row_seq[id] = (*core::db::SessionStore(db).get_session(id))->last_seq;
  std::size_t expect_summary = 0;
  for (const auto& [id, c] : chats) {
    const fs::path sdir = engine->chats().table().session_dir(id);
    damage(c.damage, sdir, id);
    summary_before[id] = fs::exists(sdir / "boot.json") ? read_file(sdir / "boot.json") : "";
    EXPECT_EQ(takes_summary(sdir, c.name), c.from_summary) << c.name;
    truth.emplace(id, truth_of(sdir, c.name));
    expect_summary += c.from_summary ? 1 : 0;
  }

  rt::testing::LogCapture::get().clear();
  auto second = reopen();
  ASSERT_TRUE(second->chats().table().rehydrate().ok());
  EXPECT_EQ(rt::testing::LogCapture::get().count(
                {"rehydrated sessions", ("from_summary=" + std::to_string(expect_summary)).c_str(),
                 ("full_parse=" + std::to_string(chats.size() - expect_summary)).c_str(), "skipped=0"}),
            1u);
  EXPECT_EQ(rt::testing::LogCapture::get().count({"boot summary couldn't be applied"}), 0u);

  for (const auto& [id, c] : chats) {
    SCOPED_TRACE(c.name);
    auto s = second->chats().table().get_daemon_session(id);
    ASSERT_TRUE(s);
    const auto& t = truth.at(id);
    const auto m = s->meta_copy();
    const std::uint64_t seen = std::max(t.recovery.event_seq, row_seq.at(id));
    EXPECT_EQ(m.last_seq, seen);
    EXPECT_EQ(m.attention_seq, t.recovery.attention_seq);
    EXPECT_EQ(m.last_prompt_ms, std::max(m.created_at_ms, t.recovery.last_prompt_at_ms));
    EXPECT_EQ(m.last_activity_ms, std::max(m.created_at_ms, t.recovery.last_at_ms));
    for (const auto& p : t.recovery.pending) EXPECT_TRUE(second->approvals().book().is_orphaned(p.id)) << p.id;
    EXPECT_EQ(s->last_agent_message(), t.last_agent_message);
    EXPECT_EQ(work_text(s->work_copy()), work_text(t.work));
    // The same repaired bytes, the same events, the same in-memory tail.
    EXPECT_EQ(read_file(second->chats().table().session_dir(id) / "events.jsonl"), read_file(t.log->events_path()));
    EXPECT_EQ(s->log->read_since(0), t.log->read_since(0));
    EXPECT_EQ(s->log->ring_copy().events, t.log->ring_copy().events);
    EXPECT_EQ(s->log->ring_copy().offsets, t.log->ring_copy().offsets);
    EXPECT_EQ(s->log->last_seq(), std::max(t.log->last_seq(), seen));
    // A summary applied as it was is not rewritten; any other load leaves one describing the log.
    const std::string after = read_file(second->chats().table().session_dir(id) / "boot.json");
    if (c.damage == Damage::exact) { EXPECT_EQ(after, summary_before.at(id)); }
    auto now = boot::read_summary(second->chats().table().session_dir(id), dir.path() / "proj");
    ASSERT_TRUE(now);
    // A log numbering on above lost lines has no checkpoint until it appends: the summary describes the file.
    const auto checkpoint = s->log->continued_after() ? t.log->checkpoint() : s->log->checkpoint();
    ASSERT_TRUE(checkpoint);
    EXPECT_EQ(now->log, *checkpoint);
    auto same_set = [](ce::SessionRecovery r) {  // pending is a set: its order means nothing
      std::sort(r.pending.begin(), r.pending.end(), [](const auto& a, const auto& b) { return a.id < b.id; });
      return r;
    };
    EXPECT_EQ(same_set(now->recovery), same_set(t.recovery));
  }
  if (chats.contains("s-many_after")) {
    EXPECT_EQ(second->chats().table().get_daemon_session("s-many_after")->log->ring_copy().events.size(),
              ce::kRingCapacity);
  }

  // The log goes on after its last good event.
  auto torn = second->chats().table().get_daemon_session("s-torn_after");
  const auto before = torn->log->last_seq();
  hub(torn, ev::Notice{"info", "after"});
  EXPECT_EQ(torn->log->read_since(0).back().seq, before + 1);

  // A chat with nothing logged after its checkpoint comes back with its tail not even indexed; its first
  // append indexes it and lands behind it, as in a whole parse's tail.
  auto exact = second->chats().table().get_daemon_session("s-exact");
  const auto ring_before = truth.at("s-exact").log->ring_copy();
  hub(exact, ev::Notice{"info", "after"});
  const auto ring_after = exact->log->ring_copy();
  ASSERT_EQ(ring_after.events.size(), ring_before.events.size() + 1);
  EXPECT_TRUE(std::equal(ring_before.events.begin(), ring_before.events.end(), ring_after.events.begin()));
  EXPECT_TRUE(std::equal(ring_before.offsets.begin(), ring_before.offsets.end(), ring_after.offsets.begin()));
  EXPECT_EQ(exact->log->checkpoint()->ring_offset, *ring_before.front_offset());
  exact.reset();

  // A third start takes the summary for every chat.
  { second->chats().table().sessions().clear(); }
  torn.reset();
  rt::testing::LogCapture::get().clear();
  auto third = reopen();
  ASSERT_TRUE(third->chats().table().rehydrate().ok());
  EXPECT_EQ(rt::testing::LogCapture::get().count(
                {"rehydrated sessions", ("from_summary=" + std::to_string(chats.size())).c_str(), "full_parse=0"}),
            1u);
}

// A chat loaded through its summary holds no descriptor on its files until it logs again: the repairs and
// the owner-only modes are settled at start-up, and the first append lands after the repaired ends.
TEST_F(BootRestartTest, TheFirstAppendAfterASummaryLoadLandsAfterTheRepairedEnds) {
  auto s = load("s-1");
  talk(s, "s-1", 2, "a");
  const fs::path sdir = engine->chats().table().session_dir("s-1");
  summarize(sdir, s);
  s.reset();
  { engine->chats().table().sessions().clear(); }
  const fs::path events = sdir / "events.jsonl";
  const fs::path raw = sdir / "raw.jsonl";
  const auto seq = boot::read_summary(sdir, dir.path() / "proj")->log.last_seq;
  const std::string next = R"({"seq":)" + std::to_string(seq + 1) +
                           R"(,"at_ms":7,"payload":{"type":"notice","level":"info","message":"after"}})"
                           "\n";
  const std::string kept = read_file(events) + next;
  // A crash tore the last line of each file; the files were left readable by others.
  add(events, next + R"({"seq":)" + std::to_string(seq + 2) + R"(,"at)");
  spit(raw, R"({"frame":1})"
            "\n"
            R"({"fra)");
  fs::permissions(events, fs::perms::group_read | fs::perms::others_read, fs::perm_options::add);
  fs::permissions(raw, fs::perms::group_read | fs::perms::others_read, fs::perm_options::add);

  auto loaded = boot::load_session_dir(sdir, dir.path() / "proj");
  ASSERT_TRUE(loaded.ok()) << loaded.error().to_string();
  EXPECT_FALSE(loaded->full_parse);
  EXPECT_EQ(read_file(events), kept);
  EXPECT_EQ(read_file(raw), R"({"frame":1})"
                            "\n"
                            R"({"fra)"
                            "\n");
  for (const auto& p : {events, raw})
    EXPECT_EQ(fs::status(p).permissions(), fs::perms::owner_read | fs::perms::owner_write);

  auto e = loaded->log->append(ev::Notice{"info", "first after start"}, std::string_view(R"({"frame":2})")).value();
  EXPECT_EQ(e.seq, seq + 2);
  EXPECT_EQ(read_file(events), kept + e.to_json() + "\n");
  EXPECT_EQ(read_file(raw), R"({"frame":1})"
                            "\n"
                            R"({"fra)"
                            "\n"
                            R"({"frame":2})"
                            "\n");
  EXPECT_EQ(loaded->log->events_len(), fs::file_size(events));
  auto truth = truth_of(sdir, "appended");
  EXPECT_EQ(truth.log->read_since(0), loaded->log->read_since(0));
  EXPECT_EQ(truth.log->last_seq(), seq + 2);
}

// A start-up reads every chat's files without writing their inodes back: an access time older than the
// file's change time (the first read of a day, on a relatime mount) stays as it was, whichever way the
// chat is loaded.
TEST_F(BootRestartTest, LoadingLeavesTheFilesAccessTimesAlone) {
  auto s = load("s-1");
  talk(s, "s-1", 2, "a");
  ASSERT_TRUE(s->log->append(ev::Notice{"info", "with a frame"}, std::string_view(R"({"frame":1})")).ok());
  const fs::path sdir = engine->chats().table().session_dir("s-1");
  summarize(sdir, s);
  s.reset();
  { engine->chats().table().sessions().clear(); }
  const std::vector<fs::path> files{sdir / "events.jsonl", sdir / "raw.jsonl", sdir / "boot.json"};
  ASSERT_GT(fs::file_size(files[1]), 0u);
  const timespec old_atime{1'000'000'000, 0};
  auto age = [&] {
    for (const auto& f : files) {
      if (!fs::exists(f)) continue;
      const timespec times[2] = {old_atime, {0, UTIME_OMIT}};
      ASSERT_EQ(::utimensat(AT_FDCWD, f.c_str(), times, 0), 0) << f;
    }
  };
  auto expect_untouched = [&](const char* how) {
    for (const auto& f : files) {
      struct stat st;
      if (::stat(f.c_str(), &st) != 0) continue;
      EXPECT_EQ(st.st_atim.tv_sec, old_atime.tv_sec) << how << ": " << f;
    }
  };

  age();
  {
    auto loaded = boot::load_session_dir(sdir, dir.path() / "proj");
    ASSERT_TRUE(loaded.ok()) << loaded.error().to_string();
    EXPECT_FALSE(loaded->full_parse);
    expect_untouched("through the summary");
  }
  // Parsed whole, with the new summary left for later: the folder holds only the log's files.
  fs::remove(sdir / "boot.json");
  age();
  auto loaded = boot::load_session_dir(sdir, dir.path() / "proj", true);
  ASSERT_TRUE(loaded.ok()) << loaded.error().to_string();
  EXPECT_TRUE(loaded->full_parse);
  expect_untouched("parsed whole");
}

TEST_F(BootRestartTest, AFullParseLeavesOutEventsWithoutASeq) {
  auto s = load("s-1");
  hub(s, agent_says("kept"));
  s.reset();
  { engine->chats().table().sessions().clear(); }
  const fs::path sdir = engine->chats().table().session_dir("s-1");
  add(sdir / "events.jsonl", R"({"seq":0,"at_ms":5,"payload":{"type":"notice","level":"info","message":"x"}})"
                             "\n");
  auto loaded = boot::load_session_dir(sdir, dir.path() / "proj");
  ASSERT_TRUE(loaded.ok());
  EXPECT_TRUE(loaded->full_parse);
  EXPECT_EQ(loaded->recovery.event_seq, 1u);
  EXPECT_EQ(loaded->work.seq, 1u);
  EXPECT_EQ(loaded->last_agent_message, "kept");
}

// ---- loading while the folders are still being listed

// A folder is loaded once it is published and only then, each exactly once, while the rest are still being
// listed; a listing that fails part way ends the feed, and what it published is loaded before its error
// goes on.
TEST(BootFeed, EachPublishedFolderIsLoadedOnceWhileTheRestAreListed) {
  qz::testing::TempDir dir;
  constexpr std::size_t kChats = 150;
  const fs::path workspace = dir.path() / "proj";
  auto folder = [&](std::size_t i) { return dir.path() / ("s-" + std::to_string(i)); };
  auto events_of = [](std::size_t i) { return static_cast<std::uint64_t>(i % 3 + 1); };
  for (std::size_t i = 0; i < kChats; ++i) {
    auto log = ce::EventLog::open_inner(folder(i));
    ASSERT_TRUE(log.ok());
    for (std::uint64_t k = 0; k < events_of(i); ++k)
      ASSERT_TRUE((*log)->append(agent_says("m" + std::to_string(k))).ok());
  }
  const struct {
    std::size_t threads;
    std::size_t step;                       // published at a time
    std::optional<std::size_t> fail_after;  // the listing throws once this many are published
    std::size_t published;                  // what the listing got to publish
  } cases[] = {{1, kChats, std::nullopt, kChats}, {4, 7, std::nullopt, kChats}, {3, 64, 100, 128}, {8, 1, 0, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.threads << " threads, " << c.step << " a time");
    boot::Feed feed;
    std::vector<std::atomic<int>> taken(kChats);
    std::vector<std::uint64_t> seqs(kChats, 0);
    std::atomic<std::size_t> published = 0;
    std::atomic<bool> early = false;
    auto list = [&](const boot::StartLoaders& start) {
      start(kChats);
      for (std::size_t n = 0; n < kChats;) {
        if (c.fail_after && n >= *c.fail_after) throw std::runtime_error("the listing failed");
        n = std::min(kChats, n + c.step);
        published = n;
        feed.publish(n);
      }
    };
    auto item = [&](std::size_t i) {
      if (i >= published) early = true;
      return boot::WorkItem{folder(i), workspace};
    };
    auto take = [&](std::size_t i, Result<boot::Loaded> r) {
      ++taken[i];
      if (r.ok()) seqs[i] = r->log->last_seq();
    };
    if (c.fail_after) EXPECT_THROW(boot::load_fed(feed, c.threads, list, item, take), std::runtime_error);
    else boot::load_fed(feed, c.threads, list, item, take);
    EXPECT_FALSE(early);
    ASSERT_EQ(published.load(), c.published);
    for (std::size_t i = 0; i < kChats; ++i) {
      ASSERT_EQ(taken[i].load(), i < c.published ? 1 : 0) << i;
      if (i < c.published) { EXPECT_EQ(seqs[i], events_of(i)) << i; }
    }
    EXPECT_FALSE(feed.next());
  }
}

// The chat folders' files are joined as text: the same paths as joining them part by part, whatever the
// folder's form.
TEST(BootPaths, JoinedAsTextTheyAreThePathsJoinedPartByPart) {
  const std::vector<std::string> dirs = {"", "/", "//", "/data", "/data/", "data", "data/.", "data/..", "/a b/c"};
  const std::vector<std::string> names = {"boot.json", "", "x/y", "/abs", "sessions/", ".", "s-1"};
  for (const auto& d : dirs) {
    for (const auto& n : names) {
      const fs::path joined = file_in(d, n);
      EXPECT_EQ(joined.native(), (fs::path(d) / n).native()) << d << " + " << n;
      EXPECT_EQ(joined, fs::path(d) / n) << d << " + " << n;
      EXPECT_EQ(session_dir(d, n).native(), (fs::path(d) / "sessions" / n).native()) << d << " + " << n;
    }
  }
}

}  // namespace
}  // namespace qz::engine::testing
