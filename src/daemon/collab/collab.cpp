/*
 * Holds the collaboration state of this machine that requests share. Settings and grants are
 * loaded from the data dir and saved when they change; tokens, remote children and message counts
 * live in memory and are gone after a restart. Separate mutexes guard the separate groups, and
 * callbacks are copied out and run unlocked. External participants, delivery and the two callbacks
 * are supplied after construction.
 */
#include "daemon/collab/collab.hpp"

#include <algorithm>

#include "daemon/collab/machine.hpp"
#include "support/log.hpp"
#include "support/text.hpp"

namespace qz::collab {

namespace cf = core::settings::collab;

namespace {
constexpr std::string_view kCollabLog = "qz::collab";
constexpr std::uint64_t kMessageWindowMs = 3'600'000;
}  // namespace

// Members are initialised in the order the class declares them, not the order written here, so
// data_dir_ and clock_ have to be declared before the members built from them.
Collab::Collab(std::filesystem::path data_dir, std::shared_ptr<engine::LinkTokens> admitted, WallClock clock,
               std::shared_ptr<peers::Endpoint> endpoint)
    : data_dir_(std::move(data_dir)),
      clock_(std::move(clock)),
      machine_id_(load_or_mint_machine_id(data_dir_)),
      machine_name_(collab::machine_name()),
      settings_(cf::load_settings(data_dir_)),
      peers_(data_dir_, std::move(admitted), std::move(endpoint)),
      grants_(cf::load_grants(data_dir_)),
      dispatches_(data_dir_, clock_) {}

// Does nothing without a source. A failed read is only logged, leaving the known externals as they
// were; the read itself runs before the lock is taken.
void Collab::load_externals(const ExternalRows& externals) {
  if (externals) {
    auto rows = externals();
    if (!rows.ok()) {
      auto error = rows.error().to_string();
      log::warn(kCollabLog, "reading external participants failed", {log::kv("error", error)});
    } else {
      std::lock_guard l(externals_mutex_);
      for (auto& [id, title] : *rows) externals_[id] = title;
    }
  }
}

protocol::collab::CollabSettings Collab::settings() const {
  std::lock_guard l(settings_mutex_);
  return settings_;
}

Result<protocol::collab::CollabSettings> Collab::set_settings(protocol::collab::CollabSettings s) {
  auto normal = protocol::collab::normalized(std::move(s));
  // One change at a time from the write to the swap, so the file and memory end up with the same record.
  std::lock_guard writing(settings_write_mutex_);
  // Saving comes before the swap, so a failed write returns the error with the old settings still
  // in force. Only the write mutex is held during it, so settings() isn't blocked by the disk.
  QZ_TRY_VOID(cf::save_settings(data_dir_, normal));
  std::lock_guard l(settings_mutex_);
  settings_ = normal;
  return normal;
}

// A session has one token at a time: minting erases the previous one, and whoever still presents
// that is then unknown to chat_of_token.
std::string Collab::mint_token(const std::string& session_id) {
  std::string token = peers::mint_secret();
  std::lock_guard l(tokens_mutex_);
  std::erase_if(tokens_, [&](const auto& kv) { return kv.second == session_id; });
  tokens_.emplace(token, session_id);
  return token;
}

// The map is keyed by token, so finding a session's token takes a scan. The lock's scope ends
// before mint_token, which takes the same mutex.
std::string Collab::token_of(const std::string& session_id) {
  {
    std::lock_guard l(tokens_mutex_);
    for (const auto& [token, id] : tokens_)
      if (id == session_id) return token;
  }
  return mint_token(session_id);
}

std::optional<std::string> Collab::chat_of_token(std::string_view token) const {
  std::lock_guard l(tokens_mutex_);
  auto it = tokens_.find(std::string(token));
  if (it == tokens_.end()) return std::nullopt;
  return it->second;
}

void Collab::grant_read(const std::string& reader, const std::string& target) {
  std::lock_guard l(grants_mutex_);
  // Saves only when the grant is new. The lock is held through the save, so files are written in
  // the same order as the changes in memory.
  if (grants_[reader].insert(target).second) cf::save_grants(data_dir_, grants_);
}

bool Collab::has_grant(const std::string& reader, const std::string& target) const {
  std::lock_guard l(grants_mutex_);
  auto it = grants_.find(reader);
  return it != grants_.end() && it->second.contains(target);
}

// Removes what `reader` may read; grants that others hold on its chat stay.
void Collab::drop_grants(const std::string& reader) {
  std::lock_guard l(grants_mutex_);
  if (grants_.erase(reader) > 0) cf::save_grants(data_dir_, grants_);
}

Result<void> Collab::grant_reads(std::string_view session_id, const std::vector<std::string>& handles) {
  std::lock_guard l(grants_mutex_);
  auto& set = grants_[std::string(session_id)];
  bool grew = false;
  // `|=` doesn't short-circuit, so every handle is inserted and the whole batch costs at most one
  // save.
  for (const auto& h : handles) grew |= set.insert(h).second;
  if (grew) cf::save_grants(data_dir_, grants_);
  return {};
}

// A sliding window per authority, so all chats under one root share the limit. A refused message
// isn't recorded and doesn't lengthen the wait.
std::optional<CollabError> Collab::count_message(const std::string& authority) {
  const std::uint64_t now = clock_();
  std::lock_guard l(counts_mutex_);
  auto& times = message_counts_[authority];
  // A message stamped at 1,000 leaves the window when the clock reads 3,601,000. The `t <= now`
  // test keeps the unsigned subtraction from wrapping if the clock was set back; stamps from the
  // future are kept and still count.
  std::erase_if(times, [&](std::uint64_t t) { return t <= now && now - t >= kMessageWindowMs; });
  if (times.size() >= kMessagesPerHour)
    return CollabError::limit_reached("the chats started from this one have sent " + std::to_string(kMessagesPerHour) +
                                      " agent messages in the last hour; stop messaging and report to the user");
  times.push_back(now);
  return std::nullopt;
}

// Attaching an id again replaces its title and its token, so the earlier token stops working.
std::string Collab::attach_external(const std::string& id, const std::string& title) {
  {
    std::lock_guard l(externals_mutex_);
    externals_[id] = title;
  }
  return mint_token(id);
}

std::vector<std::string> Collab::external_ids() const {
  std::vector<std::string> ids;
  {
    std::lock_guard l(externals_mutex_);
    ids.reserve(externals_.size());
    for (const auto& [id, title] : externals_) ids.push_back(id);
  }
  // Sorted after the lock is released, so callers get a stable order.
  std::sort(ids.begin(), ids.end());
  return ids;
}

std::optional<protocol::session::SessionMeta> Collab::external_meta(std::string_view id) const {
  if (!handles::is_external(id)) return std::nullopt;
  std::string title;
  {
    std::lock_guard l(externals_mutex_);
    auto it = externals_.find(std::string(id));
    if (it == externals_.end()) return std::nullopt;
    title = it->second;
  }
  // Read after the externals lock is released, so the two mutexes aren't nested. The record is
  // built afresh on each call, so a settings change shows at once; a value other than "auto" gives
  // "ask".
  const bool automatic = settings().external == "auto";
  protocol::session::SessionMeta meta;
  meta.id = std::string(id);
  meta.host_id = "local";
  meta.title = std::move(title);
  meta.approval_mode = automatic ? "auto" : "ask";
  return meta;
}

void Collab::add_remote_child(const std::string& parent, const std::string& child_handle) {
  std::lock_guard l(remote_mutex_);
  remote_children_[parent].insert(child_handle);
}

bool Collab::has_remote_child(const std::string& parent, const std::string& child_handle) const {
  std::lock_guard l(remote_mutex_);
  auto it = remote_children_.find(parent);
  return it != remote_children_.end() && it->second.contains(child_handle);
}

// Clears the session's token and its recorded remote children, one lock after the other. Grants
// are left alone; drop_grants removes those.
void Collab::forget_session(const std::string& session_id) {
  {
    std::lock_guard l(tokens_mutex_);
    std::erase_if(tokens_, [&](const auto& kv) { return kv.second == session_id; });
  }
  std::lock_guard l(remote_mutex_);
  remote_children_.erase(session_id);
}

void Collab::set_reception_view(std::function<bool(std::string_view)> paused) {
  std::lock_guard l(sources_mutex_);
  reception_view_ = std::move(paused);
}

// The view is called on a copy outside the lock, so it may call back into this object without
// deadlocking on sources_mutex_. With no view set, reception counts as not paused.
bool Collab::reception_paused(std::string_view session_id) const {
  std::function<bool(std::string_view)> view;
  {
    std::lock_guard l(sources_mutex_);
    view = reception_view_;
  }
  return view && view(session_id);
}

void Collab::set_pairing_source(std::function<Result<std::string>()> source) {
  std::lock_guard l(sources_mutex_);
  pairing_source_ = std::move(source);
}

Result<std::string> Collab::pairing_string() const {
  std::function<Result<std::string>()> source;
  {
    std::lock_guard l(sources_mutex_);
    source = pairing_source_;
  }
  // An unset source is how P2P being off shows itself here. As with the reception view, the source
  // runs unlocked.
  if (!source) return Error(ErrorKind::unavailable, "P2P is off on this machine");
  return source();
}

void Collab::attach_delivery(std::shared_ptr<delivery::Delivery> d) {
  std::lock_guard l(delivery_mutex_);
  delivery_ = std::move(d);
}

// Returns shared ownership, so the object stays alive for the caller even if attach_delivery
// replaces it meanwhile; null until one is attached.
std::shared_ptr<delivery::Delivery> Collab::delivery() const {
  std::lock_guard l(delivery_mutex_);
  return delivery_;
}

std::variant<handles::Handle, CollabError> Collab::parse_handle(std::string_view text) const {
  if (auto h = handles::Handle::parse(text, machine_id_)) return std::move(*h);
  return CollabError::invalid_params("`" + std::string(text) + "` isn't a handle");
}

}  // namespace qz::collab
