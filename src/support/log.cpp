#include "support/log.hpp"

// Placeholder until the real pipeline lands: nothing is written before install().
namespace qz::log {
namespace {
std::function<void(std::string_view)> g_sink;
std::function<void(const Record&)> g_hook;
}  // namespace
void install() {}
void install_for_test(const char*, bool, std::function<void(std::string_view)> sink) { g_sink = std::move(sink); }
bool enabled(Level level, std::string_view) { return level >= Level::info && g_sink != nullptr; }
void emit(Level level, std::string_view target, std::string_view message, std::initializer_list<Field> fields) {
  if (!enabled(level, target)) return;
  std::string line = std::string(target) + ": " + std::string(message);
  for (const auto& f : fields) line += " " + std::string(f.name) + "=" + f.value;
  g_sink(line);
  if (level == Level::error && g_hook) g_hook(Record{level, target, message, fields});
}
void set_error_hook(std::function<void(const Record&)> hook) { g_hook = std::move(hook); }
}  // namespace qz::log
