#pragma once
// The daemon's side of self-update: starting a detached `qz self-update` for a client (a release version,
// or a binary the client uploaded in pieces), and reporting how the last update went. Every call blocks
// (files, child processes): the RPC layer runs them on the blocking pool.

#include <filesystem>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "daemon/update/context.hpp"
#include "daemon/wire/rpc_error.hpp"
#include "protocol/params/git_push_update.hpp"
#include "protocol/session.hpp"
#include "support/json/value.hpp"


namespace qz::update::gateway {

using Answer = std::variant<json::Value, wire::RpcError>;

inline constexpr std::int64_t kRefused = -32006;

// A chat as the turn check sees it.
struct Chat {
  std::string id;
  std::string title;
  std::string state;  // "idle", "running" or "requires_action"
};

// What one request works on.
struct Env {
  Context ctx;                     // data dir, unit folder, running executable, versions, probe limit
  std::vector<Chat> chats;         // the daemon's chats, for the turn check
  std::vector<std::pair<std::string, std::string>> environ;  // the daemon's environment, in order
};
// The daemon's: its data dir and chats, this process's environment.
Env env_of(const std::filesystem::path& data_dir, const std::vector<protocol::session::SessionMeta>& chats);

Answer update(const Env& env, const protocol::params::GatewayUpdateParams& p);
Answer update_status(const std::filesystem::path& data_dir);
Answer upload_begin(const Env& env, const protocol::params::GatewayUploadBeginParams& p);
Answer upload_chunk(const Env& env, const protocol::params::GatewayUploadChunkParams& p);
Answer install_upload(const Env& env, const protocol::params::GatewayInstallUploadParams& p);

// The (name, value) pairs of `environ` the updater is given: PATH, HOME, the tokens, the log filter, the
// session bus, and every QZ_ variable but QZ_UPDATE_REPORT and QZ_DATA_DIR.
std::vector<std::pair<std::string, std::string>> updater_env(
    const std::vector<std::pair<std::string, std::string>>& environ);

}  // namespace qz::update::gateway
