/*
 * Finds the host by exact key, then scans its accounts in listed order.
 */
#include "protocol/forge.hpp"

namespace qz::protocol::forge {

std::optional<std::string> signed_in_login(const GhAuthStatus& status, std::string_view host) {
  auto it = status.hosts.find(std::string(host));
  if (it == status.hosts.end()) return std::nullopt;
  // An active account with an empty login is passed over.
  for (const auto& a : it->second)
    if (a.active && !a.login.empty()) return a.login;
  return std::nullopt;
}

}  // namespace qz::protocol::forge
