// What a chat creation writes down before it makes a worktree or a chat folder, and what the next start
// undoes of a creation a kill cut short: only what that creation made, never another chat's or the user's.

#include "core/git/git_fixture.hpp"
#include "daemon/engine/fixture.hpp"
#include "daemon/engine/worktrees/provisional.hpp"
#include "daemon/engine/worktrees/store.hpp"
#include "sys/fs.hpp"

namespace qz::engine::testing {
namespace {

namespace fs = std::filesystem;
using qz::testing::sh;
using qz::testing::sh_trim;

class ProvisionalTest : public EngineTest {
 protected:
  ProvisionalTest() {
    qz::testing::isolate_git();
    repo = fs::canonical(dir.path()) / "repo";
    fs::create_directories(repo);
    sh(repo, "git init -q -b main && echo one > a.txt && git add a.txt && git commit -qm init");
  }

  // A creation that got as far as its worktree (made through the store, as creation does) and, when `id`
  // is given, its chat folder; then the daemon died.
  fs::path cut_short(const std::string& branch, std::optional<std::string> id) {
    provisional::Creation c(engine->data_dir());
    auto noted = c.note_worktree(engine->worktrees().store()->manager(), repo, branch, std::nullopt);
    EXPECT_TRUE(noted.ok()) << noted.error().to_string();
    auto made = engine->worktrees().store()->create_or_reuse(repo, qz::worktrees::workspace_id(repo.native()), branch,
                                                             std::nullopt);
    EXPECT_TRUE(made.ok());
    if (id) {
      EXPECT_TRUE(c.note_session(*id).ok());
      fs::create_directories(engine->chats().table().session_dir(*id));
      qz::testing::write(engine->chats().table().session_dir(*id) / "events.jsonl", "");
    }
    return made->first.path;
  }
  bool listed(const fs::path& worktree) {
    return sh(repo, "git worktree list --porcelain").find("worktree " + worktree.native() + "\n") != std::string::npos;
  }
  bool has_branch(const std::string& branch) { return !sh_trim(repo, "git branch --list " + branch).empty(); }
  std::size_t records() {
    std::error_code ec;
    std::size_t n = 0;
    for (fs::directory_iterator it(provisional::folder(engine->data_dir()), ec), end; !ec && it != end;
         it.increment(ec))
      ++n;
    return n;
  }
  static std::string id_of(char c) { return "s-" + std::string(8, c) + "-1111-4111-8111-111111111111"; }

  fs::path repo;
};

TEST_F(ProvisionalTest, TheRecordNamesWhatIsAboutToBeMadeAndGoesWhenTheCreationEnds) {
  provisional::Creation c(engine->data_dir());
  ASSERT_TRUE(c.note_worktree(engine->worktrees().store()->manager(), repo, "feature", std::nullopt).ok());
  EXPECT_EQ(c.record().branch_start, sh_trim(repo, "git rev-parse HEAD"));
  ASSERT_EQ(records(), 1u);
  for (const auto& entry : fs::directory_iterator(provisional::folder(engine->data_dir())))
    EXPECT_EQ((fs::status(entry.path()).permissions() & fs::perms::all),
              fs::perms::owner_read | fs::perms::owner_write);
  c.settle();
  EXPECT_EQ(records(), 0u);

  // A branch that exists is not the creation's to delete; a worktree the store already has is reused and
  // not the creation's at all.
  sh(repo, "git branch mine");
  provisional::Creation existing(engine->data_dir());
  ASSERT_TRUE(existing.note_worktree(engine->worktrees().store()->manager(), repo, "mine", std::nullopt).ok());
  EXPECT_EQ(existing.record().branch, "mine");
  EXPECT_FALSE(existing.record().branch_start);
  existing.settle();
  ASSERT_TRUE(engine->worktrees()
                  .store()
                  ->create_or_reuse(repo, qz::worktrees::workspace_id(repo.native()), "kept", std::nullopt)
                  .ok());
  provisional::Creation reuse(engine->data_dir());
  ASSERT_TRUE(reuse.note_worktree(engine->worktrees().store()->manager(), repo, "kept", std::nullopt).ok());
  EXPECT_EQ(reuse.record(), provisional::Record{});
  EXPECT_EQ(records(), 0u);
}

TEST_F(ProvisionalTest, TheNextStartUndoesOnlyWhatAKilledCreationMade) {
  // Killed before its id: the worktree and the branch it made go.
  const fs::path early = cut_short("early", std::nullopt);
  // Killed after its folder, before its row: the folder goes too.
  const std::string orphan = id_of('a');
  const fs::path late = cut_short("late", orphan);
  // Killed after its row was written: the chat is whole and keeps everything.
  const std::string born = id_of('b');
  const fs::path kept = cut_short("born", born);
  protocol::session::SessionMeta row;
  row.id = born;
  row.host_id = "local";
  row.workspace_path = repo.string();
  row.branch = "born";
  ASSERT_TRUE(core::db::SessionStore(db).upsert_session(row).ok());
  // Work in a worktree is someone's, whoever made it.
  const fs::path dirty = cut_short("dirty", std::nullopt);
  qz::testing::write(dirty / "wip.txt", "work");
  // A branch the user made, checked out in the user's own worktree, and one that moved since.
  sh(repo, "git worktree add -q -b mine ../mine");
  const fs::path moved = cut_short("moved", std::nullopt);
  sh(moved, "echo two > b.txt && git add b.txt && git commit -qm more");
  ASSERT_EQ(records(), 5u);

  rt::testing::LogCapture::get().clear();
  engine->worktrees().sweep_provisional();

  EXPECT_FALSE(listed(early));
  EXPECT_FALSE(has_branch("early"));
  EXPECT_FALSE(listed(late));
  EXPECT_FALSE(has_branch("late"));
  EXPECT_FALSE(fs::exists(engine->chats().table().session_dir(orphan)));
  EXPECT_TRUE(listed(kept));
  EXPECT_TRUE(has_branch("born"));
  EXPECT_TRUE(fs::exists(engine->chats().table().session_dir(born) / "events.jsonl"));
  EXPECT_TRUE(listed(dirty));
  EXPECT_EQ(sh_trim(dirty, "cat wip.txt"), "work");
  EXPECT_TRUE(listed(fs::canonical(dir.path()) / "mine"));
  EXPECT_TRUE(has_branch("mine"));
  // Committed work lives on in its branch once the clean worktree goes.
  EXPECT_FALSE(listed(moved));
  EXPECT_TRUE(has_branch("moved"));
  EXPECT_EQ(records(), 0u);
  EXPECT_EQ(rt::testing::LogCapture::get().count({"worktree of an unfinished chat creation removed"}), 3u);
}

TEST_F(ProvisionalTest, RecordsThatCannotBeReadAndHalfWrittenOnesAreDropped) {
  fs::create_directories(provisional::folder(engine->data_dir()));
  qz::testing::write(provisional::folder(engine->data_dir()) / "x.json", "{not json");
  qz::testing::write(provisional::folder(engine->data_dir()) / ".y.json.qz-tmp-1-0", "{}");
  // An id of another form never names a folder to remove.
  qz::testing::write(provisional::folder(engine->data_dir()) / "z.json", R"({"session_id":".."})");
  engine->worktrees().sweep_provisional();
  EXPECT_EQ(records(), 0u);
  EXPECT_TRUE(fs::exists(engine->data_dir() / "qz.sqlite3"));
}

}  // namespace
}  // namespace qz::engine::testing
