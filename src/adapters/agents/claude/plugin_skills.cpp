#include "adapters/agents/claude/plugin_skills.hpp"

#include <optional>
#include <string>

#include "adapters/agents/claude/agent_row.hpp"
#include "support/json/json.hpp"
#include "sys/fs.hpp"

namespace qz::adapters::agents::claude {

namespace setup {

namespace {

std::optional<json::Value> read_json(const std::filesystem::path& file) {
  auto bytes = sys::read_file(file);
  if (!bytes.ok()) return std::nullopt;
  auto v = json::parse(bytes.value());
  if (!v.ok()) return std::nullopt;
  return std::move(v).value();
}

}  // namespace

std::vector<adapters::setup::OwnSkills> plugin_skills(const std::filesystem::path& home) {
  using adapters::setup::OwnSkills;
  std::vector<OwnSkills> out;
  const std::filesystem::path dir = DEF.home.resolve(home);
  auto installed = read_json(dir / "plugins" / "installed_plugins.json");
  if (!installed) return out;
  auto settings = read_json(dir / "settings.json");
  if (!settings || !settings->is_object()) return out;
  auto enabled = settings->find("enabledPlugins");
  if (enabled == settings->end() || !enabled->is_object()) return out;
  if (!installed->is_object()) return out;
  auto plugins = installed->find("plugins");
  if (plugins == installed->end() || !plugins->is_object()) return out;

  for (const auto& [id, installs] : plugins->items()) {
    auto on = enabled->find(id);
    if (on == enabled->end() || !on->is_boolean() || !on->get<bool>()) continue;
    std::string name = id.substr(0, id.find('@'));
    if (!installs.is_array()) continue;
    for (const auto& record : installs) {
      if (!record.is_object()) continue;
      auto scope = record.find("scope");
      auto path = record.find("installPath");
      if (scope == record.end() || !scope->is_string() || scope->get_ref<const std::string&>() != "user") continue;
      if (path == record.end() || !path->is_string()) continue;
      out.push_back({std::filesystem::path(path->get<std::string>()) / "skills", OwnSkills::From::plugin, name});
    }
  }
  return out;
}

}  // namespace setup

// The own-skills column of the Claude Code rows.
std::vector<adapters::setup::OwnSkills> own_skills(const std::filesystem::path& home) {
  return setup::plugin_skills(home);
}

}  // namespace qz::adapters::agents::claude
