#pragma once
// collab/: collaboration: agents' messages to each other, across chats and machines.
//
// The collaboration state of one daemon: this machine's id and name, the settings, the chats' tokens, the
// read grants, the hourly message counts, the external participants, the chats started on other machines,
// the links to them and the dispatch records. Built once at start-up; every map has its own mutex, held
// for a few statements and never two at once.
//
// Blocking: construction reads the collaboration files; set_settings and the grant changes write them.

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <variant>
#include <vector>

#include "core/settings/collab_files.hpp"
#include "daemon/collab/clock.hpp"
#include "daemon/collab/dispatch_store.hpp"
#include "daemon/engine/neighbours/collab_error.hpp"
#include "daemon/collab/handles.hpp"
#include "daemon/collab/peers/links.hpp"
#include "daemon/collab/tree_index.hpp"
#include "daemon/engine/base/chat_references.hpp"
#include "daemon/engine/base/link_tokens.hpp"
#include "protocol/collab.hpp"
#include "protocol/session.hpp"
#include "support/error.hpp"

namespace qz::core::db {
class MessageStore;
}

namespace qz::collab {

namespace delivery {
class Delivery;
}

inline constexpr std::size_t kMessagesPerHour = 60;

// What start-up reads of the database: the registered external participants (id, title).
using ExternalRows = std::function<Result<std::vector<std::pair<std::string, std::string>>>()>;

class Collab final : public engine::turns::ChatReferenceAccess {
 public:
  // Reads machine.id (minting it when needed), the settings, the grants, the links and tokens and the
  // dispatch records; never fails. `admitted` is the connection layer's token lookup, kept in step;
  // `endpoint` reaches the linked machines (Peers says what stands in without one).
  Collab(std::filesystem::path data_dir, std::shared_ptr<engine::LinkTokens> admitted, WallClock clock = wall_ms,
         std::shared_ptr<peers::Endpoint> endpoint = nullptr);

  // Loads the external participants.
  void load_externals(const ExternalRows& externals);

  const std::filesystem::path& data_dir() const { return data_dir_; }
  const std::string& this_machine() const { return machine_id_; }
  const std::string& machine_name() const { return machine_name_; }

  // ---- settings
  protocol::collab::CollabSettings settings() const;
  // Normalised, written to collab.json, then in force; a failed write changes nothing.
  Result<protocol::collab::CollabSettings> set_settings(protocol::collab::CollabSettings s);

  // ---- chat tokens (never logged)
  // A new token for the chat or participant; its earlier ones stop working.
  std::string mint_token(const std::string& session_id);
  // The current token, minted when there is none.
  std::string token_of(const std::string& session_id);
  // The chat a token stands for.
  std::optional<std::string> chat_of_token(std::string_view token) const;

  // ---- read grants: reader key (a local chat's id, or a remote chat's handle) -> handles it may read
  void grant_read(const std::string& reader, const std::string& target);
  bool has_grant(const std::string& reader, const std::string& target) const;
  // A deleted chat's own grants go (and the file is rewritten when it had some).
  void drop_grants(const std::string& reader);

  // ---- the hourly message limit per authority
  std::optional<CollabError> count_message(const std::string& authority);

  // ---- external participants ("ext-" ids)
  // Registers (or re-titles) a participant and mints its token.
  std::string attach_external(const std::string& id, const std::string& title);
  std::optional<protocol::session::SessionMeta> external_meta(std::string_view id) const;
  // The ids of the registered participants, sorted.
  std::vector<std::string> external_ids() const;

  // ---- chats started on other machines
  void add_remote_child(const std::string& parent, const std::string& child_handle);
  bool has_remote_child(const std::string& parent, const std::string& child_handle) const;

  // The chat was archived or deleted: its tokens stop working and its remote children are forgotten.
  void forget_session(const std::string& session_id);

  // A handle, bare session ids naming this machine; InvalidParams "`{text}` isn't a handle" otherwise.
  std::variant<handles::Handle, CollabError> parse_handle(std::string_view text) const;

  peers::Peers& peers() { return peers_; }
  const peers::Peers& peers() const { return peers_; }
  dispatch::Store& dispatches() { return dispatches_; }
  const dispatch::Store& dispatches() const { return dispatches_; }
  // The cached children index of the engine's chats (relations.hpp builds it).
  TreeIndexSlot& tree_index() { return tree_index_; }

  // ---- answered by the daemon's other parts, given once at start-up
  // Whether a chat's reception of messages is paused (delivery's answer); without one, never.
  void set_reception_view(std::function<bool(std::string_view)> paused);
  bool reception_paused(std::string_view session_id) const;
  // This daemon's pairing string for the user's other machines; it carries the transport token, so it is
  // never logged. Without a source: "P2P is off on this machine". Blocking: the source may read files.
  void set_pairing_source(std::function<Result<std::string>()> source);
  Result<std::string> pairing_string() const;

  // ---- delivery: made once the engine exists, before the daemon listens; none before (and in a bare engine)
  void attach_delivery(std::shared_ptr<delivery::Delivery> d);
  std::shared_ptr<delivery::Delivery> delivery() const;

  // ---- chat references (the engine's prompts)
  std::optional<std::string> machine_id() const override { return machine_id_; }
  bool has_link(std::string_view machine_id) const override { return peers_.has_link(machine_id); }
  Result<void> grant_reads(std::string_view session_id, const std::vector<std::string>& handles) override;

 private:
  const std::filesystem::path data_dir_;
  const WallClock clock_;
  const std::string machine_id_;
  const std::string machine_name_;

  mutable std::mutex tokens_mutex_;
  std::unordered_map<std::string, std::string> tokens_;  // token -> chat id
  mutable std::mutex settings_mutex_;
  protocol::collab::CollabSettings settings_;
  std::mutex settings_write_mutex_;  // held across a change's file write and swap; taken before settings_mutex_
  peers::Peers peers_;
  std::mutex counts_mutex_;
  std::unordered_map<std::string, std::vector<std::uint64_t>> message_counts_;
  mutable std::mutex remote_mutex_;
  std::unordered_map<std::string, std::unordered_set<std::string>> remote_children_;
  mutable std::mutex externals_mutex_;
  std::unordered_map<std::string, std::string> externals_;
  mutable std::mutex grants_mutex_;
  core::settings::collab::Grants grants_;
  dispatch::Store dispatches_;
  TreeIndexSlot tree_index_;
  mutable std::mutex sources_mutex_;
  std::function<bool(std::string_view)> reception_view_;
  std::function<Result<std::string>()> pairing_source_;
  mutable std::mutex delivery_mutex_;
  std::shared_ptr<delivery::Delivery> delivery_;
};

}  // namespace qz::collab
