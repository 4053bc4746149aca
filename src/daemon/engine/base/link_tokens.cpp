#include "daemon/engine/base/link_tokens.hpp"

#include "support/secret.hpp"

namespace qz::engine {

void LinkTokens::set_links(std::vector<Link> links) {
  std::lock_guard l(mutex_);
  links_ = std::move(links);
}

bool LinkTokens::has_link(std::string_view machine_id) const {
  std::lock_guard l(mutex_);
  for (const auto& link : links_)
    if (link.machine_id == machine_id) return true;
  return false;
}

std::optional<std::string> LinkTokens::machine_for_token(std::string_view token) const {
  if (token.empty()) return std::nullopt;
  std::lock_guard l(mutex_);
  // Every link is compared, so the time says nothing about which one matched.
  std::optional<std::string> found;
  for (const auto& link : links_)
    if (secret::equal(link.token, token) && !found) found = link.machine_id;
  return found;
}

}  // namespace qz::engine
