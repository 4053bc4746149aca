#pragma once
// Output of real programs on a real pseudo-terminal, recorded once per test program: `ls --color`, `less`
// paging a file on the alternate screen and leaving it (resized while it runs), an interactive bash with a
// coloured prompt that is resized twice, and vim when the machine has it.

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "common/temp_dir.hpp"
#include "daemon/pty/pty_recorder.hpp"

namespace qz::testing {

struct NamedRecording {
  std::string name;
  PtyRecording rec;
};

inline std::vector<std::string> recording_env(const TempDir& home) {
  const char* path = std::getenv("PATH");
  return {"TERM=xterm-256color",
          "LANG=C.UTF-8",
          "HOME=" + home.path().string(),
          std::string("PATH=") + (path != nullptr ? path : "/usr/bin:/bin"),
          "LESSHISTFILE=-",
          "INPUTRC=/dev/null",
          "HISTFILE=/dev/null"};
}

inline void fill_folder(const TempDir& dir) {
  std::ofstream(dir / "notes.txt") << "hello\n";
  std::ofstream(dir / "caf\xc3\xa9.md") << "#\n";
  std::ofstream(dir / "\xe4\xb8\x80\xe4\xba\x8c.txt") << "wide\n";
  std::ofstream(dir / "run.sh") << "#!/bin/sh\n";
  ::chmod((dir / "run.sh").c_str(), 0755);
  std::filesystem::create_directory(dir / "src");
  std::filesystem::create_symlink("notes.txt", dir / "link");
  std::ofstream pager(dir / "pager.txt");
  for (int i = 1; i <= 200; ++i) {
    char line[16];
    std::snprintf(line, sizeof line, "line %03d", i);
    pager << line;
    if (i % 7 == 0) pager << " " << std::string(150, static_cast<char>('a' + i % 26));  // wraps
    if (i % 11 == 0) pager << " \xe4\xb8\x80\xe4\xba\x8c \xc3\xa9t\xc3\xa9";
    pager << "\n";
  }
}

inline const std::vector<NamedRecording>& real_recordings() {
  static const std::vector<NamedRecording> recordings = [] {
    std::vector<NamedRecording> out;
    TempDir dir;
    fill_folder(dir);
    const std::vector<std::string> env = recording_env(dir);
    const std::string cwd = dir.path().string();

    out.push_back({"ls", record_pty({"/bin/sh", "-c", "ls --color=always; ls --color=always -l --time-style=+"}, env,
                                    cwd, 24, 80, {})});

    if (::access("/usr/bin/less", X_OK) == 0) {
      out.push_back({"less", record_pty({"/usr/bin/less", "pager.txt"}, env, cwd, 24, 80,
                                        {{"pager.txt", " "},
                                         {"line 041", "G"},
                                         {"(END)", "", 20, 90},
                                         // A repaint: less may take the size change only at its next key.
                                         {"", "\x0c"},
                                         {":\x1b[K", "q"}})});
    }

    std::vector<std::string> bash_env = env;
    bash_env.push_back("PS1=\\[\\e[1;32m\\]qz\\[\\e[0m\\]:\\[\\e[34m\\]\\W\\[\\e[0m\\]$ ");
    const std::string prompt = "\x1b[0m$ ";
    out.push_back({"bash", record_pty({"/bin/bash", "--norc", "--noprofile", "-i"}, bash_env, cwd, 24, 80,
                                      {{prompt, "ls --color=always\r"},
                                       {prompt, "", 18, 55},
                                       {"", "echo wrapped: " + std::string(120, 'w') + "\r"},
                                       {prompt, "seq 1 60\r"},
                                       {prompt, "", 28, 100},
                                       {"", "printf '\\e[1;31mred\\e[0m \\xe4\\xb8\\x80 done\\n'\r"},
                                       {prompt, "exit\r"}})});

    if (::access("/usr/bin/vim", X_OK) == 0) {
      out.push_back(
          {"vim", record_pty({"/usr/bin/vim", "-u", "NONE", "-i", "NONE", "-N", "pager.txt"}, env, cwd, 24, 80,
                             {{"line 010", ":set number\r"},
                              {"  1 ", "G"},
                              // vim draws the end of the file however it likes: no text to wait for.
                              {"", ":q\r"}})});
    }
    return out;
  }();
  return recordings;
}

}  // namespace qz::testing
