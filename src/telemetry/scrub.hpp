#pragma once
// Scrubbing of personal data from crash reports before they leave the machine. A report is the event
// record of the crash-report protocol as JSON; whole identifying fields are dropped, source paths are
// shortened, and every free text is rewritten word by word into fixed tags.

#include <optional>
#include <string>
#include <string_view>

#include "support/json/value.hpp"
#include "telemetry/state.hpp"

namespace qz::telemetry {

// What identifies this machine in free text.
struct LocalNames {
  std::optional<std::string> home;  // home directory, trailing separators removed; at least 2 bytes
  std::optional<std::string> user;  // last component of home; at least 3 bytes
  std::optional<std::string> host;  // node name up to its first '.'; at least 3 bytes

  static LocalNames detect();
  // detect()'s derivation from given inputs.
  static LocalNames from(std::optional<std::string> home_dir, std::optional<std::string> node_name);
};

inline OnceCell<LocalNames> LOCAL_NAMES;

// The process-wide names, computed once (by init, or on the first scrub).
const LocalNames& local_names();
void set_local_names(LocalNames names);  // only the first call has an effect

// The key under which our reporting client records its toolchain; the one free-form context kept.
inline constexpr std::string_view toolchain_context = "compiler";

std::string scrub_text(std::string_view text);
std::string scrub_text(std::string_view text, const LocalNames& names);
std::string scrub_word(std::string_view word, const LocalNames& names);
std::string relative_source(std::string_view file);
void scrub_stack(json::Value* stacktrace);

// Scrubs a report in place and returns it; `install_id` becomes the only user data.
json::Value scrub_event(json::Value event);
json::Value scrub_event(json::Value event, const LocalNames& names, const std::optional<std::string>& install_id);

}  // namespace qz::telemetry
