#include "protocol/params/tasks.hpp"

namespace qz::protocol::params {

std::vector<std::string> TaskCreateParams::setup_command_list() const {
  std::vector<std::string> out;
  if (!setup_commands || !setup_commands->is_array()) return out;
  for (const auto& e : *setup_commands)
    if (e.is_string()) out.push_back(e.get<std::string>());
  return out;
}

}  // namespace qz::protocol::params
