/*
 * Runs log events through the real pipeline and checks the finished lines: layout, escaping,
 * filtering, colour, the error hook, forwarded spdlog records and output under concurrency. Most
 * tests install a sink that collects lines in memory, log a few events and take the lines back.
 * Two tests redirect the process's standard output to a file instead, because the choice of colour
 * and the handling of failed writes depend on the real descriptor. Logging setup, environment and
 * descriptors are shared by the whole process, so each test has to put back what it changes.
 */
#include "support/log.hpp"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <spdlog/spdlog.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iomanip>
#include <mutex>
#include <optional>
#include <regex>
#include <sstream>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace {

namespace log = qz::log;
using log::Level;

// Collects the lines that the pipeline writes; what was installed before the first install comes back when
// it ends.
struct Capture {
  // Guards lines, since the sink can be called from several logging threads at once.
  std::mutex mu;
  std::vector<std::string> lines;
  // Declared last so that it is destroyed first: its callback uses the mutex and the vector above.
  std::optional<log::ScopedTestSink> sink;

  // Replaces the sink but keeps the lines collected so far, which the Colour test relies on. A
  // null filter stands for an unset one.
  void install(const char* filter, bool colour = false) {
    sink.reset();
    sink.emplace(
        filter,
        [this](std::string_view line) {
          std::lock_guard lk(mu);
          lines.emplace_back(line);
        },
        colour);
  }
  std::vector<std::string> take() {
    std::lock_guard lk(mu);
    // Leaves the vector empty, so each call gives only the lines since the call before.
    return std::exchange(lines, {});
  }
};

// A matching stamp is 27 characters long, from the year to the Z; the Colour test cuts lines at
// that number.
const std::string kTs = R"(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{6}Z)";

// Removes only sequences that end in m, the colour and style ones; another escape sequence would
// stay and make the comparison fail.
std::string strip_ansi(const std::string& s) { return std::regex_replace(s, std::regex("\x1b\\[[0-9;]*m"), ""); }

class Log : public ::testing::Test {
 protected:
  // The hooks in these tests refer to local variables of the test body, so none may stay set once
  // the test is over.
  void TearDown() override { log::set_error_hook(nullptr); }

  // Installs logging from the environment with standard output going to a fresh file, runs `body` and
  // answers the file's lines; the capture is back in place afterwards.
  // `journal`: JOURNAL_STREAM names the file standard output goes to, as systemd sets it for a service.
  std::vector<std::string> lines_on_stdout(const std::function<void()>& body, bool journal = false) {
    // The process id keeps test processes that run side by side out of each other's files.
    auto dir = std::filesystem::temp_directory_path() / ("qz_log_test_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    auto file = dir / "out.log";
    int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    EXPECT_GE(fd, 0);
    // Text still buffered in stdio belongs to the old output; without the flush it could end up in
    // the file and be counted as a log line.
    std::fflush(stdout);
    // The duplicate is the only way back to the original output once the descriptor is replaced.
    int saved = ::dup(STDOUT_FILENO);
    ::dup2(fd, STDOUT_FILENO);
    struct stat st {};
    ::fstat(fd, &st);
    // Device and inode number of the file, joined by a colon. With journal unset, a 1 is put at
    // the end, so 8:12 becomes 8:121 and the variable names some other file.
    const std::string stream = std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
    ::setenv("JOURNAL_STREAM", journal ? stream.c_str() : (stream + "1").c_str(), 1);
    // Through the capture first: its end puts back what the process had installed before this test (the
    // runtime tests' capture), not what install() puts in place.
    cap.install("info");
    // Has to come after the redirection and the setting of JOURNAL_STREAM, as both bear on the
    // choice of colour. The variable is removed right afterwards and does not reach later tests.
    log::install();
    ::unsetenv("JOURNAL_STREAM");
    body();
    ::dup2(saved, STDOUT_FILENO);
    ::close(saved);
    ::close(fd);
    std::vector<std::string> lines;
    {
      std::ifstream in(file);
      for (std::string l; std::getline(in, l);) lines.push_back(l);
    }
    std::filesystem::remove_all(dir);
    cap.install("info");  // leave standard output alone for the tests after this one
    return lines;
  }

  // Being a fixture member, it ends with each test, after TearDown has removed the hook.
  Capture cap;
};

TEST_F(Log, LineFormat) {
  cap.install("trace");
  std::string path = "/tmp/qz.sock";
  log::info("qz::server", "listening", {log::kv("path", path), log::kv("port", 7), log::kv("ok", true)});
  // With an empty message, the fields follow the colon directly, with no second blank.
  log::warn("qz::x", "", {log::kv("a", 1), log::kv("b", "two")});
  log::error("qz::x", "no fields");
  log::debug("qz::x", "d");
  log::trace("qz::x", "t");
  auto lines = cap.take();
  ASSERT_EQ(lines.size(), 5u);
  // Levels are padded on the left to five characters, so INFO and WARN have two blanks before them
  // and ERROR, DEBUG and TRACE one.
  EXPECT_TRUE(
      std::regex_match(lines[0], std::regex(kTs + " {2}INFO qz::server: listening path=/tmp/qz.sock port=7 ok=true")))
      << lines[0];
  EXPECT_TRUE(std::regex_match(lines[1], std::regex(kTs + "  WARN qz::x: a=1 b=two"))) << lines[1];
  EXPECT_TRUE(std::regex_match(lines[2], std::regex(kTs + " ERROR qz::x: no fields"))) << lines[2];
  EXPECT_TRUE(std::regex_match(lines[3], std::regex(kTs + " DEBUG qz::x: d"))) << lines[3];
  EXPECT_TRUE(std::regex_match(lines[4], std::regex(kTs + " TRACE qz::x: t"))) << lines[4];
}

TEST_F(Log, TimestampIsCurrentUtc) {
  cap.install("info");
  auto before = std::chrono::system_clock::now();
  log::info("qz", "tick");
  auto after = std::chrono::system_clock::now();
  auto lines = cap.take();
  ASSERT_EQ(lines.size(), 1u);
  std::tm tm{};
  // The first 19 characters are date and time to the second. Index 19 is the dot, and the six
  // digits from index 20 are the microseconds.
  std::istringstream in(lines[0].substr(0, 19));
  in >> std::get_time(&tm, "%Y-%m-%dT%H:%M:%S");
  ASSERT_FALSE(in.fail()) << lines[0];
  long long micros = std::stoll(lines[0].substr(20, 6));
  // timegm reads the fields as UTC, so a stamp written in local time would miss the window on a
  // machine in another zone.
  auto stamp = std::chrono::system_clock::from_time_t(timegm(&tm)) + std::chrono::microseconds(micros);
  // The stamp is cut to microseconds. An uncut start time could lie a fraction of a microsecond
  // later than the stamp and fail a correct line; the upper bound has no such problem, since
  // cutting only makes the stamp earlier.
  EXPECT_GE(stamp, std::chrono::time_point_cast<std::chrono::microseconds>(before));
  EXPECT_LE(stamp, after);
}

TEST_F(Log, ControlCharactersAreEscapedSoOneEventIsOneLine) {
  cap.install("info");
  std::string value = "a\nb\x1b[31mc\td";
  log::info("qz::t", "line1\nline2\r", {log::kv("v", value)});
  auto lines = cap.take();
  ASSERT_EQ(lines.size(), 1u);
  // A tab is the exception: it passes through unchanged and does not cause quoting. It is added as
  // an ordinary literal because a raw one would hold a backslash and a t.
  EXPECT_TRUE(lines[0].ends_with(R"(qz::t: line1\nline2\r v=a\nb\x1b[31mc)"
                                 "\td"))
      << lines[0];
}

TEST_F(Log, ValuesWithSpacesAreQuoted) {
  cap.install("info");
  // A blank in the value is what brings the quotes. Inside them, quotes and backslashes get a
  // backslash; the third value has a quote but no blank and stays as it is.
  log::info("qz::t", "m", {log::kv("a", "two words"), log::kv("b", R"(say "hi"\now)"), log::kv("c", R"(no"blank)")});
  auto lines = cap.take();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].ends_with(R"(qz::t: m a="two words" b="say \"hi\"\\now" c=no"blank)")) << lines[0];
}

TEST_F(Log, FilterDirectives) {
  struct Case {
    const char* filter;
    Level level;
    const char* target;
    bool expected;
  };
  // The level in each row is picked so that a wrong reading flips the answer. With
  // "debug,qz=loud", keeping the good half would let debug through; with "warn,qz::server=trace",
  // info on qz::core is stopped by warn while trace on qz::server::conn passes by its longer
  // target.
  const Case cases[] = {
      // unset, empty, unparsable: "info"
      {nullptr, Level::info, "qz", true},
      {nullptr, Level::debug, "qz", false},
      {"", Level::info, "qz", true},
      {"", Level::debug, "qz", false},
      {"verbose", Level::info, "qz", true},
      {"verbose", Level::debug, "qz", false},
      {"debug,qz=loud", Level::debug, "qz", false},  // one bad directive spoils the whole filter
      {"qz::server", Level::debug, "qz::server", false},
      {"=debug", Level::debug, "qz", false},
      {"qz[span]=debug", Level::debug, "qz", false},
      {"debug,qz\xff=trace", Level::debug, "qz", false},  // not UTF-8
      {"qz\xc3\xa9=debug", Level::debug, "qz\xc3\xa9", true},
      {" , ,", Level::info, "other", true},
      // bare levels, any case
      {"warn", Level::info, "qz", false},
      {"warn", Level::warn, "qz", true},
      {"ERROR", Level::warn, "qz", false},
      {"Trace", Level::trace, "qz", true},
      {"off", Level::error, "qz", false},
      {"debug,warn", Level::info, "qz", false},  // the later bare level wins
      // targets: prefix on the module path, most specific wins
      {"qz::server=debug", Level::debug, "qz::server", true},
      {"qz::server=debug", Level::debug, "qz::server::conn", true},
      {"qz::server=debug", Level::debug, "qz::serverless", false},
      {"qz::server=debug", Level::debug, "qz", false},
      {"qz::server=debug", Level::info, "qz::core", true},  // default stays info
      {"qz::server=debug", Level::debug, "qz::core", false},
      {"warn,qz::server=trace", Level::trace, "qz::server::conn", true},
      {"warn,qz::server=trace", Level::info, "qz::core", false},
      {"qz=trace,qz::server=warn", Level::info, "qz::server::conn", false},
      {"qz::server=warn,qz=trace", Level::info, "qz::server::conn", false},  // order does not matter
      {"qz::server=warn,qz=trace", Level::info, "qz::core", true},
      {"qz=off", Level::error, "qz::core", false},
      {"qz=off", Level::error, "spdlog", true},
      {" qz::core = debug , error ", Level::debug, "qz::core", true},
      {" qz::core = debug , error ", Level::warn, "qz::sys", false},
      {"qz::core=info,qz::core=trace", Level::trace, "qz::core", true},  // a repeated target: last wins
      {"qz::=debug", Level::debug, "qz::core", true},
  };
  for (const auto& c : cases) {
    cap.install(c.filter);
    EXPECT_EQ(log::enabled(c.level, c.target), c.expected)
        << "filter=" << (c.filter ? c.filter : "(unset)") << " level=" << log::level_name(c.level)
        << " target=" << c.target;
    // emit agrees with enabled.
    log::emit(c.level, c.target, "m");
    // Taking the lines also clears them for the next row.
    EXPECT_EQ(cap.take().size(), c.expected ? 1u : 0u);
  }
}

TEST_F(Log, Colour) {
  cap.install("info", true);
  log::info("qz::c", "hello", {log::kv("k", "v")});
  log::error("qz::c", "bad");
  cap.install("info", false);
  log::info("qz::c", "hello", {log::kv("k", "v")});
  auto lines = cap.take();
  ASSERT_EQ(lines.size(), 3u);
  // The colour wraps the padded level, so the blank before INFO lies inside the sequence.
  EXPECT_NE(lines[0].find("\x1b[32m INFO\x1b[0m"), std::string::npos) << lines[0];
  EXPECT_NE(lines[1].find("\x1b[31mERROR\x1b[0m"), std::string::npos) << lines[1];
  EXPECT_EQ(lines[2].find('\x1b'), std::string::npos) << lines[2];
  // Without its escape sequences a coloured line reads exactly like a plain one.
  EXPECT_TRUE(std::regex_match(strip_ansi(lines[0]), std::regex(kTs + "  INFO qz::c: hello k=v"))) << lines[0];
  // Both are cut after the 27 characters of the stamp, as the two events were logged at different
  // times.
  EXPECT_EQ(strip_ansi(lines[0]).substr(27), lines[2].substr(27));
}

TEST_F(Log, ErrorHookSeesOnlyErrorsThatPassTheFilter) {
  struct Seen {
    std::string target, message, fields;
  };
  std::vector<Seen> seen;
  log::set_error_hook([&](const log::Record& r) {
    EXPECT_EQ(r.level, Level::error);
    // Copies the text into strings of its own, since the entries are looked at after the hook has
    // returned.
    Seen s{std::string(r.target), std::string(r.message), ""};
    for (const auto& f : r.fields) s.fields += std::string(f.name) + "=" + f.value() + ";";
    seen.push_back(std::move(s));
  });
  cap.install("trace");
  log::trace("qz::a", "t");
  log::debug("qz::a", "d");
  log::info("qz::a", "i");
  log::warn("qz::a", "w");
  int code = 42;
  log::error("qz::a", "boom", {log::kv("code", code), log::kv("what", "disk full")});
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].target, "qz::a");
  EXPECT_EQ(seen[0].message, "boom");
  EXPECT_EQ(seen[0].fields, "code=42;what=disk full;");

  // Only qz::a is turned off; qz::b falls back to the default level, info, so its error still
  // reaches the hook.
  cap.install("qz::a=off");
  log::error("qz::a", "filtered");
  log::error("qz::b", "passes");
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1].message, "passes");
}

TEST_F(Log, ErrorLoggedFromTheHookDoesNotLoop) {
  int calls = 0;
  log::set_error_hook([&](const log::Record&) {
    ++calls;
    // Logs an error from inside the hook. It must be written without calling the hook again, or
    // the two would call each other without end.
    log::error("qz::telemetry", "report failed");
  });
  cap.install("info");
  log::error("qz::a", "boom");
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(cap.take().size(), 2u);  // both lines are still written
}

// Counts how often it is formatted. The counter is reached through a pointer, so copies of the
// value share it and a const object can still raise it.
struct Costly {
  std::atomic<int>* formatted;
};

}  // namespace

// Stands outside the unnamed namespace because a specialisation must be declared in a namespace
// that encloses its template. It prints the count after raising it, so the first formatting gives
// 1.
template <>
struct fmt::formatter<Costly> : fmt::formatter<int> {
  auto format(const Costly& c, format_context& ctx) const { return fmt::formatter<int>::format(++*c.formatted, ctx); }
};

namespace {

TEST_F(Log, FieldsAreFormattedOnlyWhenTheEventPasses) {
  std::atomic<int> formatted{0};
  cap.install("info");
  // The field object is built even for a dropped event; what must not happen is turning it into
  // text.
  log::debug("qz::a", "skipped", {log::kv("c", Costly{&formatted})});
  EXPECT_EQ(formatted.load(), 0);
  log::info("qz::a", "kept", {log::kv("c", Costly{&formatted})});
  EXPECT_EQ(formatted.load(), 1);
  EXPECT_TRUE(cap.take().at(0).ends_with("kept c=1"));
}

TEST_F(Log, SpdlogRecordsAreForwarded) {
  // The unnamed default logger goes under the target spdlog, a named logger under its own name,
  // and critical is written as ERROR, the highest level here.
  cap.install("info,spdlog=debug,dblib=warn");
  spdlog::trace("dropped {}", 1);
  spdlog::debug("from a library {}", 2);
  spdlog::critical("bad {}", 3);
  // A clone shares the sinks of the default logger, so it has to be made after the install to
  // reach this capture. Its info record is stopped by dblib=warn.
  auto lib = spdlog::default_logger()->clone("dblib");
  lib->info("dropped");
  lib->warn("kept");
  auto lines = cap.take();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_TRUE(std::regex_match(lines[0], std::regex(kTs + " DEBUG spdlog: from a library 2"))) << lines[0];
  EXPECT_TRUE(std::regex_match(lines[1], std::regex(kTs + " ERROR spdlog: bad 3"))) << lines[1];
  EXPECT_TRUE(std::regex_match(lines[2], std::regex(kTs + "  WARN dblib: kept"))) << lines[2];

  // spdlog's own level check lets through no more than the filter could pass.
  cap.install("warn");
  EXPECT_FALSE(spdlog::default_logger()->should_log(spdlog::level::info));
  EXPECT_TRUE(spdlog::default_logger()->should_log(spdlog::level::warn));
}

TEST_F(Log, ConcurrentEventsStayWhole) {
  cap.install("info");
  // The pattern below takes one digit for the thread, so kThreads must not exceed 10.
  constexpr int kThreads = 8, kEach = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < kEach; ++i) {
        log::info("qz::worker", "step", {log::kv("thread", t), log::kv("i", i)});
        log::debug("qz::worker", "hidden");
      }
    });
  }
  // The lines are complete only once all threads have ended; 8 times 200 makes 1600, and the
  // hidden debug events add none.
  for (auto& th : threads) th.join();
  auto lines = cap.take();
  ASSERT_EQ(lines.size(), size_t(kThreads * kEach));
  std::regex re(kTs + R"(  INFO qz::worker: step thread=\d i=\d+)");
  for (const auto& l : lines) ASSERT_TRUE(std::regex_match(l, re)) << l;
}

// install() reads SPDLOG_LEVEL and NO_COLOR and writes whole lines to standard output.
TEST_F(Log, InstallWritesToStandardOutputFromTheEnvironment) {
  struct Case {
    const char* filter;
    const char* no_color;
    bool coloured;
    bool debug_shown;
    bool journal = false;  // standard output is the systemd journal (another file's stream otherwise)
  };
  // In the last row NO_COLOR is unset and the output is still plain, because it is the journal. In
  // the other rows the variable names another file, which must not turn colour off.
  const Case cases[] = {
      {nullptr, nullptr, true, false},
      {"not a filter", "", true, false},  // empty NO_COLOR leaves colour on
      {"debug", "1", false, true},
      {"debug", "\xff", true, true},  // a NO_COLOR that is not text leaves colour on
      {nullptr, nullptr, false, false, true},
  };
  for (const auto& c : cases) {
    // Null removes the variable, while "" sets it to an empty text; the rows tell these two apart.
    c.filter ? ::setenv("SPDLOG_LEVEL", c.filter, 1) : ::unsetenv("SPDLOG_LEVEL");
    c.no_color ? ::setenv("NO_COLOR", c.no_color, 1) : ::unsetenv("NO_COLOR");
    auto lines = lines_on_stdout(
        [] {
          log::debug("qz::env", "debug line");
          log::info("qz::env", "info line", {log::kv("n", 1)});
        },
        c.journal);
    ASSERT_EQ(lines.size(), c.debug_shown ? 2u : 1u);
    // The info line is logged second, so it is the last one whether or not the debug line is
    // shown.
    const std::string& info = lines.back();
    EXPECT_EQ(info.find('\x1b') != std::string::npos, c.coloured) << info;
    EXPECT_TRUE(std::regex_match(strip_ansi(info), std::regex(kTs + "  INFO qz::env: info line n=1"))) << info;
  }
  ::unsetenv("SPDLOG_LEVEL");
  ::unsetenv("NO_COLOR");
}

// A write that fails partway (a full disk; here the file size limit) cuts its line short: the next line
// still starts on a line of its own instead of being glued onto the cut one.
TEST_F(Log, ALineCutByAFailedWriteLeavesTheNextWhole) {
  ::setenv("SPDLOG_LEVEL", "info", 1);
  ::setenv("NO_COLOR", "1", 1);
  auto lines = lines_on_stdout([] {
    // By default this signal ends the process when a write goes over the limit; ignored, it lets
    // the write fail with an error instead.
    auto old_handler = ::signal(SIGXFSZ, SIG_IGN);
    rlimit old_limit{};
    ::getrlimit(RLIMIT_FSIZE, &old_limit);
    rlimit small = old_limit;
    // Only the soft limit is lowered. The hard one stays, so the old value can be set again
    // without special rights.
    small.rlim_cur = 100;
    EXPECT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    // The 300 fill characters take the line well past 100 bytes: the file gets the first 100 and
    // the rest fails.
    log::info("qz::disk", "cut short", {log::kv("fill", std::string(300, 'f'))});
    // The file is already at its limit, so no byte of this line gets in.
    log::info("qz::disk", "dropped whole");
    ::setrlimit(RLIMIT_FSIZE, &old_limit);
    ::signal(SIGXFSZ, old_handler);
    log::info("qz::disk", "after space came back");
  });
  // Two lines for three events: the cut one and the whole one after it. The cut line has exactly
  // 100 bytes, so the line break that ends it was written only after the limit was raised.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].size(), 100u);
  EXPECT_TRUE(std::regex_match(lines[1], std::regex(kTs + "  INFO qz::disk: after space came back"))) << lines[1];
  ::unsetenv("SPDLOG_LEVEL");
  ::unsetenv("NO_COLOR");
}

// The names come without padding; the blank before INFO in a finished line is added when the line
// is laid out.
TEST(LogLevel, Names) {
  EXPECT_EQ(log::level_name(Level::trace), "TRACE");
  EXPECT_EQ(log::level_name(Level::info), "INFO");
  EXPECT_EQ(log::level_name(Level::error), "ERROR");
}

}  // namespace
