#pragma once
// The collaboration state's five files in the data dir: the settings (collab.json), the read grants
// (collab_grants.json), the tokens issued to other machines (collab_tokens.json), the links to them
// (collab_links.json) and the dispatch records (collab_dispatches.json). Each is read once at start-up and
// rewritten whole after a change, as pretty JSON through the owner-only writer; loading never fails, a file
// that does not read falls back to its empty or built-in content. The callers' locks serialise the writes.
//
// Blocking: every call reads or writes a file.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "protocol/collab.hpp"
#include "support/error.hpp"
#include "support/json/record.hpp"

namespace qz::core::settings::collab {

// collab.json. A file that does not read gives the built-in settings, silently; one that reads is used as
// it stands, without normalising.
protocol::collab::CollabSettings load_settings(const std::filesystem::path& data_dir);
Result<void> save_settings(const std::filesystem::path& data_dir, const protocol::collab::CollabSettings& s);

// collab_grants.json: a chat's session id to the handles of the chats it may read.
using Grants = std::map<std::string, std::set<std::string>>;
Grants load_grants(const std::filesystem::path& data_dir);
// A failed write is logged, never returned: the grants in memory stay.
void save_grants(const std::filesystem::path& data_dir, const Grants& grants);

// A token this machine issued to another machine; a peer presenting it is admitted as that machine.
struct IssuedToken {
  std::string machine;
  std::string machine_name;
  std::string token;  // 64 lower-case hex digits; never logged
  bool operator==(const IssuedToken&) const = default;
};
QZ_JSON_RECORD(IssuedToken, (machine, machine_name, token))

// A link to another of the user's machines.
struct StoredLink {
  std::string machine;
  std::string machine_name;
  std::string pairing;               // re-encoded with an empty token by the link operation
  std::optional<std::string> token;  // none: dials with the token inside `pairing`
  bool operator==(const StoredLink&) const = default;
};
QZ_JSON_RECORD(StoredLink, (machine, machine_name, pairing, token))

// Both lists: unreadable files give an empty list with a warning; links without a token of their own are
// counted in a second warning.
std::vector<IssuedToken> load_tokens(const std::filesystem::path& data_dir);
std::vector<StoredLink> load_links(const std::filesystem::path& data_dir);
// Create the data dir when needed; failures carry "creating <dir>" or "writing <path>".
Result<void> save_tokens(const std::filesystem::path& data_dir, const std::vector<IssuedToken>& tokens);
Result<void> save_links(const std::filesystem::path& data_dir, const std::vector<StoredLink>& links);

// The links as `collab.links` lists them, in stored order; `reachable` holds the mark of the last call
// to each machine (a machine without one is unreachable).
std::vector<protocol::collab::CollabLink> listed_links(const std::vector<StoredLink>& links,
                                                       const std::map<std::string, bool>& reachable);

namespace dispatch {

// A chat started for a caller, under the caller's dispatch key.
struct Record {
  std::string payload;                       // the request's content; a repeat under the same key must carry the same
  std::optional<std::string> session_id;     // the chat started here
  std::optional<std::string> remote_handle;  // or on a linked machine
  std::uint64_t at_ms = 0;
  bool operator==(const Record&) const = default;
};
QZ_JSON_RECORD(Record, (payload, session_id, remote_handle, at_ms))

struct StoreFile {
  std::map<std::string, Record> requests;
  std::map<std::string, std::string> authority;  // a chat's session id to the root of its dispatch chain
  bool operator==(const StoreFile&) const = default;
};
QZ_JSON_RECORD(StoreFile, (requests, authority), .defaulted("requests", "authority"))

inline constexpr std::uint64_t kRecordLifetimeMs = 30ull * 24 * 60 * 60 * 1000;

StoreFile load(const std::filesystem::path& data_dir);
// Drops the records 30 days old or older at `now_ms` (one stamped in the future stays), then writes the
// store; a failure reads "recording the dispatch failed: <error>" and leaves the records in memory.
Result<void> save(const std::filesystem::path& data_dir, StoreFile& store, std::uint64_t now_ms);

}  // namespace dispatch

}  // namespace qz::core::settings::collab
