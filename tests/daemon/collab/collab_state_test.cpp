// The collaboration state: machine id and name, settings, chat tokens, read grants, the hourly message
// limit, external participants, forgetting a chat, and reading handles.

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/log_capture.hpp"
#include "common/temp_dir.hpp"
#include "common/umask_child.hpp"
#include "daemon/collab/collab.hpp"
#include "daemon/collab/machine.hpp"
#include "sys/fs.hpp"

#include "daemon/collab/test_files.hpp"

namespace {

using qz::collab::Collab;
using qz::collab::CollabError;
using qz::testing::LogCapture;
using qz::testing::TempDir;

using namespace qz::collab_test;

// regex_match has to cover the whole string, so a stored id with a line feed after its 32 hex
// digits would not match.
const std::regex kMintedId("m-[0-9a-f]{32}");

// A stored id is taken after trimming white space. Content that is empty, blank or not UTF-8
// counts as no id at all, and a fresh one replaces it in the file.
TEST(MachineId, StoredMintedAndWrittenBack) {
  struct Case {
    const char* name;
    std::optional<std::string> file;  // none: no machine.id
    std::string want;                 // empty: a minted id, written back without a line feed
  };
  const Case cases[] = {
      {"trimmed", "  m-0123\n", "m-0123"}, {"any word", "laptop", "laptop"}, {"empty", "", ""}, {"blank", " \n\t", ""},
      {"not UTF-8", "\xff\xfe", ""},       {"missing", std::nullopt, ""},
  };
  for (const auto& c : cases) {
    TempDir dir;
    // A missing file and an empty one are separate cases, so the file is left out rather than
    // written empty.
    if (c.file) write(dir / "machine.id", *c.file);
    const std::string id = qz::collab::load_or_mint_machine_id(dir.path());
    if (!c.want.empty()) {
      EXPECT_EQ(id, c.want) << c.name;
      // Trimming affects the returned id and not the file: "  m-0123\n" still has its spaces and
      // line feed afterwards.
      EXPECT_EQ(read(dir / "machine.id"), *c.file) << c.name;  // left as it was
    } else {
      EXPECT_TRUE(std::regex_match(id, kMintedId)) << c.name << ": " << id;
      EXPECT_EQ(read(dir / "machine.id"), id) << c.name;
      // The second call finds the id that the first one wrote, which is what keeps a machine's id
      // stable over restarts.
      EXPECT_EQ(qz::collab::load_or_mint_machine_id(dir.path()), id) << c.name;
    }
  }
}

// Starts racing on one fresh data dir agree on one id: the file is created exclusively.
TEST(MachineId, RacingStartsAgree) {
  // Whether the threads really collide depends on timing, so the race is run on twenty fresh
  // directories.
  for (int round = 0; round < 20; ++round) {
    TempDir dir;
    // The vector has its full size before a thread starts. Each thread writes its own element
    // through a pointer, so the elements must not move, and no lock is needed.
    std::vector<std::string> ids(4);
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (auto& slot : ids)
      threads.emplace_back([&, out = &slot] {
        while (!go) std::this_thread::yield();
        *out = qz::collab::load_or_mint_machine_id(dir.path());
      });
    // The threads spin on this flag until the last one has been created; without it the first
    // could finish before the others begin.
    go = true;
    // Joining comes before ids is read, since the slots themselves are plain strings.
    for (auto& t : threads) t.join();
    EXPECT_EQ(std::set<std::string>(ids.begin(), ids.end()).size(), 1u) << round;
    // The agreed id must also be the stored one; otherwise the next start would come up under
    // another id.
    EXPECT_EQ(read(dir / "machine.id"), ids[0]);
  }
}

// machine.id is owner-only whatever the umask: a minted one, one an older qz left readable by others, and
// a data dir made for it.
TEST(MachineId, TheFileIsOwnerOnlyWhateverTheUmask) {
  struct Case {
    const char* name;
    mode_t umask;
    bool existing;  // a machine.id left at 0644
    bool nested;    // the data dir does not exist yet
  };
  const Case cases[] = {
      {"minted, umask 0", 0, false, false},
      {"minted, umask 022", 022, false, false},
      {"existing 0644", 022, true, false},
      {"minted into a new data dir", 0, false, true},
  };
  for (const auto& c : cases) {
    TempDir dir;
    // In the nested case two levels are missing, new and data, and the mode of both is checked
    // below.
    const auto data = c.nested ? dir / "new" / "data" : dir.path();
    if (c.existing) {
      write(data / "machine.id", "m-0123");
      // The mode is set explicitly because the one that write leaves depends on the umask of the
      // test process.
      ASSERT_EQ(::chmod((data / "machine.id").c_str(), 0644), 0);
    }
    // A umask belongs to the whole process, hence the child. The body reports its findings as
    // text, and an empty string means that each check held.
    std::string failures = qz::testing::in_child_with_umask(c.umask, [&] {
      const std::string id = qz::collab::load_or_mint_machine_id(data);
      std::string out;
      if (c.existing && id != "m-0123") out += "the stored id was not kept: " + id + "\n";
      // With umask 0 nothing is masked off, so 0600 can come only from the code under test. The
      // existing file must be tightened from 0644 to the same mode.
      out += qz::testing::expect_mode((data / "machine.id").string(), 0600);
      if (c.nested) {
        out += qz::testing::expect_mode(data.string(), 0700);
        out += qz::testing::expect_mode((dir / "new").string(), 0700);
      }
      return out;
    });
    EXPECT_EQ(failures, "") << c.name;
    // Read outside the child, this shows that the id minted there reached the disk in its full
    // form.
    if (!c.existing) { EXPECT_TRUE(std::regex_match(read(data / "machine.id"), kMintedId)) << c.name; }
  }
}

// Failing to store the id does not stop the start: the caller still gets a well-formed id, with
// one warning per call.
TEST(MachineId, AnUnwritableDataDirGivesAFreshIdEachStart) {
  TempDir dir;
  LogCapture logs;
  write(dir / "blocker", "");
  const auto unusable = dir / "blocker" / "data";  // below a file: never created, whoever runs the test
  const auto a = qz::collab::load_or_mint_machine_id(unusable);
  const auto b = qz::collab::load_or_mint_machine_id(unusable);
  EXPECT_TRUE(std::regex_match(a, kMintedId));
  // Nothing could be stored by the first call, so the second has nothing to find and mints again.
  EXPECT_NE(a, b);
  EXPECT_EQ(logs.count("writing machine.id failed; this daemon's id won't survive a restart"), 2u);
}

// The suffix is cut repeatedly (a.local.local gives a) and by exact case, so box.LOCAL stays. A
// name may end up empty. A byte that is not UTF-8 becomes the replacement character, EF BF BD.
TEST(MachineName, TrailingLocalIsCut) {
  const std::pair<const char*, const char*> cases[] = {
      {"studio.local", "studio"}, {"a.local.local", "a"}, {"box.LOCAL", "box.LOCAL"}, {".local", ""}, {"", ""},
      {"x\xff", "x\xEF\xBF\xBD"},
  };
  for (const auto& [node, want] : cases) EXPECT_EQ(qz::collab::machine_name_from(node), want) << node;
}

// Each make() opens a new Collab on the same directory, so calling it twice in a test acts as a
// restart: what was saved is found again, what was held in memory is not.
struct CollabTest : ::testing::Test {
  TempDir dir;
  // The clock starts at ten hours so that a test can step back an hour without the unsigned value
  // wrapping below zero.
  std::atomic<std::uint64_t> now{10 * kHour};
  // The clock callback holds a pointer to the fixture, so a Collab must not outlive the test that
  // made it.
  std::unique_ptr<Collab> make() {
    return std::make_unique<Collab>(dir.path(), std::make_shared<qz::engine::LinkTokens>(),
                                    [this] { return now.load(); });
  }
};

// Loading and setting treat values differently: a file edited by hand is taken with its 99
// children, while set_settings brings the number into 1 to 16 and replaces unknown words by
// defaults.
TEST_F(CollabTest, SettingsLoadNormaliseAndSave) {
  struct Load {
    const char* name;
    std::optional<std::string> file;
    bool enabled;
    std::uint32_t max_children;
    const char* external;
    bool global_access;
  };
  // With no file, global access is on; a file that lacks the key gives off. A file without
  // max_children is dropped as a whole, which is why its enabled:false loads as true.
  const Load loads[] = {
      {"no file: the defaults", std::nullopt, true, 8, "ask", true},
      {"three keys", R"({"enabled":false,"max_children":3,"default_workspace":"worktree"})", false, 3, "ask", false},
      {"without max_children: all defaults", R"({"enabled":false,"default_workspace":"shared"})", true, 8, "ask", true},
      {"out of range by hand", R"({"enabled":true,"max_children":99,"default_workspace":"x","external":"off"})", true,
       99, "off", false},
  };
  for (const auto& l : loads) {
    // The rows share one directory, so the file of the row before has to go first.
    std::filesystem::remove(dir / "collab.json");
    if (l.file) write(dir / "collab.json", *l.file);
    auto s = make()->settings();
    EXPECT_EQ(s.enabled, l.enabled) << l.name;
    EXPECT_EQ(s.max_children, l.max_children) << l.name;
    EXPECT_EQ(s.external, l.external) << l.name;
    EXPECT_EQ(s.global_access, l.global_access) << l.name;
  }

  auto collab = make();
  struct Set {
    std::uint32_t max_children;
    const char* workspace;
    const char* external;
    std::uint32_t want_children;
    const char* want_workspace;
    const char* want_external;
  };
  // Zero children becomes 1 and 17 becomes 16. Words are matched by exact case: WORKTREE falls
  // back to shared and AUTO to ask.
  const Set sets[] = {
      {0, "worktree", "off", 1, "worktree", "off"},
      {17, "WORKTREE", "AUTO", 16, "shared", "ask"},
      {16, "anything", "auto", 16, "shared", "auto"},
  };
  for (const auto& c : sets) {
    qz::protocol::collab::CollabSettings in{true, c.max_children, c.workspace, c.external, false};
    auto stored = collab->set_settings(in);
    ASSERT_TRUE(stored.ok());
    EXPECT_EQ(stored->max_children, c.want_children);
    EXPECT_EQ(stored->default_workspace, c.want_workspace);
    EXPECT_EQ(stored->external, c.want_external);
    // The value returned is the normalised one, and it is in force at once, without a reload.
    EXPECT_EQ(collab->settings(), *stored);
  }
  // This is the last row of the table as saved, after normalising: shared and not anything, with
  // no line feed at the end.
  EXPECT_EQ(read(dir / "collab.json"),
            "{\n  \"enabled\": true,\n  \"max_children\": 16,\n  \"default_workspace\": \"shared\",\n"
            "  \"external\": \"auto\",\n  \"global_access\": false\n}");

  // A failed write leaves the settings in force as they were.
  std::filesystem::remove(dir / "collab.json");
  // A directory with something in it stands where the file should go, so the write cannot succeed.
  std::filesystem::create_directories(dir / "collab.json" / "x");
  auto failed = collab->set_settings({false, 2, "shared", "ask", true});
  EXPECT_FALSE(failed.ok());
  // 16 comes from the last successful call. If the settings in memory were changed before the
  // write succeeded, this would read 2.
  EXPECT_EQ(collab->settings().max_children, 16u);
}

TEST_F(CollabTest, ChatTokens) {
  auto collab = make();
  const auto first = collab->mint_token("s-1");
  const auto second = collab->mint_token("s-1");
  const auto other = collab->mint_token("s-2");
  // The 64 hex digits are two random (version 4) UUIDs without dashes: 12 digits, a 4, 3 digits,
  // one of 8, 9, a or b, then 15 digits, twice over. The 27 in the middle is 15 plus the next 12.
  EXPECT_TRUE(
      std::regex_match(first, std::regex("[0-9a-f]{12}4[0-9a-f]{3}[89ab][0-9a-f]{27}4[0-9a-f]{3}[89ab][0-9a-f]{15}")))
      << first;
  EXPECT_FALSE(collab->chat_of_token(first));  // minting again revokes
  EXPECT_EQ(collab->chat_of_token(second), "s-1");
  EXPECT_EQ(collab->token_of("s-1"), second);
  const auto minted = collab->token_of("s-3");
  // mint_token replaces a chat's token, whereas token_of keeps it: asking twice for s-3 gives the
  // same one.
  EXPECT_EQ(collab->token_of("s-3"), minted);
  // Forgetting a chat revokes its own token and leaves the one of s-2 valid.
  collab->forget_session("s-1");
  EXPECT_FALSE(collab->chat_of_token(second));
  EXPECT_EQ(collab->chat_of_token(other), "s-2");
  // Tokens live in memory only.
  EXPECT_FALSE(make()->chat_of_token(other));
}

TEST_F(CollabTest, ReadGrantsPersistAndAreDroppedOnDelete) {
  {
    auto collab = make();
    // Opening the state writes nothing; the file appears with the first grant.
    EXPECT_FALSE(std::filesystem::exists(dir / "collab_grants.json"));
    collab->grant_read("s-1", "m/s-2");
    const auto written = std::filesystem::last_write_time(dir / "collab_grants.json");
    // The file's time is moved back an hour, so a rewrite would show even on a file system with
    // coarse timestamps.
    std::filesystem::last_write_time(dir / "collab_grants.json", written - std::chrono::hours(1));
    collab->grant_read("s-1", "m/s-2");  // already granted: the file is not rewritten
    EXPECT_EQ(std::filesystem::last_write_time(dir / "collab_grants.json"), written - std::chrono::hours(1));
    ASSERT_TRUE(collab->grant_reads("s-3", {"m/a", "m/b"}).ok());
    EXPECT_TRUE(collab->has_grant("s-3", "m/b"));
    // A grant has a direction: s-1 may read s-2, which gives s-2 no right to read s-1.
    EXPECT_FALSE(collab->has_grant("s-2", "m/s-1"));
  }
  // The first instance is gone by now, so this one knows the grants from the file alone.
  auto collab = make();
  EXPECT_TRUE(collab->has_grant("s-1", "m/s-2"));
  collab->forget_session("s-1");  // archive keeps grants
  EXPECT_TRUE(collab->has_grant("s-1", "m/s-2"));
  collab->drop_grants("s-1");
  collab->drop_grants("s-3");
  EXPECT_FALSE(collab->has_grant("s-1", "m/s-2"));
  // A chat without grants leaves no empty entry behind in the file.
  EXPECT_EQ(read(dir / "collab_grants.json"), "{}");
}

// count_message gives nothing when it accepts a message and an error when it refuses one. The
// limit is 60 per authority within a sliding hour.
TEST_F(CollabTest, HourlyMessageLimitPerAuthority) {
  auto collab = make();
  const std::uint64_t start = now;
  for (int i = 0; i < 60; ++i) {
    // The sixty messages are a second apart, at start to start + 59 000 ms, so that later exactly
    // one of them can age out.
    now = start + static_cast<std::uint64_t>(i) * 1000;
    ASSERT_FALSE(collab->count_message("m/root")) << i;
  }
  struct Step {
    const char* name;
    std::uint64_t at;
    const char* authority;
    bool accepted;
  };
  // The steps build on each other. One millisecond short of the hour the first message still
  // counts; at the full hour it is gone, 59 remain and one more fits. Had the two refusals been
  // recorded, 61 would remain and that step would be refused. With the clock set back, the stored
  // times lie in the future and still count, so the authority stays full.
  const Step steps[] = {
      {"the sixty-first", start + 60'000, "m/root", false},
      {"another authority", start + 60'000, "m/other", true},
      {"refusals do not extend the window", start + kHour - 1, "m/root", false},
      {"the oldest aged out", start + kHour, "m/root", true},
      {"full again", start + kHour, "m/root", false},
      {"a clock that went back counts as now", start - kHour, "m/root", false},
  };
  for (const auto& s : steps) {
    now = s.at;
    auto r = collab->count_message(s.authority);
    EXPECT_EQ(!r, s.accepted) << s.name;
    if (r) {
      EXPECT_EQ(r->kind, CollabError::Kind::LimitReached);
      EXPECT_EQ(r->message,
                "the chats started from this one have sent 60 agent messages in the last hour; stop messaging and "
                "report to the user");
    }
  }
}

// Participants from outside have ids starting with ext-. They get a made-up chat record with fixed
// fields, and its approval mode follows the settings.
TEST_F(CollabTest, ExternalParticipants) {
  auto collab = make();
  LogCapture logs;
  collab->load_externals([] {
    return qz::Result<std::vector<std::pair<std::string, std::string>>>(
        std::vector<std::pair<std::string, std::string>>{{"ext-bob", "Bob"}, {"s-1", "not a participant"}});
  });
  struct Case {
    const char* id;
    const char* external;
    std::optional<std::string> approval;  // none: no record
  };
  // Approval is auto only under the setting auto; off gives ask, as ask does. The loaded s-1 is
  // ignored for lack of the prefix, and ext alone, without the dash, is no participant either.
  const Case cases[] = {
      {"ext-bob", "auto", "auto"},
      {"ext-bob", "ask", "ask"},
      {"ext-bob", "off", "ask"},
      {"s-1", "auto", std::nullopt},
      {"ext-nobody", "auto", std::nullopt},
      {"ext", "auto", std::nullopt},
  };
  for (const auto& c : cases) {
    // The setting changes after the participants were loaded, so the approval mode must be worked
    // out when the record is asked for.
    ASSERT_TRUE(collab->set_settings({true, 8, "shared", c.external, false}).ok());
    auto meta = collab->external_meta(c.id);
    ASSERT_EQ(meta.has_value(), c.approval.has_value()) << c.id << " " << c.external;
    if (!meta) continue;
    EXPECT_EQ(meta->approval_mode, *c.approval);
    EXPECT_EQ(meta->title, "Bob");
    EXPECT_EQ(meta->host_id, "local");
    EXPECT_EQ(meta->workspace_path, "");
    EXPECT_EQ(meta->last_seq, 0u);
    EXPECT_EQ(meta->created_at_ms, 0u);
  }
  const auto token = collab->attach_external("ext-ann", "Ann");
  EXPECT_EQ(collab->chat_of_token(token), "ext-ann");
  // Attaching the same id again replaces the title and the token, and the earlier token stops
  // working.
  const auto again = collab->attach_external("ext-ann", "Ann B");
  EXPECT_FALSE(collab->chat_of_token(token));
  EXPECT_EQ(collab->external_meta("ext-ann")->title, "Ann B");
  EXPECT_EQ(collab->chat_of_token(again), "ext-ann");

  // A failed read is logged and not passed on to the caller.
  collab->load_externals(
      [] { return qz::Result<std::vector<std::pair<std::string, std::string>>>(qz::Error("disk gone")); });
  EXPECT_EQ(logs.count("reading external participants failed"), 1u);
}

TEST_F(CollabTest, RemoteChildrenAndHandles) {
  auto collab = make();
  collab->add_remote_child("s-1", "m-2/s-9");
  // The same child is added twice, so that one forget_session has to remove it completely.
  collab->add_remote_child("s-1", "m-2/s-9");
  EXPECT_TRUE(collab->has_remote_child("s-1", "m-2/s-9"));
  collab->forget_session("s-1");
  EXPECT_FALSE(collab->has_remote_child("s-1", "m-2/s-9"));

  const std::string here = collab->this_machine();
  // The fixture's directory has no machine.id, so this machine's id is a minted one.
  EXPECT_TRUE(std::regex_match(here, kMintedId));
  struct Case {
    const char* text;
    std::optional<std::pair<std::string, std::string>> want;
  };
  // White space around a handle is dropped. The text is split at the first slash, so m-2/s-1/x has
  // the session id s-1/x. Without a slash the machine is this one, and an empty half is refused.
  const Case cases[] = {
      {"  m-2/s-1 \n", std::pair{"m-2", "s-1"}},
      {"s-1", std::pair{here, "s-1"}},
      {"m-2/s-1/x", std::pair{"m-2", "s-1/x"}},
      {"/s-1", std::nullopt},
      {"m-2/", std::nullopt},
      {" \t", std::nullopt},
  };
  for (const auto& c : cases) {
    auto h = collab->parse_handle(c.text);
    if (c.want) {
      // Index 0 is the handle and 1 the error. The assertion ends the test before std::get could
      // throw on the wrong one.
      ASSERT_EQ(h.index(), 0u) << c.text;
      EXPECT_EQ(std::get<0>(h).machine, c.want->first);
      EXPECT_EQ(std::get<0>(h).session_id, c.want->second);
      // The text form names the machine even where the input did not: s-1 comes back with this
      // machine's id in front.
      EXPECT_EQ(std::get<0>(h).text(), c.want->first + "/" + c.want->second);
    } else {
      ASSERT_EQ(h.index(), 1u) << c.text;
      EXPECT_EQ(std::get<1>(h).kind, CollabError::Kind::InvalidParams);
      // The error quotes the input as given, before trimming.
      EXPECT_EQ(std::get<1>(h).message, "`" + std::string(c.text) + "` isn't a handle");
    }
  }
}

}  // namespace
