#pragma once
// Scripted stand-ins for `gh` and `glab` on PATH, for the answers the real tools cannot be made to give
// against a local forge (a sign-in phrase, a hang, a merge request, a pull request of a github.com remote).
// Each run logs its words (the count on a line, then each as "{bytes}:{word}", so any byte may be in one) and
// answers from the files the test wrote under answers/: `{tool} {a1} {a2}` picks `{tool}_{a1}_{a2}.out`,
// `.err` and `.code` (absent: empty output, status 0); `.hang` makes it wait on a helper that only a kill
// ends. PATH holds only the stand-ins and the few programs they and git need, so a removed stand-in is a
// tool that is not installed even where the real one is.

#include <filesystem>
#include <string>
#include <vector>

#include "common/temp_dir.hpp"
#include "daemon/github/issues.hpp"
#include "daemon/github/pulls.hpp"
#include "daemon/github/sign_in.hpp"
#include "support/rt_fixture.hpp"
#include "sys/clone.hpp"

namespace qz::github::testing {

namespace fs = std::filesystem;
using qz::testing::read_file;
using qz::testing::write_file;

// PATH is set before the runtime's threads exist (a base constructed first), and put back after.
class StandInPath {
 protected:
  StandInPath() : bin(tmp.path() / "bin"), answers(tmp.path() / "answers") {
    fs::create_directories(bin);
    fs::create_directories(answers);
    const std::string script =
        "#!/bin/sh\n"
        "export LC_ALL=C\n"
        "tool=$(basename \"$0\")\n"
        // One write per run, as runs may be at once: the record is made first (the x keeps its last
        // line feeds from the command substitution).
        "rec=$(printf '%d\\n%d:%s' $(($# + 1)) ${#tool} \"$tool\"; for a in \"$@\"; do printf '%d:%s' ${#a} \"$a\"; "
        "done; printf x)\n"
        "printf '%s' \"${rec%x}\" >> '" +
        (tmp.path() / "calls").native() +
        "'\n"
        "env | grep -E '^(GH_|GLAB_|NO_|GIT_TERMINAL)' | sort > '" +
        (tmp.path() / "env").native() +
        "'\n"
        "f='" +
        answers.native() +
        "'/\"${tool}_$1_$2\"\n"
        "if [ -e \"$f.hang\" ]; then sleep 1000 & wait; fi\n"
        "[ -e \"$f.out\" ] && cat \"$f.out\"\n"
        "[ -e \"$f.err\" ] && cat \"$f.err\" >&2\n"
        "[ -e \"$f.code\" ] && exit $(cat \"$f.code\")\n"
        "exit 0\n";
    for (const char* tool : {"gh", "glab"}) {
      write_file(bin / tool, script);
      fs::permissions(bin / tool, fs::perms(0755));
    }
    // git's path is looked up once for the process: before PATH changes.
    (void)sys::git_program();
    const fs::path system = tmp.path() / "system";
    fs::create_directories(system);
    for (const char* program : {"sh", "env", "grep", "sort", "cat", "basename", "sleep", "git", "setsid"})
      for (const char* dir : {"/usr/bin", "/bin"})
        if (fs::exists(fs::path(dir) / program) && !fs::exists(system / program)) {
          fs::create_symlink(fs::path(dir) / program, system / program);
          break;
        }
    old_path_ = std::getenv("PATH") ? std::getenv("PATH") : "";
    ::setenv("PATH", (bin.native() + ":" + system.native()).c_str(), 1);
    forget_login();
    forget_lists();
    forget_prs();
  }
  ~StandInPath() {
    ::setenv("PATH", old_path_.c_str(), 1);
    forget_login();
    forget_lists();
    forget_prs();
    cache_clock() = [] { return std::chrono::steady_clock::now(); };
  }

  // What `{tool} {a1} {a2}` answers.
  void answer(const std::string& call, const std::string& out, const std::string& err = "", int code = 0) {
    write_file(answers / (call + ".out"), out);
    write_file(answers / (call + ".err"), err);
    write_file(answers / (call + ".code"), std::to_string(code));
  }
  void hang(const std::string& call) { write_file(answers / (call + ".hang"), ""); }
  void remove_tool(const std::string& tool) { fs::remove(bin / tool); }

  // Every run so far, each as its words (the tool first).
  std::vector<std::vector<std::string>> calls() const {
    std::vector<std::vector<std::string>> out;
    const std::string all = fs::exists(tmp.path() / "calls") ? read_file(tmp.path() / "calls") : "";
    std::size_t at = 0;
    while (at < all.size()) {
      auto nl = all.find('\n', at);
      std::size_t count = std::stoul(all.substr(at, nl - at));
      at = nl + 1;
      std::vector<std::string> words;
      for (std::size_t i = 0; i < count; ++i) {
        auto colon = all.find(':', at);
        std::size_t len = std::stoul(all.substr(at, colon - at));
        words.push_back(all.substr(colon + 1, len));
        at = colon + 1 + len;
      }
      out.push_back(std::move(words));
    }
    return out;
  }
  std::size_t calls_of(const std::string& tool, const std::string& a1, const std::string& a2) const {
    std::size_t n = 0;
    for (const auto& c : calls())
      if (c.size() >= 3 && c[0] == tool && c[1] == a1 && c[2] == a2) ++n;
    return n;
  }

  // The caches' clock, moved by hand.
  static std::chrono::steady_clock::time_point& now() {
    static std::chrono::steady_clock::time_point t{std::chrono::hours(1000)};
    return t;
  }
  void hand_clock() {
    now() = std::chrono::steady_clock::time_point{std::chrono::hours(1000)};
    cache_clock() = [] { return now(); };
  }

  qz::testing::TempDir tmp;
  fs::path bin, answers;

 private:
  std::string old_path_;
};

class StandIn : public StandInPath, public rt::testing::RtTest {};

inline const std::string kSignedIn = R"({"login":"octo","id":1})";

}  // namespace qz::github::testing
