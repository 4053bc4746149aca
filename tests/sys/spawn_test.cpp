/*
 * Checks spawn() by what real children report about themselves, mostly through short shell or grep
 * commands. A test fills in a Spawn, starts it, reads the output to its end and then reaps the
 * child; reaping first could hang on a child blocked on a full pipe. Children that must stay alive
 * while they are inspected wait on their input, which the test then closes or answers. Signal
 * dispositions and the daemon mark belong to the whole process, so the tests that change them put
 * them back.
 */
#include "sys/spawn.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "common/proc_helpers.hpp"
#include "common/temp_dir.hpp"
#include "sys/marked_processes.hpp"
#include "sys/pty.hpp"

namespace qz::sys {
namespace {

// End of file arrives once the last copy of the pipe's write end is closed, so this also waits for
// any grandchild that holds it. An interrupted read is retried; another error ends the loop and
// returns what came so far.
std::string read_all(Fd& fd) {
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return out;
    out.append(buf, static_cast<std::size_t>(n));
  }
}

// Returns the raw wait status, not an exit code; 0 means a normal exit with code 0.
int reap(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
  return status;
}

Spawn shell(std::string script) {
  Spawn s;
  s.program = "sh";
  s.args = {"-c", std::move(script)};
  return s;
}

// What a child's stdout said once it ended.
std::string output_of(Spawn s) {
  s.out = Stdio::pipe();
  auto c = spawn(s);
  // A failed start comes back as text too, so callers can check for the "failed: " prefix in place
  // of output.
  if (!c) return "failed: " + c.error().to_string();
  std::string out = read_all(c->out);
  reap(c->pid);
  return out;
}

// The fields after the command of /proc/<pid>/stat: state ppid pgrp session.
std::pair<long, long> group_and_session(pid_t pid) {
  const std::string stat = testing::proc_file("/proc/" + std::to_string(pid) + "/stat");
  // The command name sits in parentheses and may itself hold spaces or ")", so parsing starts
  // after the last one. "42 (a) b) S 1 42 42" gives state S, parent 1, group 42 and session 42. An
  // empty text leaves both results 0.
  std::istringstream fields(stat.substr(stat.rfind(')') + 1));
  char state;
  long ppid = 0, pgrp = 0, session = 0;
  fields >> state >> ppid >> pgrp >> session;
  return {pgrp, session};
}

TEST(Spawn, EachStreamIsWhatWasAsked) {
  testing::TempDir dir;
  // Input and both outputs on pipes, kept apart.
  {
    Spawn s = shell("cat; echo out; echo err >&2");
    s.in = s.out = s.err = Stdio::pipe();
    auto c = spawn(s);
    ASSERT_TRUE(c.ok()) << c.error().to_string();
    ASSERT_TRUE(write_all(c->in.get(), "typed\n").ok());
    // `cat` runs until its input ends. Without this close the child would wait for input while we
    // wait for its output.
    c->in.reset();
    // Reading one pipe to its end before the other works because the child writes so little; a
    // full error pipe would block it and keep this one open.
    EXPECT_EQ(read_all(c->out), "typed\nout\n");
    EXPECT_EQ(read_all(c->err), "err\n");
    EXPECT_EQ(reap(c->pid), 0);
  }
  // The null device reads empty and takes what is written; a descriptor of ours is the child's stream.
  {
    Fd log(::open((dir / "log").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
    Spawn s = shell("cat; echo to-log; echo to-null >&2");
    s.out = Stdio::from(log.get());
    auto c = spawn(s);
    ASSERT_TRUE(c.ok()) << c.error().to_string();
    // Neither stream is a pipe, so there is no end of ours to hand back.
    EXPECT_FALSE(c->in.valid());
    EXPECT_FALSE(c->out.valid());
    EXPECT_EQ(reap(c->pid), 0);
    std::ifstream in(dir / "log");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "to-log\n");
  }
}

// A descriptor that was opened without close-on-exec (as a library might) still never reaches a child.
TEST(Spawn, AChildSeesOnlyItsStandardStreams) {
  const int leaked = ::open("/dev/null", O_RDONLY);
  // A number below 3 would be one of the child's standard streams, which are present anyway, and
  // the check would mean nothing.
  ASSERT_GE(leaked, 3);
  const std::string fd = std::to_string(leaked);
  // `$$` is the shell's own pid, so it looks through its own descriptors.
  EXPECT_EQ(output_of(shell("[ -e /proc/$$/fd/" + fd + " ] && echo seen || echo gone")), "gone\n");
  ::close(leaked);
}

TEST(Spawn, GroupAndSessionAsAsked) {
  const long our_group = ::getpgrp(), our_session = ::getsid(0);
  struct Case {
    Group group;
    bool leads_group, leads_session;
  } cases[] = {{Group::inherit, false, false}, {Group::own, true, false}, {Group::session, true, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.group));
    // `read line` keeps the child alive until its input is closed, so its /proc entry can be read
    // without racing with its exit.
    Spawn s = shell("read line");
    s.in = Stdio::pipe();
    s.group = c.group;
    auto child = spawn(s);
    ASSERT_TRUE(child.ok()) << child.error().to_string();
    // Read once, without polling: group and session must be in place when spawn() returns.
    auto [pgrp, session] = group_and_session(child->pid);
    EXPECT_EQ(pgrp, c.leads_group ? child->pid : our_group);
    EXPECT_EQ(session, c.leads_session ? child->pid : our_session);
    child->in.reset();
    reap(child->pid);
  }
}

TEST(Spawn, SignalsStartAtTheirDefaults) {
  struct sigaction ignore {
  }, old_pipe{}, old_usr1{};
  // Ignored signals and the blocked mask both survive exec, so a child inherits them unless the
  // spawn resets them. The old dispositions are saved because they apply to the whole test
  // process.
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGPIPE, &ignore, &old_pipe);
  ::sigaction(SIGUSR1, &ignore, &old_usr1);
  std::string plain, login;
  // The mask is a thread's own: this one blocks SIGUSR2 for the spawns.
  std::thread([&] {
    sigset_t usr2;
    sigemptyset(&usr2);
    sigaddset(&usr2, SIGUSR2);
    pthread_sigmask(SIG_BLOCK, &usr2, nullptr);
    // grep itself reads its state (a shell may change its own mask).
    Spawn s;
    s.program = "grep";
    s.args = {"-E", "^Sig(Ign|Blk)", "/proc/self/status"};
    plain = output_of(s);
    s.default_signals = true;
    login = output_of(s);
  }).join();
  ::sigaction(SIGPIPE, &old_pipe, nullptr);
  ::sigaction(SIGUSR1, &old_usr1, nullptr);

  // Parses the hex digits after "SigIgn:" or "SigBlk:". A missing field gives all ones, so a check
  // for a clear bit fails instead of passing on no output.
  auto mask = [](const std::string& text, const std::string& field) {
    auto at = text.find(field + ":");
    return at == std::string::npos ? ~0ull : std::stoull(text.substr(at + field.size() + 1), nullptr, 16);
  };
  // Signal n is bit n-1: SIGPIPE, 13, is bit 12, or 0x1000.
  auto bit = [](int sig) { return 1ull << (sig - 1); };
  // SIGPIPE is always back at its default; the rest stays as the daemon had it unless asked.
  EXPECT_EQ(mask(plain, "SigIgn") & bit(SIGPIPE), 0u) << plain;
  EXPECT_NE(mask(plain, "SigIgn") & bit(SIGUSR1), 0u) << plain;
  // The child took its mask from the thread that spawned it, not from the main thread.
  EXPECT_NE(mask(plain, "SigBlk") & bit(SIGUSR2), 0u) << plain;
  EXPECT_EQ(mask(login, "SigIgn") & (bit(SIGPIPE) | bit(SIGUSR1)), 0u) << login;
  EXPECT_EQ(mask(login, "SigBlk"), 0u) << login;
}

TEST(Spawn, AFailedStartSaysWhatFailed) {
  testing::TempDir dir;
  struct Case {
    const char* name;
    Spawn spec;
  };
  Spawn missing;
  missing.program = "qz-spawn-test-no-such-program";
  missing.start_error = "spawning the test program";
  // The program exists here, so ENOENT can only come from the working folder.
  Spawn gone_folder = shell("true");
  gone_folder.cwd = dir / "gone";
  gone_folder.start_error = "spawning the test program";
  for (const auto& [name, spec] : {Case{"program", missing}, Case{"folder", gone_folder}}) {
    SCOPED_TRACE(name);
    auto c = spawn(spec);
    ASSERT_FALSE(c.ok());
    EXPECT_EQ(c.error().os_error(), ENOENT);
    // Both cases give the same text, the caller's start_error followed by the system's reason; the
    // trace above tells them apart.
    EXPECT_EQ(c.error().message(), std::string("spawning the test program: ") + std::strerror(ENOENT));
  }
}

TEST(Spawn, FolderEnvironmentAndMark) {
  testing::TempDir dir;
  const std::optional<std::string> before = daemon_mark();
  set_daemon_mark("/the/data/dir");
  Spawn s = shell("pwd; echo \"$QZ_SPAWN_T\" \"$QZ_DAEMON_DATA_DIR\"");
  s.cwd = dir.path();
  // The stale value shows that a mark replaces an entry already in the given environment, while an
  // unmarked spawn passes it through.
  s.env = std::vector<std::string>{"QZ_SPAWN_T=given", "QZ_DAEMON_DATA_DIR=stale", "PATH=/usr/bin:/bin"};
  const std::string unmarked = output_of(s);
  s.mark = true;
  const std::string marked = output_of(s);
  set_daemon_mark(before.value_or(""));
  // The temporary folder may be reached through a symlink, while `pwd` in the child can print the
  // resolved path.
  const std::string where = std::filesystem::canonical(dir.path()).native();
  EXPECT_EQ(unmarked, where + "\ngiven stale\n");
  EXPECT_EQ(marked, where + "\ngiven /the/data/dir\n");
}

// A program named without a slash is found along the child's own PATH only where that is asked.
TEST(Spawn, TheChildsPathIsSearchedWhenAsked) {
  testing::TempDir dir;
  const auto program = dir / "qz-spawn-only-here";
  std::ofstream(program) << "#!/bin/sh\necho found\n";
  std::filesystem::permissions(program, std::filesystem::perms::owner_all);
  Spawn s;
  s.program = "qz-spawn-only-here";
  s.env = std::vector<std::string>{"PATH=" + dir.path().native() + ":/usr/bin:/bin"};
  // The folder is on the child's PATH but not on ours, so the default search does not find the
  // program.
  EXPECT_EQ(output_of(s).rfind("failed: ", 0), 0u);
  s.search = Search::child;
  EXPECT_EQ(output_of(s), "found\n");
  s.search = Search::process;
  EXPECT_EQ(output_of(s).rfind("failed: ", 0), 0u);
}

TEST(Spawn, ATerminalIsTheChildsControllingTerminal) {
  auto pty = open_pty(24, 80);
  ASSERT_TRUE(pty.ok()) << pty.error().to_string();
  Spawn s = shell("tty; stty size; [ -t 2 ] && echo err-too; read line");
  s.in = s.out = s.err = Stdio::terminal();
  s.terminal = pty->terminal;
  // Only a session leader can take a controlling terminal, so the terminal needs a session of its
  // own.
  s.group = Group::session;
  auto c = spawn(s);
  ASSERT_TRUE(c.ok()) << c.error().to_string();
  std::string seen;
  // Terminal output may arrive in pieces, so they are gathered until the script's last line shows
  // up.
  ASSERT_TRUE(testing::eventually([&] {
    char buf[512];
    ssize_t n = ::read(pty->master.get(), buf, sizeof buf);
    if (n > 0) seen.append(buf, static_cast<std::size_t>(n));
    return seen.find("err-too") != std::string::npos;
  })) << seen;
  // The terminal turns each "\n" the child writes into "\r\n".
  EXPECT_NE(seen.find(pty->terminal + "\r\n24 80\r\n"), std::string::npos) << seen;
  EXPECT_EQ(::tcgetsid(pty->master.get()), c->pid);
  // Written to the master, this is typed input: it ends `read line`, whose success is the shell's
  // exit status.
  ASSERT_TRUE(write_all(pty->master.get(), "\n").ok());
  EXPECT_EQ(reap(c->pid), 0);
}

}  // namespace
}  // namespace qz::sys
