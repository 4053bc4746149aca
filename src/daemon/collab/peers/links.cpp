#include "daemon/collab/peers/links.hpp"

#include <algorithm>

#include "daemon/collab/peers/pairing.hpp"
#include "support/secret.hpp"
#include "support/text.hpp"

namespace qz::collab::peers {

namespace cf = core::settings::collab;

std::string mint_secret() { return text::uuid_v4_simple() + text::uuid_v4_simple(); }

Peers::Peers(std::filesystem::path data_dir, std::shared_ptr<engine::LinkTokens> admitted)
    : data_dir_(std::move(data_dir)), admitted_(std::move(admitted)) {
  links_ = cf::load_links(data_dir_);
  tokens_ = cf::load_tokens(data_dir_);
  publish();
}

void Peers::publish() const {
  if (!admitted_) return;
  std::lock_guard order(publish_mutex_);
  std::vector<engine::Link> out;
  {
    std::lock_guard l(tokens_mutex_);
    // The lookup takes the first match; here the last issued entry of a machine must win.
    for (auto it = tokens_.rbegin(); it != tokens_.rend(); ++it) out.push_back({it->machine, it->token});
  }
  {
    std::lock_guard l(links_mutex_);
    for (const auto& link : links_) out.push_back({link.machine, {}});
  }
  admitted_->set_links(std::move(out));
}

Result<void> Peers::set_link(const std::string& machine, const std::string& machine_name, std::string_view pairing,
                             std::string_view token) {
  if (text::trim(machine).empty()) return Error(ErrorKind::invalid_params, "machine id is empty");
  const std::string_view trimmed_token = text::trim(token);
  if (trimmed_token.empty())
    return Error(ErrorKind::invalid_params, "`token` is empty: mint one on " + machine_name + " with collab.mint_token");
  auto parsed = parse_pairing(pairing);
  if (!parsed.ok()) return std::move(parsed).error();
  StoredLink link{machine, machine_name, without_token(*parsed), std::string(trimmed_token)};
  {
    std::lock_guard l(links_mutex_);
    std::erase_if(links_, [&](const StoredLink& s) { return s.machine == machine; });
    links_.push_back(std::move(link));
    auto saved = cf::save_links(data_dir_, links_);
    if (!saved.ok()) return saved;
  }
  publish();
  {
    std::lock_guard l(reach_mutex_);
    reachability_.erase(machine);
  }
  return {};
}

Result<void> Peers::remove_link(const std::string& machine) {
  Result<void> tokens_saved;
  {
    std::lock_guard l(tokens_mutex_);
    if (std::erase_if(tokens_, [&](const IssuedToken& t) { return t.machine == machine; }) > 0)
      tokens_saved = cf::save_tokens(data_dir_, tokens_);
  }
  if (!tokens_saved.ok()) {
    publish();
    return tokens_saved;
  }
  Result<void> out;
  {
    std::lock_guard l(links_mutex_);
    if (std::erase_if(links_, [&](const StoredLink& s) { return s.machine == machine; }) == 0)
      out = Error(ErrorKind::not_found, "machine " + machine + " isn't linked");
    else
      out = cf::save_links(data_dir_, links_);
  }
  publish();
  if (!out.ok()) return out;
  std::lock_guard l(reach_mutex_);
  reachability_.erase(machine);
  return {};
}

std::vector<protocol::collab::CollabLink> Peers::links() const {
  std::lock_guard r(reach_mutex_);
  std::lock_guard l(links_mutex_);
  return cf::listed_links(links_, reachability_);
}

bool Peers::has_link(std::string_view machine) const {
  std::lock_guard l(links_mutex_);
  return std::any_of(links_.begin(), links_.end(), [&](const StoredLink& s) { return s.machine == machine; });
}

std::optional<StoredLink> Peers::link(std::string_view machine) const {
  std::lock_guard l(links_mutex_);
  for (auto it = links_.rbegin(); it != links_.rend(); ++it)
    if (it->machine == machine) return *it;
  return std::nullopt;
}

void Peers::mark(const std::string& machine, bool reachable) {
  std::lock_guard l(reach_mutex_);
  reachability_[machine] = reachable;
}

Result<std::string> Peers::mint_token(const std::string& machine, const std::string& machine_name) {
  if (text::trim(machine).empty()) return Error(ErrorKind::invalid_params, "machine id is empty");
  std::string token = mint_secret();
  Result<void> saved;
  {
    std::lock_guard l(tokens_mutex_);
    std::erase_if(tokens_, [&](const IssuedToken& t) { return t.machine == machine; });
    tokens_.push_back({machine, machine_name, token});
    saved = cf::save_tokens(data_dir_, tokens_);
  }
  // Admitted or not follows the list in memory, written or not.
  publish();
  if (!saved.ok()) return std::move(saved).error();
  return token;
}

std::optional<std::string> Peers::machine_for_token(std::string_view token) const {
  std::lock_guard l(tokens_mutex_);
  std::optional<std::string> found;
  for (const auto& t : tokens_)
    if (secret::equal(t.token, token)) found = t.machine;
  return found;
}

}  // namespace qz::collab::peers
