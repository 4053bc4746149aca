// What a person sees from the command line: the built `qz` run with each argument list, its standard output,
// standard error and exit status.

#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cstdlib>
#include <sstream>

#include "common/temp_dir.hpp"
#include "daemon/version/version.hpp"
#include "daemon/run_qz.hpp"

namespace qz {
namespace {

using testing::run_qz;

std::string joined(const std::vector<std::string>& args) {
  std::string out = "qz";
  for (const auto& a : args) out += " " + a;
  return out;
}

std::string usage_error(const std::string& message, const std::string& usage, const std::string& tip = "") {
  return "error: " + message + "\n\n" + (tip.empty() ? "" : "  tip: " + tip + "\n\n") + usage +
         "\n\nFor more information, try '--help'.\n";
}

// Exact standard error of every command-line error: the failure as a person would say it, a tip when a
// word looks like a typo, the usage of the command concerned. Nothing goes to standard output.
TEST(CommandLineMessages, UsageErrors) {
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  const std::string top = "Usage: qz [OPTIONS] <COMMAND>";
  const std::string serve = "Usage: qz serve [OPTIONS]";
  const Case cases[] = {
      {{"serve", "--data-dir", "a", "--data-dir", "b"}, usage_error("--data-dir given twice", serve)},
      {{"serve", "--p2p", "--no-net", "--p2p", "--p2p"}, usage_error("--p2p given 3 times", serve)},
      {{"serv"}, usage_error("unrecognized subcommand 'serv'", top, "a similar subcommand exists: 'serve'")},
      {{"slef-update"},
       usage_error("unrecognized subcommand 'slef-update'", top, "a similar subcommand exists: 'self-update'")},
      {{"tok"}, usage_error("unrecognized subcommand 'tok'", top, "a similar subcommand exists: 'token'")},
      {{"frobnicate"}, usage_error("unrecognized subcommand 'frobnicate'", top)},
      {{"help", "tokne"}, usage_error("unrecognized subcommand 'tokne'", top, "a similar subcommand exists: 'token'")},
      {{"help", "help"}, usage_error("unrecognized subcommand 'help'", top)},
      {{"service", "instal"},
       usage_error("unrecognized subcommand 'instal'", "Usage: qz service [OPTIONS] <COMMAND>",
                   "a similar subcommand exists: 'install'")},
      {{"service", "help"},
       usage_error("name the action whose help to print", "Usage: qz service help [OPTIONS] [COMMAND]...")},
      {{"serve", "--no-nett"},
       usage_error("unexpected argument '--no-nett'", serve, "a similar option exists: '--no-net'")},
      {{"serve", "--version"}, usage_error("unexpected argument '--version'", serve)},
      {{"login", "laptop"}, usage_error("unexpected argument 'laptop'", "Usage: qz login [OPTIONS]")},
      {{"login", "--label"}, usage_error("--label <LABEL> needs a value", "Usage: qz login [OPTIONS]")},
      {{"token", "--yes"}, usage_error("--yes can only be used with --rotate", "Usage: qz token [OPTIONS]")},
      {{"p2p", "--enable", "--disable"},
       usage_error("--enable cannot be used with --disable", "Usage: qz p2p [OPTIONS]")},
      {{"p2p", "--disable", "--relay-url", "x"},
       usage_error("--relay-url cannot be used with --disable", "Usage: qz p2p [OPTIONS]")},
      {{"self-update", "--check", "--version", "1.2.3"},
       usage_error("--check cannot be used with --version", "Usage: qz self-update [OPTIONS]")},
      {{"ssh-proxy", "m-1"},
       usage_error("--socket <SOCKET> is required", "Usage: qz ssh-proxy [OPTIONS] --socket <SOCKET> <HOST_ID>")},
      {{"ssh-proxy", "--socket", "/tmp/s"},
       usage_error("<HOST_ID> is required", "Usage: qz ssh-proxy [OPTIONS] --socket <SOCKET> <HOST_ID>")},
      {{"serve", "--data-dir", ""},
       usage_error("--data-dir: an empty value names no folder; leave the option out for the default", serve)},
      {{"token", "--data-dir="}, usage_error("--data-dir <DATA_DIR> needs a value", "Usage: qz token [OPTIONS]")},
  };
  for (const auto& c : cases) {
    auto ran = run_qz(c.args);
    EXPECT_EQ(ran.status, 2) << joined(c.args);
    EXPECT_EQ(ran.err, c.err) << joined(c.args);
    EXPECT_EQ(ran.out, "") << joined(c.args);
  }
}

// Help goes to standard output with status 0 when asked for, to standard error with status 2 when a command
// was left out; each page opens its usage line with the whole command.
TEST(CommandLineMessages, HelpPages) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::vector<std::string> has;  // in standard output for status 0, else in standard error
  };
  const Case cases[] = {
      {{"help"},
       0,
       {"Quillory gateway daemon\n\nUsage: qz [OPTIONS] <COMMAND>\n", "\nCommands:\n  serve ",
        "  -V, --version  Print version\n"}},
      {{"--help"}, 0, {"Usage: qz [OPTIONS] <COMMAND>\n"}},
      {{}, 2, {"Usage: qz [OPTIONS] <COMMAND>\n"}},
      {{"help", "serve"}, 0, {"Usage: qz serve [OPTIONS]\n", "  --data-dir <DATA_DIR>", "  -h, --help "}},
      {{"serve", "--help"}, 0, {"Usage: qz serve [OPTIONS]\n", "  --no-terminal "}},
      {{"ssh-proxy", "--help"},
       0,
       {"Usage: qz ssh-proxy [OPTIONS] --socket <SOCKET> <HOST_ID>\n",
        "\nArguments:\n  <HOST_ID>  The machine, as the app names it\n"}},
      {{"help", "service"}, 0, {"Usage: qz service [OPTIONS] <COMMAND>\n", "  install "}},
      {{"service", "help", "install"}, 0, {"Usage: qz service install [OPTIONS]\n"}},
      {{"service", "install", "--help"}, 0, {"Usage: qz service install [OPTIONS]\n"}},
      {{"service"}, 2, {"Usage: qz service [OPTIONS] <COMMAND>\n"}},
      {{"p2p", "--help"}, 0, {"Usage: qz p2p [OPTIONS]\n", "  --enable "}},
      {{"help", "pipe"}, 0, {"Usage: qz pipe [OPTIONS]\n"}},
  };
  for (const auto& c : cases) {
    auto ran = run_qz(c.args);
    EXPECT_EQ(ran.status, c.status) << joined(c.args);
    const std::string& shown = c.status == 0 ? ran.out : ran.err;
    EXPECT_EQ(c.status == 0 ? ran.err : ran.out, "") << joined(c.args);
    for (const auto& want : c.has) EXPECT_NE(shown.find(want), std::string::npos) << joined(c.args) << "\n" << shown;
    EXPECT_EQ(shown.find("REQUIRED"), std::string::npos) << shown;
  }
  EXPECT_EQ(run_qz({"help"}).out, run_qz({"--help"}).out);
  EXPECT_EQ(run_qz({"help", "serve"}).out, run_qz({"serve", "--help"}).out);
}

// Code points per line, the one wide-looking character in the texts (an em dash) counting as one column.
std::size_t widest_line(const std::string& text) {
  std::size_t widest = 0, col = 0;
  for (char c : text) {
    if (c == '\n') {
      widest = std::max(widest, col);
      col = 0;
    } else if ((c & 0xC0) != 0x80 && c != '\r') {
      ++col;
    }
  }
  return std::max(widest, col);
}

// `qz` run with its standard output on a terminal `cols` columns wide; what it printed.
std::string run_on_terminal(const std::vector<std::string>& args, unsigned short cols) {
  int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0) return {};
  winsize ws{};
  ws.ws_row = 24;
  ws.ws_col = cols;
  ::ioctl(master, TIOCSWINSZ, &ws);
  std::string slave_name = ::ptsname(master);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, slave_name.c_str(), O_RDWR | O_NOCTTY, 0);
  std::vector<std::string> argv_s{QZ_EXECUTABLE};
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& s : argv_s) argv.push_back(s.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, QZ_EXECUTABLE, &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  std::string out;
  if (rc == 0) {
    // The terminal reports its end (EIO) once the child, its only other user, has exited.
    for (;;) {
      pollfd p{master, POLLIN, 0};
      if (::poll(&p, 1, 20000) <= 0) break;
      char buf[4096];
      ssize_t n = ::read(master, buf, sizeof buf);
      if (n <= 0) break;
      out.append(buf, static_cast<std::size_t>(n));
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
  }
  ::close(master);
  return out;
}

// Help is wrapped at the terminal's width, and at 80 columns when standard output is not a terminal.
TEST(CommandLineMessages, HelpWrapsToTheWidthItIsShownAt) {
  const std::vector<std::vector<std::string>> pages = {{"help"},          {"serve", "--help"}, {"token", "--help"},
                                                       {"p2p", "--help"}, {"mcp", "--help"},   {"ssh-proxy", "--help"}};
  for (const auto& args : pages) {
    auto piped = run_qz(args).out;
    EXPECT_LE(widest_line(piped), 80u) << joined(args) << "\n" << piped;
    EXPECT_GT(widest_line(piped), 60u) << joined(args) << "\n" << piped;  // the width is used, not squeezed
    auto narrow = run_on_terminal(args, 60);
    ASSERT_NE(narrow.find("Usage: qz"), std::string::npos) << joined(args) << "\n" << narrow;
    EXPECT_LE(widest_line(narrow), 60u) << joined(args) << "\n" << narrow;
    auto wide = run_on_terminal(args, 200);
    EXPECT_GT(widest_line(wide), 80u) << joined(args) << "\n" << wide;
  }
}

// An empty data dir name is refused by every command that works on a data dir, before anything is made.
TEST(CommandLineMessages, EmptyDataDirFromTheEnvironmentIsRefused) {
  testing::TempDir cwd;
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"serve"}, "qz serve: fatal error: "},
      {{"token"}, "qz token: error: "},
      {{"token", "--rotate", "--yes"}, "qz token: rotate failed: "},
      {{"pipe"}, "qz pipe: "},
      {{"p2p"}, "qz p2p: error: "},
      {{"login"}, "qz login: "},
  };
  for (const auto& [args, prefix] : cases) {
    testing::RunSpec spec{args, {{"QZ_DATA_DIR", ""}}, std::nullopt};
    spec.program = "/bin/sh";
    spec.args = {"-c", "cd \"$0\" && exec \"$@\"", cwd.path().string(), QZ_EXECUTABLE};
    spec.args.insert(spec.args.end(), args.begin(), args.end());
    auto ran = testing::run_program(spec);
    EXPECT_EQ(ran.status, 1) << joined(args);
    EXPECT_EQ(ran.err, prefix + "QZ_DATA_DIR is set but empty: name a folder, or unset it\n") << joined(args);
    EXPECT_EQ(ran.out, "") << joined(args);
    EXPECT_TRUE(std::filesystem::is_empty(cwd.path())) << joined(args);
  }
}

}  // namespace
}  // namespace qz
