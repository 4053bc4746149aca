#pragma once
// The chats' store: the session rows (the stored half of the engine's session record), the columns set one
// at a time, and the removal of a chat with the rows that belong to it. Blocking and locking as store.hpp says.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/db/store.hpp"
#include "protocol/usage.hpp"
#include "support/error.hpp"

namespace qz::protocol::session {
struct SessionMeta;
}

namespace qz::core::db {

// The session columns that set_session_column may set, each for its own engine operation.
enum class SessionColumn { hidden_at, pinned_at, last_seen_seq, reviewed_seq };

class SessionStore : public Store {
 public:
  explicit SessionStore(std::shared_ptr<Db> db) : Store(std::move(db)) {}

  // Reads join the workspace row: a session whose workspace row is gone is invisible.
  Result<std::optional<protocol::session::SessionMeta>> get_session(std::string_view id);
  // Every session, oldest first.
  Result<std::vector<protocol::session::SessionMeta>> list_sessions();
  // Every session as the table holds them (in no particular order), each record in an allocation of its own
  // (start-up hands each to its chat) given to `take` as soon as it is read, after `rows` was told how many
  // follow; all in one transaction, so that the count holds. Start-up loads the first chats while the others
  // are still being read. With each record comes its row as stored, in the form as_listed compares.
  Result<void> each_session_record(
      const std::function<void(std::size_t)>& rows,
      const std::function<void(std::unique_ptr<protocol::session::SessionMeta>, std::string)>& take);
  // Whether upserting `meta` would leave the row that each_session_record listed as `listed` as it is.
  static bool as_listed(const protocol::session::SessionMeta& meta, std::string_view listed);
  // Writes the workspace row, then the session row; an existing row keeps its harness session id, parent,
  // creation time and the columns set by their own operations.
  Result<void> upsert_session(const protocol::session::SessionMeta& meta);
  // upsert_session for each, in one transaction: all are written or none.
  Result<void> upsert_sessions(const std::vector<protocol::session::SessionMeta>& metas);
  // The same for records that stay where they are.
  Result<void> upsert_each(std::span<const protocol::session::SessionMeta* const> metas);
  // upsert_each, told for each record whether it is as_listed while nothing wrote its rows since the
  // listing: those rows are not read again, and stay as they are unless the batch wrote them meanwhile.
  Result<void> upsert_each(std::span<const protocol::session::SessionMeta* const> metas,
                           std::span<const bool> unchanged);
  // Sets the ten columns that follow the record; true when a row changed.
  Result<bool> update_session(const protocol::session::SessionMeta& meta);
  // Deletes the session with its process, approval, review draft, review delivery and usage baseline rows.
  Result<void> delete_session(std::string_view id);
  Result<bool> set_session_column(SessionColumn column, std::string_view id, std::optional<std::int64_t> value);
  Result<bool> set_session_account(std::string_view id, std::optional<std::string_view> account);
  Result<std::optional<std::string>> get_harness_session_id(std::string_view id);
  // Fails when no row has that id.
  Result<void> set_harness_session_id(std::string_view id, std::string_view harness_session_id);
  Result<bool> set_session_limit_wait(std::string_view id, const std::optional<protocol::usage::LimitWait>& wait);

 private:
  // Workspace id -> the host and path its row was last given in the open transaction.
  using WrittenWorkspaces = std::map<std::string, std::pair<std::string, std::string>, std::less<>>;
  // upsert_session's statements; mu_ is held. With `written`, a workspace row already given the same values
  // in this transaction is not written again.
  Result<void> upsert_session_locked(const protocol::session::SessionMeta& meta, WrittenWorkspaces* written = nullptr);
};

}  // namespace qz::core::db
