#pragma once
// Structured logging: every event has a level, a target (the origin module path, e.g. "qz::server"),
// a message and name=value fields. Never pass a token, key, pairing string or other secret as a field.
//
//   qz::log::info("qz::server", "listening", {qz::log::kv("path", path)});
//
// Fields are formatted only when the event passes the filter, so a filtered-out event costs one atomic
// load and a compare. A Field refers to its value, which must outlive the call (it does when kv() is
// written inside the call, as above).
//
// Line format: "2024-05-01T12:00:00.123456Z  INFO qz::server: listening path=/tmp/qz.sock". Control
// characters in the message and values are escaped ("\n", "\x1b") so that one event is always one line.

#include <fmt/format.h>

#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>

namespace qz::log {

enum class Level { trace, debug, info, warn, error };

// "TRACE", "DEBUG", "INFO", "WARN", "ERROR".
std::string_view level_name(Level level);

struct Field {
  std::string_view name;
  const void* ref;  // the value, formatted lazily by `format`
  void (*format)(fmt::memory_buffer& out, const void* ref);

  void append_value(fmt::memory_buffer& out) const { format(out, ref); }
  std::string value() const;
};

// A field whose value is written with fmt's "{}". Keeps a reference to `value`.
template <class T>
Field kv(std::string_view name, const T& value) {
  return Field{name, &value, [](fmt::memory_buffer& out, const void* p) {
                 fmt::format_to(std::back_inserter(out), "{}", *static_cast<const T*>(p));
               }};
}

// What the error hook sees. Everything in it is valid only during the hook call: copy what you keep.
struct Record {
  Level level;
  std::string_view target;
  std::string_view message;
  std::initializer_list<Field> fields;
};

// Installs the process-wide pipeline: the level filter from SPDLOG_LEVEL (fallback "info"), the console
// formatter on standard output, colour unless NO_COLOR is non-empty. It also becomes spdlog's default
// logger, so records written through spdlog reach the same filter and formatter (target: the logger's
// name, "spdlog" for an unnamed one). Called once by main; commands whose standard output carries a
// stream never call it, and then nothing is written.
//
// SPDLOG_LEVEL: comma-separated directives, each a level ("debug") or "target=level" ("qz::server=trace").
// Levels: trace, debug, info, warn, error, off (any case). A target directive applies to that module path
// and the paths below it ("qz::server" covers "qz::server::conn" but not "qz::serverless"); the longest
// matching target wins, then the bare level, then "info". A variable that is unset, empty or does not
// parse as a whole gives the filter "info".
void install();

// Same as install() with explicit inputs, for tests: `filter` is the directive text (nullptr = unset),
// `colour` the colour switch, `sink` receives each formatted line without its line feed (calls to it
// are serialised).
void install_for_test(const char* filter, bool colour, std::function<void(std::string_view)> sink);

// A test's own sink while it lives; what was installed before comes back when it ends, so a
// capture the whole test program shares is not silenced by one test's.
class ScopedTestSink {
 public:
  ScopedTestSink(const char* filter, std::function<void(std::string_view)> sink, bool colour = false);
  ~ScopedTestSink();
  ScopedTestSink(const ScopedTestSink&) = delete;
  ScopedTestSink& operator=(const ScopedTestSink&) = delete;

 private:
  const void* previous_;
};

bool enabled(Level level, std::string_view target);
void emit(Level level, std::string_view target, std::string_view message, std::initializer_list<Field> fields = {});

// Called for every error-level event that passes the filter (the crash-report layer), after its line is
// written. Error events logged from inside the hook do not reach the hook again.
void set_error_hook(std::function<void(const Record&)> hook);

inline void trace(std::string_view t, std::string_view m, std::initializer_list<Field> f = {}) {
  emit(Level::trace, t, m, f);
}
inline void debug(std::string_view t, std::string_view m, std::initializer_list<Field> f = {}) {
  emit(Level::debug, t, m, f);
}
inline void info(std::string_view t, std::string_view m, std::initializer_list<Field> f = {}) {
  emit(Level::info, t, m, f);
}
inline void warn(std::string_view t, std::string_view m, std::initializer_list<Field> f = {}) {
  emit(Level::warn, t, m, f);
}
inline void error(std::string_view t, std::string_view m, std::initializer_list<Field> f = {}) {
  emit(Level::error, t, m, f);
}

}  // namespace qz::log
