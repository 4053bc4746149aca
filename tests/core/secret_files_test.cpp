// Two promises of the settings and state files. Files that hold tokens or keys are replaced whole: the new
// bytes go to a temporary file that is renamed over the old one, so a crash mid-write never leaves a
// truncated credential, and the file stays owner-only. And reading a broken file never rewrites it: the
// user's file stays for them to see until a setting is changed.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "common/temp_dir.hpp"
#include "common/umask_child.hpp"
#include "core/settings/account_file.hpp"
#include "core/settings/collab_files.hpp"
#include "core/settings/harness_accounts.hpp"
#include "core/settings/model_catalogs.hpp"
#include "core/settings/p2p_setting.hpp"
#include "core/settings/skill_store_files.hpp"
#include "core/settings/slack_config.hpp"
#include "core/settings/update_status.hpp"

namespace {

namespace fs = std::filesystem;
namespace cf = qz::core::settings::collab;
using qz::testing::file_mode;
using qz::testing::in_child_with_umask;
using qz::testing::read_file;
using qz::testing::TempDir;
using qz::testing::write_file;

struct SecretFile {
  const char* name;
  std::function<fs::path(const fs::path& data)> path;
  std::function<bool(const fs::path& data, int round)> save;  // each round writes different bytes
};

std::vector<std::string> entries(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().native());
  std::sort(out.begin(), out.end());
  return out;
}

TEST(SecretFiles, ReplacedByRenameAndOwnerOnly) {
  const std::string round_name[] = {"first", "second"};
  std::vector<SecretFile> files = {
      {"collab tokens", [](const fs::path& d) { return d / "collab_tokens.json"; },
       [&](const fs::path& d, int r) {
         return cf::save_tokens(d, {{"m-1", round_name[r], std::string(64, 'a')}}).ok();
       }},
      {"collab links", [](const fs::path& d) { return d / "collab_links.json"; },
       [&](const fs::path& d, int r) {
         return cf::save_links(d, {{"m-1", round_name[r], "quilloryp2p1:x", "t"}}).ok();
       }},
      {"account", [](const fs::path& d) { return d / "account.json"; },
       [&](const fs::path& d, int r) {
         return qz::core::settings::account::save_file(d, {"https://site", {{"u-1", round_name[r], ""}}, 1}).ok();
       }},
      {"harness accounts", [](const fs::path& d) { return d / "harness-env" / "claude.accounts.json"; },
       [&](const fs::path& d, int r) {
         qz::protocol::harness_auth::AccountStore store{std::nullopt, {{"a-1", round_name[r], "api_key", "sk-1"}}};
         return qz::core::settings::harness_accounts::write_accounts(d, "claude", store).ok();
       }},
      {"slack", [](const fs::path& d) { return qz::core::settings::slack::ConfigFile(d).path(); },
       [&](const fs::path& d, int r) {
         return qz::core::settings::slack::ConfigFile(d).save({"xoxb-1", "U1", round_name[r], std::nullopt, 1}).ok();
       }},
  };

  // In a child: a umask that would let others read new files must not reach these.
  std::string failures = in_child_with_umask(022, [&] {
    std::string out;
    auto expect = [&](bool held, const char* name, const char* what) {
      if (!held) out += std::string(name) + ": " + what + "\n";
    };
    for (const auto& f : files) {
      TempDir dir;
      const fs::path data = dir / "data";
      const fs::path path = f.path(data);
      expect(f.save(data, 0), f.name, "first save failed");
      const std::string first = read_file(path);
      expect(first.find("first") != std::string::npos, f.name, "first bytes missing");
      const auto before = entries(path.parent_path());

      // A second name for the old file keeps the old bytes: the write made a new file and renamed it into
      // place instead of truncating and rewriting the old one.
      fs::create_hard_link(path, dir / "old");
      expect(f.save(data, 1), f.name, "second save failed");
      expect(read_file(dir / "old") == first, f.name, "the old file was rewritten in place");
      expect(read_file(path).find("second") != std::string::npos, f.name, "second bytes missing");
      expect(file_mode(path) == 0600u, f.name, "not owner-only");
      expect(entries(path.parent_path()) == before, f.name, "a temporary file was left behind");

      // A file the user widened is owner-only again after the next write.
      fs::permissions(path,
                      fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
      expect(f.save(data, 0), f.name, "third save failed");
      expect(file_mode(path) == 0600u, f.name, "widened mode kept");
    }
    return out;
  });
  EXPECT_EQ(failures, "");
}

TEST(SecretFiles, LoadingNeverRewritesABrokenFile) {
  namespace st = qz::core::settings;
  struct Loader {
    fs::path file;  // relative to the data dir
    std::function<void(const fs::path& data)> load;
  };
  const std::vector<Loader> loaders = {
      {"collab.json", [](const fs::path& d) { cf::load_settings(d); }},
      {"collab_grants.json", [](const fs::path& d) { cf::load_grants(d); }},
      {"collab_tokens.json", [](const fs::path& d) { cf::load_tokens(d); }},
      {"collab_links.json", [](const fs::path& d) { cf::load_links(d); }},
      {"collab_dispatches.json", [](const fs::path& d) { cf::dispatch::load(d); }},
      {"account.json", [](const fs::path& d) { (void)st::account::load_file(d); }},
      {"p2p.json", [](const fs::path& d) { (void)st::p2p::load_setting(d); }},
      {"update-status.json", [](const fs::path& d) { st::update_status::read(d); }},
      {"model-catalogs.json",
       [](const fs::path& d) {
         st::model_catalogs::load(d, [](std::string_view t) { return std::optional<std::string>(t); });
       }},
      {"harness-env/claude.accounts.json",
       [](const fs::path& d) { (void)st::harness_accounts::read_accounts(d, "claude"); }},
      {"skills/manifest.json", [](const fs::path& d) { (void)st::skill_store::load(d / "skills"); }},
      {"skills/mcp.json", [](const fs::path& d) { (void)st::skill_store::mcp_load(d / "skills"); }},
  };
  for (const char* broken : {"{\"enabled\": tru", "[1, 2] trailing", "\xff\xfe"}) {
    for (const auto& l : loaders) {
      SCOPED_TRACE(l.file.native() + " holding " + broken);
      TempDir dir;
      const fs::path path = dir / l.file;
      fs::create_directories(path.parent_path());
      write_file(path, broken);
      const auto before = entries(path.parent_path());
      l.load(dir.path());
      EXPECT_EQ(read_file(path), broken);
      EXPECT_EQ(entries(path.parent_path()), before);
    }
  }
}

}  // namespace
