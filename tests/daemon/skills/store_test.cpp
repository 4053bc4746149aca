// The store's life: skills committed from uploads, linked into every present harness folder, listed with
// their link states, adopted from a harness folder, removed everywhere with a tombstone, exported.

#include <gtest/gtest.h>

#include <fstream>
#include <variant>

#include "daemon/skills/link.hpp"
#include "daemon/skills/ops.hpp"
#include "daemon/skills/world.hpp"
#include "support/text.hpp"

namespace qz::skills::testing {
namespace {

namespace ps = protocol::skills;
namespace pp = protocol::params;

std::vector<LocalFile> files_for(const std::string& name, const std::string& description = "does things") {
  return {{"SKILL.md", skill_md(name, description), false}, {"scripts/run.sh", "#!/bin/sh\n", true}};
}

pp::SkillsStageParams staged(const std::string& name, const std::vector<LocalFile>& files) {
  pp::SkillsStageParams p{name, hash_files(files), {}};
  for (const auto& f : files) p.files.push_back({f.path, text::base64_encode(f.data), f.executable});
  return p;
}

// Uploads and commits a skill as another machine would.
void sync_in(Skills& s, const std::string& name, std::uint64_t at, const std::vector<LocalFile>& files) {
  auto p = staged(name, files);
  stage(s, p);
  ASSERT_TRUE(commit(s, {name, p.hash, at, std::nullopt}));
}

ps::SkillsList listed(Skills& s) {
  auto held = s.locked();
  return list_locked(s);
}

std::vector<ps::SkillLink> links_of(const ps::SkillsList& l, const std::string& name) {
  for (const auto& s : l.skills)
    if (s.name == name) return s.links;
  ADD_FAILURE() << name << " not listed";
  return {};
}

using St = ps::SkillLinkStatus;

TEST(SkillStore, EmptyMachineListsTargetsOnly) {
  World w;
  auto l = listed(w.skills());
  EXPECT_TRUE(l.skills.empty() && l.removed.empty() && l.unmanaged.empty() && l.agent_skills.empty());
  EXPECT_TRUE(l.unsupported.empty());
  ASSERT_EQ(l.targets.size(), 2u);
  EXPECT_EQ(l.targets[0], (ps::SkillTarget{"~/.agents/skills", {}}));
  EXPECT_EQ(l.targets[1], (ps::SkillTarget{"~/.claude/skills", {}}));
  EXPECT_FALSE(fs::exists(w.root() / "manifest.json"));
  EXPECT_FALSE(fs::exists(w.agents_dir()));
}

TEST(SkillStore, CommittedSkillIsLinkedIntoPresentHarnessesAndRepaired) {
  World w;
  w.install_harness(".claude");
  w.install_harness(".codex");
  sync_in(w.skills(), "review", 1000, files_for("review", "reviews code"));
  auto l = listed(w.skills());
  ASSERT_EQ(l.skills.size(), 1u);
  EXPECT_EQ(l.skills[0].description, "reviews code");
  EXPECT_EQ(l.skills[0].files, 2u);
  EXPECT_EQ(l.skills[0].updated_at, 1000u);
  EXPECT_EQ(l.skills[0].links,
            (std::vector<ps::SkillLink>{{"~/.agents/skills", St::linked}, {"~/.claude/skills", St::linked}}));
  EXPECT_EQ(l.targets[0].agents, std::vector<std::string>{"codex"});
  EXPECT_EQ(l.targets[1].agents, std::vector<std::string>{"claude"});
  EXPECT_EQ(fs::read_symlink(w.claude_dir() / "review"), w.store() / "review");

  // A deleted link comes back; an edit in the store refreshes the entry once.
  fs::remove(w.agents_dir() / "review");
  put(w.store() / "review/SKILL.md", skill_md("review", "reviews better"));
  l = listed(w.skills());
  EXPECT_TRUE(fs::is_symlink(w.agents_dir() / "review"));
  EXPECT_EQ(l.skills[0].description, "reviews better");
  EXPECT_GT(l.skills[0].updated_at, 1000u);
  const std::string manifest = qz::testing::read_file(w.root() / "manifest.json");
  listed(w.skills());
  EXPECT_EQ(qz::testing::read_file(w.root() / "manifest.json"), manifest);
}

TEST(SkillStore, ForeignEntriesAreConflictsAndListedAsUnmanaged) {
  World w;
  w.install_harness(".claude");
  w.install_harness(".codex");
  w.make_skill(w.agents_dir() / "review", "review", "the user's own");
  fs::create_directories(w.claude_dir());
  fs::create_symlink(w.home() / "elsewhere", w.claude_dir() / "review");
  w.make_skill(w.agents_dir() / "alpha", "alpha");
  put(w.agents_dir() / "no-md/README", "x");
  w.make_skill(w.agents_dir() / ".hidden", "hidden");
  sync_in(w.skills(), "review", 5, files_for("review"));
  auto l = listed(w.skills());
  EXPECT_EQ(links_of(l, "review"),
            (std::vector<ps::SkillLink>{{"~/.agents/skills", St::conflict}, {"~/.claude/skills", St::conflict}}));
  EXPECT_TRUE(fs::is_directory(w.agents_dir() / "review") && !fs::is_symlink(w.agents_dir() / "review"));
  EXPECT_EQ(l.unmanaged, (std::vector<ps::UnmanagedSkill>{{"alpha", "does things", "~/.agents/skills"},
                                                          {"review", "the user's own", "~/.agents/skills"}}));
}

TEST(SkillStore, AgentsOwnFoldersAreListed) {
  World w;
  w.install_harness(".codex");
  w.install_harness(".cursor");
  w.make_skill(w.home() / ".codex/skills/.system/builtin", "builtin");
  w.make_skill(w.home() / ".codex/skills/mine", "mine");
  w.make_skill(w.home() / ".cursor/skills/alpha", "alpha");
  auto l = listed(w.skills());
  ASSERT_EQ(l.agent_skills.size(), 3u);
  EXPECT_EQ(l.agent_skills[0].name, "alpha");
  EXPECT_EQ(l.agent_skills[0].agents, std::vector<std::string>{"cursor-agent"});
  EXPECT_EQ(l.agent_skills[1].name, "builtin");
  EXPECT_EQ(l.agent_skills[1].from, ps::AgentSkillSource::built_in);
  EXPECT_EQ(l.agent_skills[2].dir, "~/.codex/skills");
}

TEST(SkillStore, AdoptMovesIdenticalCopiesAndLinksInTheirPlace) {
  World w;
  w.install_harness(".claude");
  w.install_harness(".codex");
  w.make_skill(w.agents_dir() / "review", "review");
  w.make_skill(w.claude_dir() / "review", "review");
  w.make_skill(w.agents_dir() / "other", "other");
  w.make_skill(w.claude_dir() / "other", "other", "differs by a word");
  auto l = adopt(w.skills(), "review", "~/.agents/skills");
  EXPECT_EQ(links_of(l, "review"),
            (std::vector<ps::SkillLink>{{"~/.agents/skills", St::linked}, {"~/.claude/skills", St::linked}}));
  EXPECT_EQ(l.skills[0].source, "adopted from ~/.agents/skills/review");
  int backups = 0;
  for (auto& e : fs::directory_iterator(w.root() / "adopted"))
    backups += e.path().filename().string().starts_with("review-");
  EXPECT_EQ(backups, 2);

  adopt(w.skills(), "other", "~/.agents/skills");
  EXPECT_EQ(links_of(listed(w.skills()), "other"),
            (std::vector<ps::SkillLink>{{"~/.agents/skills", St::linked}, {"~/.claude/skills", St::conflict}}));

  struct Case {
    std::string name, dir, message;
  };
  w.make_skill(w.agents_dir() / "fresh", "fresh");
  const std::vector<Case> cases = {
      {"review", "~/.agents/skills", "Quillory already manages a skill named review; remove one of them first"},
      {"../x", "~/.agents/skills", "bad skill name"},
      {"fresh", w.agents_dir().string(), w.agents_dir().string() + " isn't an agent skills folder here"},
      {"missing", "~/.agents/skills", ""},
  };
  for (const auto& c : cases) {
    auto e = refused([&] { adopt(w.skills(), c.name, c.dir); });
    EXPECT_EQ(e.code, -32602) << c.name;
    if (!c.message.empty()) { EXPECT_EQ(e.message, c.message); }
  }
}

TEST(SkillStore, RemoveHonoursTimesAndLeavesForeignFolders) {
  World w;
  w.install_harness(".claude");
  w.install_harness(".codex");
  sync_in(w.skills(), "review", 1000, files_for("review"));
  w.make_skill(w.home() / "x", "x");
  EXPECT_FALSE(remove(w.skills(), "review", 999));
  EXPECT_TRUE(fs::is_symlink(w.agents_dir() / "review"));
  EXPECT_TRUE(remove(w.skills(), "review", 1000));
  EXPECT_FALSE(fs::exists(w.agents_dir() / "review") || fs::is_symlink(w.agents_dir() / "review"));
  EXPECT_FALSE(fs::exists(w.store() / "review"));
  auto l = listed(w.skills());
  EXPECT_TRUE(l.skills.empty());
  EXPECT_EQ(l.removed, (std::vector<ps::SkillRemoved>{{"review", 1000}}));

  // Not managed: a foreign folder stays, the tombstone is written.
  w.make_skill(w.claude_dir() / "mine", "mine");
  EXPECT_TRUE(remove(w.skills(), "mine", std::nullopt));
  EXPECT_TRUE(fs::exists(w.claude_dir() / "mine/SKILL.md"));
  EXPECT_EQ(refused([&] { remove(w.skills(), "a/b", 1); }).message, "bad skill name");

  // An older upload does not bring it back; a newer one does and clears the tombstone.
  auto p = staged("review", files_for("review"));
  stage(w.skills(), p);
  EXPECT_FALSE(commit(w.skills(), {"review", p.hash, 1000, std::nullopt}));
  stage(w.skills(), p);
  EXPECT_TRUE(commit(w.skills(), {"review", p.hash, 1001, std::nullopt}));
  EXPECT_EQ(listed(w.skills()).removed,
            (std::vector<ps::SkillRemoved>{{"mine", listed(w.skills()).removed[0].deleted_at}}));
}

TEST(SkillStore, StageLimitsAndCommitChecks) {
  World w;
  auto files = files_for("s");
  auto p = staged("s", files);
  struct Case {
    pp::SkillsStageParams params;
    std::string message;
  };
  auto with_path = [&](std::string path) {
    auto q = p;
    q.files[0].path = std::move(path);
    return q;
  };
  auto bad_b64 = p;
  bad_b64.files[0].data = "abc";
  auto bad_hash = p;
  bad_hash.hash = "xyz";
  const std::vector<Case> cases = {
      {bad_hash, "bad skill name or hash"},
      {with_path("a/../b"), "bad file path \"a/../b\""},
      {with_path("a\\b"), "bad file path \"a\\\\b\""},
      {bad_b64, "SKILL.md: not valid base64 with padding"},
  };
  for (const auto& c : cases) {
    auto e = refused([&] { stage(w.skills(), c.params); });
    EXPECT_EQ(e.code, -32602);
    EXPECT_EQ(e.message, c.message);
  }

  // Files already staged count again: 600 then 600 more is over the limit and the folder goes.
  pp::SkillsStageParams many{"s", p.hash, {}};
  for (int i = 0; i < 600; ++i) many.files.push_back({"f" + std::to_string(i), "", false});
  stage(w.skills(), many);
  EXPECT_EQ(refused([&] { stage(w.skills(), many); }).message, "s has more than 1000 files");
  EXPECT_FALSE(fs::exists(staging_dir(w.skills(), "s", p.hash)));

  // A hash that does not match what was staged removes the upload.
  auto upper = p;
  for (auto& c : upper.hash) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  stage(w.skills(), upper);
  EXPECT_EQ(refused([&] {
              commit(w.skills(), {"s", upper.hash, 5, std::nullopt});
            }).message,
            "the staged files of s don't match its hash; sync again");
  EXPECT_FALSE(fs::exists(staging_dir(w.skills(), "s", upper.hash)));
  EXPECT_TRUE(refused([&] { commit(w.skills(), {"s", p.hash, 5, std::nullopt}); }).message.starts_with("staged s: "));

  // Export gives back what another machine can stage and commit.
  stage(w.skills(), p);
  ASSERT_TRUE(commit(w.skills(), {"s", p.hash, 7, std::string("from elsewhere")}));
  auto b = export_skill(w.skills(), "s");
  EXPECT_EQ(b.hash, p.hash);
  EXPECT_EQ(b.updated_at, 7u);
  EXPECT_EQ(b.source, "from elsewhere");
  EXPECT_EQ(b.files, p.files);
  EXPECT_EQ(refused([&] { export_skill(w.skills(), "nope"); }).message, "no skill named nope");
}

TEST(SkillStore, BrokenManifestIsNeverReplaced) {
  World w;
  put(w.root() / "manifest.json", "");
  auto e = refused([&] { listed(w.skills()); });
  EXPECT_EQ(e.code, -32000);
  EXPECT_NE(e.message.find("is not valid JSON"), std::string::npos);
  EXPECT_NE(refused([&] { sync_in(w.skills(), "s", 1, files_for("s")); }).message.find("fix or remove it"),
            std::string::npos);
  EXPECT_EQ(qz::testing::read_file(w.root() / "manifest.json"), "");
}

TEST(SkillStore, NoHomeIsRefused) {
  World w;
  ScopedEnv no_home("HOME", "");
  EXPECT_EQ(refused([&] { listed(w.skills()); }).message, "the gateway has no HOME directory");
}

// A harness that takes copies gets a marked copy of the skill, renewed when the skill changes; a folder of the
// same name without our marker is somebody else's and stays as it is.
TEST(SkillCopies, AMarkedCopyIsPlacedRenewedAndAForeignFolderLeftAlone) {
  ::qz::testing::TempDir tmp;
  const auto store = tmp.path() / "store", home_skills = tmp.path() / "skills";
  auto v1 = files_for("tidy");
  ASSERT_FALSE(write_files(store / "tidy", v1));
  Target target{home_skills, "copying harness", {"h"}, true, LinkMode::copy};

  EXPECT_EQ(link(target, store, "tidy", hash_files(v1)), ps::SkillLinkStatus::linked);
  std::error_code ec;
  EXPECT_FALSE(std::filesystem::is_symlink(home_skills / "tidy", ec));
  EXPECT_EQ(our_copy(home_skills / "tidy"), hash_files(v1));
  EXPECT_EQ(
      std::filesystem::status(home_skills / "tidy/scripts/run.sh").permissions() & std::filesystem::perms::owner_exec,
      std::filesystem::perms::owner_exec);

  // The skill changes in the store: the copy is replaced whole, marker and all.
  std::filesystem::remove_all(store / "tidy");
  auto v2 = files_for("tidy", "does other things");
  ASSERT_FALSE(write_files(store / "tidy", v2));
  EXPECT_EQ(link(target, store, "tidy", hash_files(v2)), ps::SkillLinkStatus::linked);
  EXPECT_EQ(our_copy(home_skills / "tidy"), hash_files(v2));
  auto read = read_files(home_skills / "tidy");
  ASSERT_TRUE(std::holds_alternative<std::vector<LocalFile>>(read));
  bool found = false;
  for (const auto& f : std::get<std::vector<LocalFile>>(read))
    if (f.path == "SKILL.md") found = f.data.find("does other things") != std::string::npos;
  EXPECT_TRUE(found);

  // The user's own folder of another skill's name is a conflict and keeps its bytes.
  std::filesystem::create_directories(home_skills / "mine");
  { std::ofstream(home_skills / "mine" / "SKILL.md") << "my own"; }
  ASSERT_FALSE(write_files(store / "mine", files_for("mine")));
  EXPECT_EQ(link(target, store, "mine", hash_files(files_for("mine"))), ps::SkillLinkStatus::conflict);
  EXPECT_FALSE(our_copy(home_skills / "mine"));
  std::ifstream kept(home_skills / "mine" / "SKILL.md");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), "my own");
}

}  // namespace
}  // namespace qz::skills::testing
