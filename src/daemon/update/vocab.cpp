#include "daemon/update/vocab.hpp"

#include <iostream>
#include <mutex>

#include "support/json/value.hpp"
#include "support/text.hpp"

namespace qz::update {

namespace {

// The code rides in the kind (refused) and in the lock refusals' fixed opening words, so it survives any
// context phrases added on the way up.
constexpr std::string_view kLockText = "another qz update is already in progress";

std::mutex& line_mutex() {
  static std::mutex m;
  return m;
}

std::string& line_text() {
  static std::string s;
  return s;
}

}  // namespace

Error coded(std::string message, std::uint8_t code) {
  if (code == 4 && message.rfind(kLockText, 0) != 0) message = std::string(kLockText) + ": " + message;
  return Error(code == 4 ? ErrorKind::cancelled : ErrorKind::refused, std::move(message));
}

int exit_status_of(const Error& error) {
  if (error.kind() == ErrorKind::cancelled && error.message().rfind(kLockText, 0) == 0) return 4;
  if (error.kind() == ErrorKind::refused) return 3;
  return 1;
}

std::string shown(const std::filesystem::path& p) { return text::lossy_utf8(p.native()); }

std::string json_quoted(std::string_view t) {
  return json::Value(text::lossy_utf8(t)).dump(-1, ' ', false, json::Value::error_handler_t::replace);
}

std::string min_sec(std::chrono::milliseconds d) {
  auto s = d.count() / 1000;
  return std::to_string(s / 60) + "m" + std::to_string(s % 60) + "s";
}

void say(std::string_view text) {
  std::cout << text << "\n" << std::flush;
  std::lock_guard lock(line_mutex());
  line_text() = std::string(text);
}

std::string last_line() {
  std::lock_guard lock(line_mutex());
  return line_text();
}

void clear_last_line() {
  std::lock_guard lock(line_mutex());
  line_text().clear();
}

}  // namespace qz::update
