/*
 * Resolves home-relative places against their environment overrides and supplies small texts and
 * defaults for the agent table.
 */
#include "adapters/setup/home.hpp"

#include <cstdlib>

#include "support/text.hpp"

namespace qz::adapters::setup {

std::filesystem::path HomePath::resolve(const std::filesystem::path& home) const {
  if (env) {
    // getenv needs a terminated string, which a string_view doesn't promise.
    std::string name(env->first);
    const char* v = std::getenv(name.c_str());
    if (v != nullptr && *v != '\0') {
      std::filesystem::path p(v);
      // Joining an empty sub-path would leave a trailing separator on the path.
      if (env->second.empty()) return p;
      return p / std::filesystem::path(env->second);
    }
  }
  return home / std::filesystem::path(rel);
}

std::string_view from_name(OwnSkills::From f) {
  switch (f) {
    case OwnSkills::From::built_in: return "built_in";
    case OwnSkills::From::folder: return "folder";
    case OwnSkills::From::plugin: return "plugin";
  }
  return "folder";
}

std::string without_url(const Error& error) {
  // Tested before the message, so a timeout reads the same whatever text the error carries.
  if (error.kind() == ErrorKind::timeout) return "timed out";
  std::string_view cause = text::trim(error.message());
  return cause.empty() ? "request failed" : std::string(cause);
}

std::vector<OwnSkills> no_own_skills(const std::filesystem::path&) { return {}; }

}  // namespace qz::adapters::setup
