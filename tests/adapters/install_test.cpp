// The install channels' shell texts, run for real: npm channels against packages packed and installed into a
// private prefix (offline), curl channels against a stand-in curl, and the home-folder channels' ownership
// tests and removals over fake homes.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <set>
#include <string>

#include "adapters/agent_row.hpp"
#include "adapters/agents/def.hpp"
#include "adapters/agents/install_texts.hpp"
#include "adapters/child.hpp"

namespace qz::testing {
namespace {

namespace fs = std::filesystem;
using adapters::HarnessDef;
using adapters::setup::Installer;

// The pointers refer into d.installers and are good only as long as it is. A row without this kind
// gives an empty list, so callers that take element 0 rely on the row having one.
std::vector<const Installer*> channels(const HarnessDef& d, std::string_view kind) {
  std::vector<const Installer*> out;
  for (const Installer& i : d.installers)
    if (i.kind == kind) out.push_back(&i);
  return out;
}

void make_executable(const std::string& path, const std::string& text) {
  write_file(path, text);
  ::chmod(path.c_str(), 0755);
}

Finished sh(const std::string& script, std::map<std::string, std::string> env) {
  return run({"/bin/sh", "-c", script}, env);
}

// Every row has channels, each tool once, and its no-installer message names every tool it could use.
TEST(Installers, ChannelsAndMessagesAgree) {
  // Maps a channel's kind to the word the message uses for it, which differs for brew. A kind that
  // is missing here stops the test at the ASSERT below, before at() could throw.
  const std::map<std::string_view, std::string_view> tool_name = {
      {"curl", "curl"}, {"npm", "npm"}, {"brew", "Homebrew"}};
  for (const HarnessDef* d : adapters::agents::table()) {
    SCOPED_TRACE(std::string(d->id));
    EXPECT_FALSE(d->installers.empty());
    std::set<std::string_view> kinds;
    for (const Installer& i : d->installers) {
      EXPECT_TRUE(kinds.insert(i.kind).second) << "two channels of kind " << i.kind;
      ASSERT_TRUE(tool_name.count(i.kind)) << i.kind;
      EXPECT_NE(d->no_installer_message.find(tool_name.at(i.kind)), std::string_view::npos) << i.kind;
      EXPECT_FALSE(i.install.empty() || i.owns.empty() || i.uninstall.empty()) << i.kind;
    }
    EXPECT_TRUE(d->no_installer_message.starts_with("no supported installer found: need "));
  }
}

// Every npm row, with a package of the row's real name packed from a local folder: the row's ownership test
// accepts the installed program, and its removal, found through the program's own folder, removes it.
TEST(Installers, NpmChannelsOwnAndRemoveWhatTheyInstalled) {
  // The three names may all differ: the kimi-cli row installs the package @moonshot-ai/kimi-code,
  // whose command is kimi.
  struct Pkg {
    const char* id;
    std::string pkg;
    std::string cmd;
  };
  const Pkg pkgs[] = {
      {"codex", "@openai/codex", "codex"},
      {"claude", "@anthropic-ai/claude-code", "claude"},
      {"opencode", "opencode-ai", "opencode"},
      {"claude-code-acp", "@agentclientprotocol/claude-agent-acp", "claude-agent-acp"},
      {"github-copilot", "@github/copilot", "copilot"},
      {"qwen-code", "@qwen-code/qwen-code", "qwen"},
      {"auggie", "@augmentcode/auggie", "auggie"},
      {"kimi-cli", "@moonshot-ai/kimi-code", "kimi"},
  };
  ScratchDir dir;
  // HOME and the cache lie in the scratch folder, so the user's own npm settings and cache stay
  // out of the test. The update check, audit and funding notices are off because the run is
  // offline.
  std::map<std::string, std::string> npm_env{{"HOME", dir / "home"},
                                             {"PATH", "/usr/bin:/bin"},
                                             {"npm_config_cache", dir / "cache"},
                                             {"npm_config_update_notifier", "false"},
                                             {"npm_config_audit", "false"},
                                             {"npm_config_fund", "false"}};
  // One npm pack call handles all packages: the loop below appends each source folder to this
  // command.
  std::vector<std::string> pack{"npm", "pack", "--offline", "--pack-destination", dir / "tgz"};
  fs::create_directories(dir / "tgz");
  for (const Pkg& p : pkgs) {
    const HarnessDef& d = agent_row(p.id);
    auto npm = channels(d, "npm");
    ASSERT_EQ(npm.size(), 1u) << p.id;
    std::string spec = p.pkg + (std::string_view(p.id) == "qwen-code" ? "@latest" : "");
    // Only the text of the real install command is compared. It is not run, since it would need
    // the registry; the packed files are installed in its place.
    EXPECT_EQ(npm[0]->install, "npm install -g " + spec);
    std::string src = dir / ("src/" + p.cmd);
    // The bin entry makes npm link prefix/bin/<cmd> to bin/cli.js on a global install. That link
    // is what the ownership tests find on the search path and what the removal has to take away.
    write_file(src + "/package.json",
               "{\"name\":\"" + p.pkg + "\",\"version\":\"1.0.0\",\"bin\":{\"" + p.cmd + "\":\"bin/cli.js\"}}\n");
    make_executable(src + "/bin/cli.js", "#!/usr/bin/env node\nconsole.log('" + p.cmd + " 1.0.0')\n");
    pack.push_back(src);
  }
  Finished packed = run(pack, npm_env);
  ASSERT_EQ(packed.exit_code(), 0) << packed.err;
  std::vector<std::string> install{"npm", "install", "-g", "--offline", "--prefix", dir / "prefix"};
  for (const auto& e : fs::directory_iterator(dir / "tgz")) install.push_back(e.path().string());
  // Six fixed words plus one tarball for each of the eight packages make 14. A missing or surplus
  // tarball shows up here, before a partial install can confuse the later checks.
  ASSERT_EQ(install.size(), 6 + std::size(pkgs));
  Finished installed = run(install, npm_env);
  ASSERT_EQ(installed.exit_code(), 0) << installed.err;

  const std::string bin = dir / "prefix/bin";
  // Only a tree with its own npm counts; this one's npm manages this prefix.
  for (const Pkg& p : pkgs) {
    auto owns = std::string(channels(agent_row(p.id), "npm")[0]->owns);
    // The program is first on the search path here, yet ownership must be refused. This loop has
    // to run before the npm wrapper below is written, as that wrapper is what makes the tree
    // count.
    EXPECT_NE(sh(owns, {{"PATH", bin + ":/usr/bin:/bin"}}).exit_code(), 0) << p.id << ": no npm beside it";
  }
  // The wrapper runs the system npm with the prefix set to the parent of the wrapper's own folder,
  // so npm started from this tree acts on this tree wherever the scratch folder lies.
  make_executable(bin + "/npm", "#!/bin/sh\nexec /usr/bin/npm --prefix \"$(dirname \"$0\")/..\" \"$@\"\n");

  // Another program of the same name first on the search path is not this channel's.
  make_executable(dir / "other/codex", "#!/bin/sh\n");
  EXPECT_NE(
      sh(std::string(channels(agent_row("codex"), "npm")[0]->owns), {{"PATH", dir / "other:" + bin + ":/usr/bin:/bin"}})
          .exit_code(),
      0);
  // With the private prefix off the search path, the installed program can't be found, and the
  // test must refuse then too.
  EXPECT_NE(sh(std::string(channels(agent_row("codex"), "npm")[0]->owns), {{"PATH", "/usr/bin:/bin"}}).exit_code(), 0);

  for (const Pkg& p : pkgs) {
    const Installer& npm = *channels(agent_row(p.id), "npm")[0];
    Finished owned = sh(std::string(npm.owns), {{"PATH", bin + ":/usr/bin:/bin"}});
    EXPECT_EQ(owned.exit_code(), 0) << p.id << ": " << owned.err;
    // The system npm comes first on this search path; the removal must still use the tree's own npm.
    auto env = npm_env;
    // npm_env is copied for each package, so the changed PATH stays local to this removal.
    env["PATH"] = "/usr/bin:/bin:" + bin;
    Finished removed = sh(std::string(npm.uninstall), env);
    EXPECT_EQ(removed.exit_code(), 0) << p.id << ": " << removed.err;
    EXPECT_FALSE(fs::exists(dir / ("prefix/lib/node_modules/" + p.pkg))) << p.id;
    // symlink_status looks at the link itself. Plain exists() follows it, so a link left behind
    // after its package was deleted would pass as removed.
    EXPECT_FALSE(fs::exists(fs::symlink_status(bin + "/" + p.cmd))) << p.id;
  }
}

// The stand-in curl writes a complete script to the -o file; in "cut" mode it then fails as curl does when a
// transfer breaks off. It records its arguments and the file it wrote.
constexpr const char* fake_curl = R"SH(#!/bin/sh
printf '%s\n' "$@" > "$HOME/curl.args"
out=""; prev=""
for a in "$@"; do [ "$prev" = "-o" ] && out="$a"; prev="$a"; done
printf '%s' "$out" > "$HOME/curl.out"
printf 'echo "ran $0 ${BASH_VERSION:+bash} CONFIGURE=${CONFIGURE-unset}" > "$HOME/ran"\n' > "$out"
[ "$FAKE_CURL" = cut ] && exit 18
exit 0
)SH";

TEST(Installers, CurlChannelsRunOnlyACompleteHttpsDownload) {
  // bash tells whether the download must be run by bash, and configure is the value of CONFIGURE
  // it must see, with unset standing for a variable that is absent.
  struct Script {
    const char* id;
    std::string text;
    bool bash;
    const char* configure;
  };
  std::vector<Script> scripts;
  for (const HarnessDef* d : adapters::agents::table())
    for (const Installer* i : channels(*d, "curl")) {
      bool goose = d->id == "goose";
      // The id is kept as a C string, so the row's id must be zero-terminated and outlive the
      // list.
      scripts.push_back({d->id.data(), std::string(i->install), d->id != "codex", goose ? "false" : "unset"});
      // This row's removal downloads a script as well, so it is held to the same rules as an
      // install.
      if (d->id == "qwen-code") scripts.push_back({"qwen-code uninstall", std::string(i->uninstall), true, "unset"});
    }
  // Eight curl channels plus the one removal. A new curl channel changes the count and makes its
  // author fill in the expectations above.
  ASSERT_EQ(scripts.size(), 9u);

  for (const Script& s : scripts) {
    for (bool cut : {false, true}) {
      ScratchDir dir;
      make_executable(dir / "bin/curl", fake_curl);
      fs::create_directories(dir / "tmp");
      std::map<std::string, std::string> env{
          {"HOME", dir.path()}, {"PATH", dir / "bin:/usr/bin:/bin"}, {"TMPDIR", dir / "tmp"}};
      if (cut) env["FAKE_CURL"] = "cut";
      Finished f = sh(s.text, env);
      std::string label = std::string(s.id) + (cut ? " (cut off)" : "");
      // Arguments are logged one per line. The added line feed lets the patterns below match a
      // whole argument even when it is the first one.
      std::string args = "\n" + read_file(dir / "curl.args");
      std::string file = read_file(dir / "curl.out");
      // The leading = tells curl to allow only that protocol, and --proto-redir applies the same
      // limit to redirects, so an https address can't lead to a plain http download.
      EXPECT_NE(args.find("\n--proto\n=https\n--proto-redir\n=https\n"), std::string::npos) << label << args;
      EXPECT_NE(args.find("\nhttps://"), std::string::npos) << label << args;
      EXPECT_TRUE(file.starts_with(dir / "tmp/")) << label << file;
      EXPECT_TRUE(fs::is_empty(dir / "tmp")) << label << ": the download is removed";
      if (cut) {
        EXPECT_NE(f.exit_code(), 0) << label;
        EXPECT_FALSE(fs::exists(dir / "ran")) << label << ": a broken download must never run";
      } else {
        EXPECT_EQ(f.exit_code(), 0) << label << f.err;
        // $0 must be the downloaded file, which proves that it was run from disk and not piped
        // into a shell. Without bash the ${BASH_VERSION:+bash} part is empty and leaves two spaces
        // before CONFIGURE, hence the lone " " here.
        EXPECT_EQ(read_file(dir / "ran"), "ran " + file + (s.bash ? " bash" : " ") + " CONFIGURE=" + s.configure + "\n")
            << label;
      }
    }
  }
  // Cursor's switches come after the address.
  EXPECT_NE(std::string(channels(agent_row("cursor-agent"), "curl")[0]->install)
                .find("curl https://cursor.com/install -fsS "),
            std::string::npos);
}

// The channels that install into the home folder: ownership by what their installer leaves there, and their
// removal of it.
TEST(Installers, HomeChannelsOwnAndRemoveTheirFiles) {
  // Each case lays out files in a fake home, asks the ownership test about them and, where gone is
  // filled, runs the removal. kept lists neighbours and parent folders that the removal must leave
  // alone.
  struct Case {
    const char* id;
    std::vector<std::pair<std::string, std::string>> files;  // path -> content, or "->target" for a link
    bool owned;
    std::vector<std::string> gone;  // after the removal (owned cases only)
    std::vector<std::string> kept;
  };
  // The refused cases differ from the accepted ones in one telling detail: a plain file where a
  // link into the versioned folder belongs, a link that leads elsewhere, a link where a plain file
  // belongs, or a manifest that names another package.
  const Case cases[] = {
      {"codex",
       {{".codex/packages/standalone/1.0/codex", "x"},
        {".local/bin/codex", "->{HOME}/.codex/packages/standalone/1.0/codex"},
        {".local/bin/codex-code-mode-host", "x"}},
       true,
       {".local/bin/codex", ".local/bin/codex-code-mode-host", ".codex/packages/standalone"},
       {".codex"}},
      {"codex", {{".local/bin/codex", "x"}}, false, {}, {}},
      {"claude",
       {{".local/share/claude/versions/2.0.1", "x"},
        {".local/bin/claude", "->{HOME}/.local/share/claude/versions/2.0.1"}},
       true,
       {".local/bin/claude", ".local/share/claude"},
       {".local/share"}},
      {"claude", {{".local/bin/claude", "->/usr/lib/node_modules/x"}}, false, {}, {}},
      {"opencode", {{".opencode/bin/opencode", "x"}}, true, {".opencode/bin/opencode"}, {".opencode/bin"}},
      {"opencode", {{".opencode/bin/real", "x"}, {".opencode/bin/opencode", "->real"}}, false, {}, {}},
      {"github-copilot", {{".local/bin/copilot", "x"}}, true, {".local/bin/copilot"}, {}},
      {"cursor-agent",
       {{".local/share/cursor-agent/versions/1/cursor-agent", "x"},
        {".local/bin/cursor-agent", "->{HOME}/.local/share/cursor-agent/versions/1/cursor-agent"},
        {".local/bin/agent", "->{HOME}/.local/share/cursor-agent/versions/1/cursor-agent"}},
       true,
       {".local/bin/cursor-agent", ".local/bin/agent", ".local/share/cursor-agent"},
       {}},
      // An `agent` command of some other program stays.
      {"cursor-agent",
       {{".local/share/cursor-agent/versions/1/cursor-agent", "x"},
        {".local/bin/cursor-agent", "->{HOME}/.local/share/cursor-agent/versions/1/cursor-agent"},
        {".local/bin/agent", "->/opt/other/agent"}},
       true,
       {".local/bin/cursor-agent", ".local/share/cursor-agent"},
       {".local/bin/agent"}},
      {"goose", {{".local/bin/goose", "x"}}, true, {".local/bin/goose"}, {}},
      {"goose", {}, false, {}, {}},
      {"qwen-code", {{".local/lib/qwen-code/manifest.json", "{\"name\": \"@qwen-code/qwen-code\"}"}}, true, {}, {}},
      {"qwen-code", {{".local/lib/qwen-code/manifest.json", "{\"name\": \"@qwen-code/other\"}"}}, false, {}, {}},
      {"kimi-cli",
       {{".kimi-code/bin/kimi", "x"}, {".kimi-code/bin/kimi.bak", "x"}},
       true,
       {".kimi-code/bin/kimi", ".kimi-code/bin/kimi.bak"},
       {".kimi-code/bin"}},
  };
  for (const Case& k : cases) {
    ScratchDir dir;
    for (const auto& [rel, content] : k.files) {
      std::string path = dir / rel;
      fs::create_directories(fs::path(path).parent_path());
      if (content.starts_with("->")) {
        std::string target = content.substr(2);
        // {HOME} is six characters long and stands for the scratch folder, whose path isn't known
        // when the table is written. Other targets are used as they stand and need not exist,
        // since a link can be made to a missing path.
        if (target.starts_with("{HOME}")) target.replace(0, 6, dir.path());
        fs::create_symlink(target, path);
      } else {
        write_file(path, content);
      }
    }
    const Installer& curl = *channels(agent_row(k.id), "curl")[0];
    std::map<std::string, std::string> env{{"HOME", dir.path()}, {"PATH", "/usr/bin:/bin"}};
    std::string label = std::string(k.id) + (k.owned ? " owned" : " not owned");
    // Compared as a truth value, so any non-zero exit code counts as not owned.
    EXPECT_EQ(sh(std::string(curl.owns), env).exit_code() == 0, k.owned) << label;
    // A removal is run only after ownership is expected, as it would be in use. The owned
    // qwen-code case has no gone list because its removal downloads a script, which the curl test
    // covers.
    if (!k.owned || k.gone.empty()) continue;
    Finished f = sh(std::string(curl.uninstall), env);
    EXPECT_EQ(f.exit_code(), 0) << label << f.err;
    for (const auto& g : k.gone) EXPECT_FALSE(fs::exists(fs::symlink_status(dir / g))) << label << ": " << g;
    // The kept link to /opt/other/agent may have no target; looking at the link itself still finds
    // it.
    for (const auto& g : k.kept) EXPECT_TRUE(fs::exists(fs::symlink_status(dir / g))) << label << ": " << g;
  }
}

TEST(Installers, MinimumVersionRules) {
  // Joins prefix and minimum into one string, so a single comparison checks the values, their
  // number and their order. An empty prefix shows as [].
  auto rules = [](std::string_view id) {
    std::vector<std::string> out;
    for (const auto& r : agent_row(id).min_versions)
      out.push_back("[" + std::string(r.prefix) + "]" + std::string(r.min));
    return out;
  };
  EXPECT_EQ(rules("kimi-cli"), (std::vector<std::string>{"[kimi, version ]0.63", "[]0.9.0"}));
  EXPECT_TRUE(agent_row("kimi-cli").min_versions[0].reason->starts_with("the legacy Python kimi-cli"));
  EXPECT_EQ(rules("cursor-agent"), std::vector<std::string>{"[]2025.11.06"});
  for (const char* id : {"codex", "claude", "opencode", "claude-code-acp"}) EXPECT_TRUE(rules(id).empty()) << id;
}

}  // namespace
}  // namespace qz::testing
