/*
 * Turns one agent-table row into shell text that looks for the program and reports it through the
 * emit function. build_script puts the search first, then the version, then the row's own
 * detect_snippet, so the snippet can use emit and the BIN, LOC and VER variables set above it.
 * detect_script builds the text for the whole table on first use and from then on returns views
 * into it.
 */
#include "daemon/harness/status/script.hpp"

#include <vector>
#include <stdexcept>

#include "adapters/agents/def.hpp"

namespace qz::harness_status {
namespace {

// "~/" and the home path before its last slash; "~" for a path without one.
std::string location(std::string_view home) {
  auto slash = home.rfind('/');
  if (slash == std::string_view::npos) return "~";
  return "~/" + std::string(home.substr(0, slash));
}

std::string missing_text(const adapters::HarnessDef& def) {
  const std::string program(def.program);
  const auto& homes = def.install_paths;
  if (homes.empty()) return program + " was not found on PATH";
  if (homes.size() == 1) return program + " was not found on PATH or " + location(homes[0]);
  std::string text = program + " was not found on PATH, ";
  for (std::size_t i = 0; i + 1 < homes.size(); ++i) {
    if (i > 0) text += ", ";
    text += location(homes[i]);
  }
  return text + ", or " + location(homes.back());
}

}  // namespace

std::string build_script(const adapters::HarnessDef& def) {
  const std::string id(def.id);
  const std::string program(def.program);
  std::string s;
  // BIN goes out as the sixth field by itself, so callers pass five; from_output skips a row
  // without exactly six.
  s += "\nemit() { printf '%s\\t%s\\t%s\\t%s\\t%s\\t%s\\n' \"$1\" \"$2\" \"$3\" \"$4\" \"$5\" \"${BIN:-}\"; }\n";
  s += "\n# --- " + id + " ---\n";
  s += "BIN=\"$(command -v " + program + " 2>/dev/null || true)\"; LOC=\"\"\n";
  // The test for an empty BIN lets the first hit win: PATH, then the install paths in order.
  for (std::string_view home : def.install_paths) {
    const std::string h(home);
    s += "if [ -z \"$BIN\" ] && [ -x \"$HOME/" + h + "\" ]; then BIN=\"$HOME/" + h + "\"; LOC=\"; binary at $HOME/" +
         h + " (not on the login-shell PATH)\"; fi\n";
  }
  s += "if [ -n \"$BIN\" ]; then\n";
  // A program installed beside its own `node` runs with that `node` first on PATH.
  s += "  if [ -f \"$(dirname \"$BIN\")/node\" ]; then PATH=\"$(dirname \"$BIN\"):$PATH\"; fi\n";
  // A tab in the version would add a field and lose the row, so tabs become spaces.
  s += "  VER=\"$(\"$BIN\" --version 2>/dev/null | head -n1 | tr '\\t\\n' '  ')\"\n";
  s += def.detect_snippet;
  s += "else\n";
  s += "  emit " + id + " 0 \"\" no \"" + missing_text(def) + "\"\n";
  s += "fi\n";
  return s;
}

std::string_view detect_script(const adapters::HarnessDef& def) {
  const auto table = adapters::agents::table();
  // Kept for the life of the process, so returned views stay valid; index i matches row i of the
  // table.
  static const std::vector<std::string> scripts = [table] {
    std::vector<std::string> all;
    for (const adapters::HarnessDef* row : table) all.push_back(build_script(*row));
    return all;
  }();
  for (std::size_t i = 0; i < scripts.size(); ++i)
    if (table[i]->id == def.id) return scripts[i];
  throw std::logic_error("HarnessDef comes from the agent table");
}

}  // namespace qz::harness_status
