/*
 * Keeps two lists in memory, links to other machines and tokens issued to them, and writes each to
 * its file in data_dir_ when it changes. publish() then hands a merged snapshot to the admission
 * lookup, while calls to a machine go through connections_, which asks back for the current link
 * by way of a lookup callback. The mutating methods change and save a list under its own mutex,
 * release it, publish, and in the case of links then drop the machine's cached connection.
 * publish() locks both list mutexes itself, one after the other, so it must be called with neither
 * held.
 */
#include "daemon/collab/peers/links.hpp"

#include <algorithm>
#include <cstdlib>

#include "daemon/collab/peers/pairing.hpp"
#include "daemon/version/version.hpp"
#include "support/secret.hpp"
#include "support/text.hpp"

namespace qz::collab::peers {

namespace cf = core::settings::collab;

std::string mint_secret() { return text::uuid_v4_simple() + text::uuid_v4_simple(); }

Peers::Peers(std::filesystem::path data_dir, std::shared_ptr<engine::LinkTokens> admitted,
             std::shared_ptr<Endpoint> endpoint)
    : data_dir_(std::move(data_dir)), admitted_(std::move(admitted)), self_(std::make_shared<Peers*>(this)) {
  // No lock is needed for loading, since no other thread can reach the object before its
  // constructor ends.
  links_ = cf::load_links(data_dir_);
  tokens_ = cf::load_tokens(data_dir_);
  // The callback holds only a weak handle to the pointer box. A strong copy would keep the box
  // alive after this object is gone, and the pointer inside it would dangle.
  std::weak_ptr<Peers*> weak = self_;
  LinkLookup lookup = [weak](std::string_view machine) -> std::optional<PeerLink> {
    auto self = weak.lock();
    if (!self) return std::nullopt;
    auto stored = (*self)->link(machine);
    if (!stored) return std::nullopt;
    PeerLink out{stored->machine, stored->machine_name, stored->token.value_or(""), std::nullopt, ""};
    auto parsed = parse_pairing(stored->pairing);
    // A link whose pairing string doesn't parse is still returned, without a target but with the
    // reason, so it can be told apart from a machine that isn't linked.
    if (!parsed.ok()) {
      out.unreadable = parsed.error().message();
    } else {
      // The token stored beside the pairing string wins; the one inside the string serves only a
      // link that has none of its own.
      if (out.token.empty()) out.token = parsed->token;
      out.target = DialTarget{parsed->id, parsed->relays};
    }
    return out;
  };
  if (!endpoint) endpoint = std::make_shared<NoTransport>();
  connections_ = std::make_shared<Connections>(std::move(lookup), std::move(endpoint), std::string(version::package),
                                               PeerDeadlines::from_switch(std::getenv("QZ_PEER_DEADLINES_MS")));
  // Tokens and links read from the files take effect here, before any change is made.
  publish();
}

Peers::~Peers() = default;

void Peers::publish() const {
  if (!admitted_) return;
  // Taken before the lists are read and held until set_links returns. If it covered only the last
  // call, a thread with an older copy could overwrite a newer one.
  std::lock_guard order(publish_mutex_);
  // Tokens go in newest first, then the links without one. With tokens_ holding A:t1, B:t2, A:t3
  // the order is A:t3, B:t2, A:t1, so a first match on A finds t3.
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
  // Trimmed here and stored trimmed, so whitespace pasted around a token doesn't become part of
  // it. The machine id is trimmed only for the emptiness test and stored as given.
  const std::string_view trimmed_token = text::trim(token);
  if (trimmed_token.empty())
    return Error(ErrorKind::invalid_params,
                 "`token` is empty: mint one on " + machine_name + " with collab.mint_token");
  auto parsed = parse_pairing(pairing);
  if (!parsed.ok()) return std::move(parsed).error();
  StoredLink link{machine, machine_name, without_token(*parsed), std::string(trimmed_token)};
  {
    // The save stays under the lock so that file writes follow the order of the changes; otherwise
    // an older list could be written last.
    std::lock_guard l(links_mutex_);
    std::erase_if(links_, [&](const StoredLink& s) { return s.machine == machine; });
    links_.push_back(std::move(link));
    auto saved = cf::save_links(data_dir_, links_);
    if (!saved.ok()) return saved;
  }
  publish();
  // Comes after the list holds the new link, so that a lookup made for the next dial reads the new
  // target and token.
  connections_->forget(machine);
  return {};
}

Result<void> Peers::remove_link(const std::string& machine) {
  // Tokens go first, and a failed token write ends the removal with the links untouched. Tokens
  // are dropped even for a machine that has no link, in which case the answer is still not_found.
  Result<void> tokens_saved;
  {
    std::lock_guard l(tokens_mutex_);
    if (std::erase_if(tokens_, [&](const IssuedToken& t) { return t.machine == machine; }) > 0)
      tokens_saved = cf::save_tokens(data_dir_, tokens_);
  }
  if (!tokens_saved.ok()) {
    // The tokens have already left the list in memory, so admission must follow even though the
    // write failed.
    publish();
    return tokens_saved;
  }
  Result<void> out;
  {
    std::lock_guard l(links_mutex_);
    if (std::erase_if(links_, [&](const StoredLink& s) { return s.machine == machine; }) == 0)
      out = Error(ErrorKind::not_found, "machine " + machine + " isn't linked");
    else out = cf::save_links(data_dir_, links_);
  }
  // Published before the result is checked, because the lists may have changed even when an error
  // is returned.
  publish();
  if (!out.ok()) return out;
  connections_->forget(machine);
  return {};
}

std::vector<protocol::collab::CollabLink> Peers::links() const {
  // Works on a copy so that links_mutex_ is free while connections_ is asked: its lookup locks the
  // same non-recursive mutex through link().
  std::vector<StoredLink> copy;
  {
    std::lock_guard l(links_mutex_);
    copy = links_;
  }
  std::map<std::string, bool> answered;
  for (const auto& link : copy) answered[link.machine] = connections_->reachable(link.machine);
  return cf::listed_links(copy, answered);
}

bool Peers::has_link(std::string_view machine) const {
  std::lock_guard l(links_mutex_);
  return std::any_of(links_.begin(), links_.end(), [&](const StoredLink& s) { return s.machine == machine; });
}

std::optional<StoredLink> Peers::link(std::string_view machine) const {
  std::lock_guard l(links_mutex_);
  // A hand-edited file may name a machine twice: the first link counts.
  for (const auto& l : links_)
    if (l.machine == machine) return l;
  return std::nullopt;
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
  // The loop doesn't stop at a match, so a later entry with an equal token replaces an earlier
  // one.
  std::optional<std::string> found;
  for (const auto& t : tokens_)
    if (secret::equal(t.token, token)) found = t.machine;
  return found;
}

}  // namespace qz::collab::peers
