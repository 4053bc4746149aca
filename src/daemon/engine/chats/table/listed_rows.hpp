#pragma once
// `session.list` kept as text: every loaded chat's row written once, the rows joined in list order into
// chunks of kChunkRows, and made again only for the rows whose chat moved on (its record's version) or
// whose presentation from outside the record shows differently now (its agent card, its workspace's label
// and hidden time, a live harness's label of its model); only their chunks are joined anew. The answer is
// the chunks as shared parts, sent as they are. A list call that finds nothing changed answers the parts it
// answered last, shared, without writing or copying them; while no chat's record or harness changed
// anywhere (DaemonSession::changes), it asks only the live harnesses of chats with a model, and after a few
// changes only the chats the changes name (DaemonSession::changed) besides those.

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "daemon/engine/base/daemon_session.hpp"
#include "daemon/engine/workspaces/workspace_list.hpp"
#include "protocol/agents.hpp"
#include "support/line.hpp"

namespace qz::engine {

class ListedRows {
 public:
  struct Row {
    // Weak: a chat let go of leaves the table at once, and a row of a chat gone is never matched again.
    std::weak_ptr<DaemonSession> session;
    std::uint64_t meta_version = 0;
    std::string agent_id;
    std::string workspace_key;
    std::optional<std::string> model;
    std::optional<std::string> model_label;
    bool live = false;  // a harness was up when the model's label was read
    std::uint64_t created_at_ms = 0;
    bool hidden = false;           // the chat itself
    std::uint32_t pos = 0;         // in list order; its chunk is pos / kChunkRows
    std::size_t at = 0, size = 0;  // its text in its chunk
  };
  // The rows at list positions [k * kChunkRows, (k + 1) * kChunkRows), joined by commas; `shown` the same
  // without the hidden ones, made when first asked for.
  struct Chunk {
    std::shared_ptr<const std::string> all, shown;
  };
  static constexpr std::size_t kChunkRows = 64;

  std::mutex mutex;  // one list call at a time; taken before any of a chat's short mutexes
  // What the rows were made from: the table's snapshot, the workspaces and the agent cards (without icons).
  std::weak_ptr<const std::vector<SessionPtr>> chats;
  WorkspaceList::Index workspaces;
  std::map<std::string, protocol::agents::AgentInfo, std::less<>> cards;
  std::vector<Row> rows;             // in the snapshot's order (by id)
  std::vector<std::uint32_t> order;  // rows in list order: oldest chat first, ties by id
  std::uint64_t changes = 0;         // DaemonSession::changes when the rows were last brought up to date
  std::vector<std::uint32_t> live;   // rows with a model whose harness was up then
  std::unordered_map<const void*, std::uint32_t> row_of;  // each chat of `chats`, its row
  std::vector<Chunk> chunks;
  // The array in parts: "[", the chunks with "," between, "]"; the shown one without empty chunks.
  std::shared_ptr<const text::Parts> all, shown;
};

}  // namespace qz::engine
