#pragma once
// The daemon's side of self-update: starting a detached `qz self-update` for a client (a release version,
// or a binary the client uploaded in pieces), and reporting how the last update went. Every call blocks
// (files, child processes): the RPC layer runs them on the blocking pool.

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "daemon/update/context.hpp"
#include "protocol/params/git_push_update.hpp"
#include "protocol/gateway.hpp"
#include "protocol/session.hpp"
#include "support/error.hpp"

namespace qz::update::gateway {

// A chat as the turn check sees it.
struct Chat {
  std::string id;
  std::string title;
  std::string state;  // "idle", "running" or "requires_action"
};

// What one request works on.
struct Env {
  Context ctx;              // data dir, unit folder, running executable, versions, probe limit
  std::vector<Chat> chats;  // the daemon's chats, for the turn check
  std::vector<std::pair<std::string, std::string>> environ;  // the daemon's environment, in order
};
// The daemon's: its data dir and chats, this process's environment.
Env env_of(const std::filesystem::path& data_dir, const std::vector<protocol::session::SessionMeta>& chats);

// Errors: bad params (invalid_params, "invalid params: ..."), an update this daemon will not start now
// (refused: another runs, turns run, it is not the installed service, the upload is unsigned), any other
// failure (other).
Result<protocol::gateway::GatewayUpdateAnswer> update(const Env& env, const protocol::params::GatewayUpdateParams& p);
Result<protocol::gateway::GatewayUpdateStatus> update_status(const std::filesystem::path& data_dir);
Result<protocol::gateway::GatewayUploadBegun> upload_begin(const Env& env,
                                                           const protocol::params::GatewayUploadBeginParams& p);
Result<protocol::gateway::GatewayUploadProgress> upload_chunk(const Env& env,
                                                              const protocol::params::GatewayUploadChunkParams& p);
Result<protocol::gateway::GatewayUpdateAnswer> install_upload(const Env& env,
                                                              const protocol::params::GatewayInstallUploadParams& p);

// The (name, value) pairs of `environ` the updater is given: PATH, HOME, the tokens, the log filter, the
// session bus, and every QZ_ variable but QZ_UPDATE_REPORT and QZ_DATA_DIR.
std::vector<std::pair<std::string, std::string>> updater_env(
    const std::vector<std::pair<std::string, std::string>>& environ);

}  // namespace qz::update::gateway
