// Fetching with the real git against git's own smart HTTP server on 127.0.0.1 (the GitHub and GitLab
// links mapped to it by the test's git configuration), scanning what was cloned, and installing picks.

#include <gtest/gtest.h>

#include "daemon/skills/fetch.hpp"
#include "daemon/skills/jobs.hpp"
#include "daemon/skills/ops.hpp"
#include "daemon/skills/world.hpp"
#include "support/text.hpp"

namespace qz::skills::testing {
namespace {

namespace ps = protocol::skills;

// Runs a fetch job to its end on this thread, as the job task would.
ps::SkillFetchJob fetched(Skills& skills, const std::string& source, const std::vector<fs::path>& folders = {},
                          FetchLimits limits = {}) {
  // A source that plan() refuses never becomes a job: the reason is recorded as a test failure and
  // a default job is returned.
  auto p = plan(source, folders);
  if (auto* why = std::get_if<std::string>(&p)) {
    ADD_FAILURE() << *why;
    return {};
  }
  const std::string id = text::uuid_v4_simple();
  auto& table = *skills.jobs();
  // The row has to exist before run_fetch, which gets the table and this id, and before succeed or
  // fail closes the job under the same id.
  table.insert(id, std::string(text::trim(source)), jobs::Clock::now());
  auto out = run_fetch(skills.root(), table, id, std::get<Plan>(p), limits);
  // run_fetch answers with either the scan or an error text, and the table is told which of the
  // two it was.
  if (auto* s = std::get_if<Scanned>(&out)) table.succeed(id, s->root, s->found);
  else table.fail(id, std::get<std::string>(out));
  // Nothing prunes between the insert and this lookup, so the entry is there. The job is returned
  // by value, while its id stays valid in the table for a later install.
  return table.lookup(id)->shown;
}

// Keeps the order of the scan, so comparing the result checks the order too.
std::vector<std::string> paths_of(const ps::SkillFetchJob& j) {
  std::vector<std::string> out;
  for (const auto& c : j.found) out.push_back(c.path);
  return out;
}

TEST(SkillFetch, GithubShorthandClonesScansAndInstallsPicks) {
  World w;
  w.install_harness(".claude");
  w.serve_git();
  // Each path tests one scanning rule. skills/pdf/inner lies inside a skill already found,
  // node_modules and .hidden are passed over, and depth ends at six: deep/1/2/3/4/six has six
  // parts and is found, deep/1/2/3/4/5/seven has seven and is not.
  w.repo("acme/tools", {{"README.md", "x"},
                        {"skills/pdf/SKILL.md", skill_md("pdf", "reads PDFs")},
                        {"skills/pdf/run.sh", "echo"},
                        {"skills/bad/SKILL.md", skill_md(".bad", "")},
                        {"skills/pdf/inner/SKILL.md", skill_md("inner", "")},
                        {"node_modules/m/SKILL.md", skill_md("m", "")},
                        {".hidden/h/SKILL.md", skill_md("h", "")},
                        {"deep/1/2/3/4/six/SKILL.md", skill_md("six", "")},
                        {"deep/1/2/3/4/5/seven/SKILL.md", skill_md("seven", "")}});
  auto job = fetched(w.skills(), "acme/tools");
  ASSERT_EQ(job.state, ps::SkillFetchState::succeeded) << job.error.value_or("");
  // Not plain alphabetical order, which would put deep first: the two folders at depth two come
  // before the one at depth six.
  EXPECT_EQ(paths_of(job), (std::vector<std::string>{"skills/bad", "skills/pdf", "deep/1/2/3/4/six"}));
  // A skill with a bad name is still listed, with its problem, and is refused when picked.
  EXPECT_EQ(job.found[0].problem, "“.bad” isn't a valid skill name");
  EXPECT_EQ(job.found[1].name, "pdf");
  EXPECT_EQ(job.found[1].description, "reads PDFs");
  // SKILL.md, run.sh and inner/SKILL.md: the nested skill counts as ordinary files of the outer
  // one.
  EXPECT_EQ(job.found[1].files, 3u);

  auto l = install(w.skills(), job.id, {"skills/pdf"});
  ASSERT_EQ(l.skills.size(), 1u);
  // The source as typed, then the folder inside the repository.
  EXPECT_EQ(l.skills[0].source, "acme/tools · skills/pdf");
  EXPECT_EQ(l.skills[0].links, (std::vector<ps::SkillLink>{{"~/.claude/skills", ps::SkillLinkStatus::linked}}));
  // Looks through the harness's folder and not the store, so the link has to lead to the whole
  // skill, nested folder included.
  EXPECT_TRUE(fs::exists(w.claude_dir() / "pdf/inner/SKILL.md"));

  // The first pick installs even when a later one is refused.
  EXPECT_EQ(refused([&] {
              install(w.skills(), job.id, {"deep/1/2/3/4/six", "skills/bad"});
            }).message,
            ".bad: “.bad” isn't a valid skill name");
  EXPECT_TRUE(fs::exists(w.store() / "six"));
  // Picks are matched against the paths the scan found, and an unknown one is named in the
  // refusal.
  EXPECT_EQ(refused([&] { install(w.skills(), job.id, {"nope"}); }).message, "nope wasn't found in that source");
  EXPECT_EQ(refused([&] { install(w.skills(), job.id, {}); }).message, "pick at least one skill");
  EXPECT_EQ(refused([&] { install(w.skills(), "gone", {"x"}); }).message, "that fetch is gone; fetch the source again");
}

TEST(SkillFetch, BranchFolderAndGitlabForms) {
  World w;
  w.serve_git();
  // The files are put on `dev`, so the link below works only if its branch part reaches git.
  w.repo("acme/tools", {{"a/b/SKILL.md", skill_md("top", "at the top")}}, "dev");
  auto job = fetched(w.skills(), "https://github.com/acme/tools/blob/dev/a/b/SKILL.md");
  ASSERT_EQ(job.state, ps::SkillFetchState::succeeded) << job.error.value_or("");
  // The link names SKILL.md itself, so its folder a/b is the root of the scan and the skill's path
  // relative to it is empty.
  EXPECT_EQ(paths_of(job), std::vector<std::string>{""});
  auto l = install(w.skills(), job.id, {""});
  EXPECT_EQ(l.skills[0].name, "top");
  // With an empty path, no " · folder" part follows the source.
  EXPECT_EQ(l.skills[0].source, "https://github.com/acme/tools/blob/dev/a/b/SKILL.md");

  w.repo("group/sub/proj", {{"SKILL.md", "no front matter"}});
  job = fetched(w.skills(), "https://gitlab.com/group/sub/proj.git/");
  ASSERT_EQ(job.state, ps::SkillFetchState::succeeded) << job.error.value_or("");
  // Without front matter the name comes from the link: the trailing slash and .git are dropped
  // from proj.git/, leaving "proj".
  EXPECT_EQ(job.found[0].name, "proj");
}

TEST(SkillFetch, FailuresEndTheJobWithTheirMessage) {
  World w;
  w.serve_git();
  w.repo("acme/empty", {{"README.md", "nothing here"}});
  w.repo("acme/linked", {{"README.md", "x"}});
  struct Case {
    std::string source, error;
  };
  // The last two differ in that README.md exists but is a file; both get the same wording.
  const std::vector<Case> cases = {
      {"acme/empty", "no folder with a SKILL.md in it"},
      {"https://github.com/acme/empty/tree/main/missing", "missing isn't a folder in that repository"},
      {"https://github.com/acme/empty/tree/main/README.md", "README.md isn't a folder in that repository"},
  };
  for (const auto& c : cases) {
    auto job = fetched(w.skills(), c.source);
    EXPECT_EQ(job.state, ps::SkillFetchState::failed) << c.source;
    EXPECT_EQ(job.error, c.error) << c.source;
    EXPECT_TRUE(job.found.empty());
  }
  auto missing = fetched(w.skills(), "acme/nothing");
  EXPECT_EQ(missing.state, ps::SkillFetchState::failed);
  // This text comes out of a failed clone, so the test asks for some message and doesn't fix its
  // wording.
  EXPECT_FALSE(missing.error.value_or("").empty());
  // A failed job stays in the table, so the answer differs from "that fetch is gone", which an
  // unknown id gets.
  EXPECT_EQ(refused([&] { install(w.skills(), missing.id, {""}); }).message, "that fetch hasn't finished");
}

TEST(SkillFetch, LinksInARepositoryAreNeverFollowed) {
  World w;
  w.serve_git();
  put(w.home() / "secret.txt", "the user's secret");
  const fs::path work = w.home() / "work";
  put(work / "s/SKILL.md", skill_md("s", "linked"));
  // Two links leave the repository: a file link inside the skill, and a folder link to the whole
  // home.
  fs::create_symlink(w.home() / "secret.txt", work / "s/leak.txt");
  fs::create_symlink(w.home(), work / "out");
  // Git stores a symlink as the path it points to, so both links are part of the commit and reach
  // the clone. The identity is given on the command line, as a commit needs one.
  sh("cd " + q(work) + " && git init -q -b main . && git add -A && git -c user.name=t -c user.email=t@t commit -qm i");
  w.repo_from("acme/linked", work);
  // Following this link would scan the user's home as if it were repository content.
  auto out = fetched(w.skills(), "https://github.com/acme/linked/tree/main/out");
  EXPECT_EQ(out.error, "out isn't a folder in that repository");
  auto job = fetched(w.skills(), "acme/linked");
  ASSERT_EQ(job.state, ps::SkillFetchState::succeeded) << job.error.value_or("");
  install(w.skills(), job.id, {"s"});
  // The link arrives as a plain file holding the link's text, never the secret it named.
  const std::string leak = qz::testing::read_file(w.store() / "s/leak.txt");
  EXPECT_EQ(leak.find("the user's secret"), std::string::npos);
  EXPECT_FALSE(fs::is_symlink(w.store() / "s/leak.txt"));
}

TEST(SkillFetch, HangingCloneIsKilledAtTheLimit) {
  World w;
  w.serve_git();
  // The limit is an argument of the fetch, so one second keeps the test short; the error text
  // repeats it as "1s".
  auto job = fetched(w.skills(), "acme/hang", {}, FetchLimits{std::chrono::seconds(1)});
  EXPECT_EQ(job.state, ps::SkillFetchState::failed);
  EXPECT_EQ(job.error, "git clone took longer than 1s");
}

TEST(SkillFetch, LocalFolderInsideAProject) {
  World w;
  const fs::path project = w.home() / "proj";
  w.make_skill(project / "tool", "tool");
  put(project / "notes.txt", "x");
  // A local source must lie inside one of the given folders, passed here in resolved form; "~"
  // stands for the World's home.
  auto job = fetched(w.skills(), "~/proj/tool", {fs::canonical(project)});
  ASSERT_EQ(job.state, ps::SkillFetchState::succeeded) << job.error.value_or("");
  EXPECT_EQ(job.found[0].path, "");
  EXPECT_EQ(job.found[0].name, "tool");
  // plan() accepts a file inside the project, so this refusal comes from the fetch and ends up as
  // the job's error.
  job = fetched(w.skills(), "~/proj/notes.txt", {fs::canonical(project)});
  EXPECT_EQ(job.error, fs::canonical(project / "notes.txt").string() + " isn't a folder on this machine");
}

TEST(SkillFetchJobs, PruneKeepsRunningAndRecentJobs) {
  World w;
  auto& table = *w.skills().jobs();
  const auto now = jobs::Clock::now();
  const fs::path clone = w.root() / "fetch/old";
  fs::create_directories(clone);
  const std::string old_id = text::uuid_v4_simple(), recent = text::uuid_v4_simple(), running = text::uuid_v4_simple();
  // The ages are counted from one fixed `now` and sit on both sides of an hour: the failed job of
  // 61 minutes goes, the one of 59 stays, and the unfinished one stays even after two hours.
  table.insert(old_id, "old", now - std::chrono::minutes(61));
  // Recorded on the job so that pruning it also deletes the folder, as checked below.
  table.set_clone_dir(old_id, clone);
  table.fail(old_id, "x");
  table.insert(recent, "recent", now - std::chrono::minutes(59));
  table.fail(recent, "x");
  table.insert(running, "running", now - std::chrono::hours(2));
  table.prune(now);
  EXPECT_FALSE(table.lookup(old_id));
  EXPECT_FALSE(fs::exists(clone));
  EXPECT_TRUE(table.lookup(recent));
  EXPECT_TRUE(table.lookup(running));
  auto listed = table.status().jobs;
  auto pos = [&](const std::string& id) {
    return std::find_if(listed.begin(), listed.end(), [&](auto& j) { return j.id == id; }) - listed.begin();
  };
  // The newer start comes first, 59 minutes ago before two hours ago. An id not in the list would
  // give its size as position, but both lookups above have shown the jobs are there.
  EXPECT_LT(pos(recent), pos(running));
  table.succeed(running, w.home(), {});
  table.prune(now + std::chrono::hours(3));
}

}  // namespace
}  // namespace qz::skills::testing
