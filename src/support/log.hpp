#pragma once
// Structured logging: every event has a level, a target (the origin module path, e.g. "qz::server"),
// a message and name=value fields. Never pass a token, key, pairing string or other secret as a field.
//
//   qz::log::info("qz::server", "listening", {qz::log::kv("path", path)});

#include <fmt/format.h>

#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>

namespace qz::log {

enum class Level { trace, debug, info, warn, error };

struct Field {
  std::string_view name;
  std::string value;
};

template <class T>
Field kv(std::string_view name, const T& value) {
  return Field{name, fmt::format("{}", value)};
}

struct Record {
  Level level;
  std::string_view target;
  std::string_view message;
  std::initializer_list<Field> fields;
};

// Installs the process-wide pipeline: the level filter from SPDLOG_LEVEL (fallback "info"), the console
// formatter on standard output, colour unless NO_COLOR is non-empty. Called once by main; commands whose
// standard output carries a stream never call it, and then nothing is written.
void install();

// Same as install() with explicit inputs, for tests: `filter` is the directive text (nullptr = unset),
// `colour` the colour switch, `sink` receives each formatted line without its line feed.
void install_for_test(const char* filter, bool colour, std::function<void(std::string_view)> sink);

bool enabled(Level level, std::string_view target);
void emit(Level level, std::string_view target, std::string_view message, std::initializer_list<Field> fields = {});

// Called for every error-level event that passes the filter (the crash-report layer).
void set_error_hook(std::function<void(const Record&)> hook);

inline void trace(std::string_view t, std::string_view m, std::initializer_list<Field> f = {}) { emit(Level::trace, t, m, f); }
inline void debug(std::string_view t, std::string_view m, std::initializer_list<Field> f = {}) { emit(Level::debug, t, m, f); }
inline void info(std::string_view t, std::string_view m, std::initializer_list<Field> f = {}) { emit(Level::info, t, m, f); }
inline void warn(std::string_view t, std::string_view m, std::initializer_list<Field> f = {}) { emit(Level::warn, t, m, f); }
inline void error(std::string_view t, std::string_view m, std::initializer_list<Field> f = {}) { emit(Level::error, t, m, f); }

}  // namespace qz::log
