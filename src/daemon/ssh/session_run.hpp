#pragma once
// The two ways a session's process runs (pseudo-terminal, pipes) and what both share. Internal to ssh/.

#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "daemon/ssh/session.hpp"
#include "sys/spawn.hpp"

namespace qz::ssh::session {

// Abandoned (the channel or connection went), the process's end, or the reason it could not start.
using RunOutcome = std::variant<std::monostate, ExitReport, std::string>;

rt::awaitable<RunOutcome> run_pty(Spec spec, std::uint16_t cols, std::uint16_t rows, std::shared_ptr<Channel> ch,
                                  std::shared_ptr<Groups> groups, std::uint64_t conn_id);
rt::awaitable<RunOutcome> run_pipes(Spec spec, std::shared_ptr<Channel> ch, std::shared_ptr<Groups> groups,
                                    std::uint64_t conn_id);

// Sends a client's signal to the group when its name is one of the thirteen known ones.
void deliver(int pgid, const std::string& name, std::uint64_t conn_id);

// The daemon's environment with `pairs` set over it, in order, as "NAME=value" strings.
std::vector<std::string> environment_with(const std::vector<std::pair<std::string, std::string>>& pairs);

// The start of `spec`'s program as the leader of a new session, its streams still to be chosen.
sys::Spawn start_of(const Spec& spec);

}  // namespace qz::ssh::session
