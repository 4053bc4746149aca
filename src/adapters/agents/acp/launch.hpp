#pragma once
// Starting an ACP agent and its `initialize` handshake (launch.cpp), with the helpers tests reach.

#include <deque>
#include <filesystem>
#include <memory>
#include <string>

#include "adapters/agents/acp/adapter.hpp"

namespace qz::adapters::agents::acp::adapter {

// Spawns the agent of `spec` in a session of its own, wires its streams and completes `initialize`. A handle
// dropped without a shutdown has its child reaped by a task of `reaps`.
rt::awaitable<Result<std::shared_ptr<AcpHandle>>> launch(Timings timings, std::shared_ptr<rt::TaskGroup> reaps,
                                                         SessionSpec spec);

// The `initialize` params this client sends.
json::Value initialize_params();

// Keeps the last three meaningful stderr lines (blank and stack-frame lines skipped), 300 characters each.
void keep_stderr_line(std::deque<std::string>& tail, std::string line);

// The failure to start `program` (errno `err_no`) as the user should read it.
Error spawn_error(int err_no, const std::string& program, const std::string& cmd, const std::filesystem::path& cwd);

}  // namespace qz::adapters::agents::acp::adapter
